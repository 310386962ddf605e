/*
 * Checks how the counters survive restarts and how long the service and its memory live. The
 * watermark tests write or read the stored value around StartService and Restart: a start
 * continues at the stored value and stores one 4096 higher, so a later start cannot reuse a
 * counter. The lifetime tests attach and detach model sources and check that the service is
 * available only between the first attach and the last detach, that its elements are then freed,
 * and which source is asked for dispositions.
 */
#include <gtest/gtest.h>

#include "Pool.h"
#include "SimpleStore.h"
#include "UidTestSupport.h"

using namespace UidTesting;

namespace {

class UidWatermarkTest : public UidTest {
protected:
    uint64_t NewProcessUid(uint64_t id)
    {
        uint64_t uid = 0;
        EXPECT_EQ(Service()->GetUidForId(FIELD_UPID, EVENT_OTHER, id, &uid), STATUS_SUCCESS);
        return uid;
    }

    // Allocates process unique ids for fresh ids until the counter has handed out `last`.
    void AllocateThrough(uint64_t last)
    {
        // Starting from 0 (counter 0) makes the loop allocate at least once for any positive last.
        // NewProcessUid returns 0 when the call fails, and the assertion then ends the loop, which
        // would otherwise never reach its limit.
        for (uint64_t uid = 0; CounterOf(uid) < last;) {
            uid = NewProcessUid(m_NextId++);
            ASSERT_NE(uid, 0u);
        }
    }

    // Grows with each use so that every request is for an unseen id; a known id would return its
    // old unique id and leave the counter where it was.
    uint64_t m_NextId = 1;
};

TEST_F(UidWatermarkTest, FreshStoreStartsEveryCounterAtOne)
{
    StartService();
    EXPECT_EQ(StoredWatermark(u"NP"), 4096u);
    EXPECT_EQ(StoredWatermark(u"NT"), 4096u);
    EXPECT_EQ(StoredWatermark(u"NR"), 4096u);
    EXPECT_EQ(CounterOf(NewProcessUid(1)), 1u);
}

// One row per stored counter: its key in the settings store and a field whose allocations draw on
// it.
struct StartCase {
    const char *Name;
    const char16_t *Key;
    uint16_t Field;
    uint32_t Flags; // disposition that makes the field allocate
};

TEST_F(UidWatermarkTest, StoredValueIsWhereEachCounterGoesOn)
{
    const StartCase cases[] = {
        {"NP", u"NP", FIELD_UPID, 0},
        {"NT", u"NT", FIELD_UTID, 0},
        {"NR", u"NR", FIELD_TREEID, 0x08},
    };
    for (const StartCase &c : cases) {
        SCOPED_TRACE(c.Name);
        // Restart keeps the stored settings, but each case writes its own key. The value has to be
        // in the store before StartService, because the counter picks it up when the model
        // attaches.
        Restart();
        uint64_t stored = 8192;
        StoreValue(c.Key, &stored, sizeof(stored));
        m_Source.Set(EVENT_OTHER, c.Field, uint16_t(c.Flags));
        StartService();
        // 8192 + 4096 = 12288 is stored at once, while the first counter handed out is 8192
        // itself: the stored value is the first one not yet covered, not the last one used.
        EXPECT_EQ(StoredWatermark(c.Key), 12288u);
        uint64_t uid = 0;
        ASSERT_EQ(Service()->GetUidForId(c.Field, EVENT_OTHER, 1, &uid), STATUS_SUCCESS);
        EXPECT_EQ(CounterOf(uid), 8192u);
    }
}

TEST_F(UidWatermarkTest, ReachingTheWatermarkRaisesItBeforeTheCounterIsHandedOut)
{
    uint64_t stored = 8192;
    StoreValue(u"NP", &stored, sizeof(stored));
    StartService();
    // Takes the 4096 counters from 8192 to 12287, all below the stored 12288, so no raise is due
    // yet. The next allocation gets 12288 and must find 16384 stored.
    AllocateThrough(12287);
    EXPECT_EQ(StoredWatermark(u"NP"), 12288u);
    EXPECT_EQ(CounterOf(NewProcessUid(m_NextId++)), 12288u);
    EXPECT_EQ(StoredWatermark(u"NP"), 16384u);
}

TEST_F(UidWatermarkTest, ValueOfAnotherSizeCountsAsAbsent)
{
    // One length below and one above the eight bytes of a watermark. Neither is taken as a value,
    // so the counter begins at 1 and the entry is replaced by 4096.
    for (uint32_t length : {4u, 9u}) {
        SCOPED_TRACE(length);
        Restart();
        const uint8_t bytes[9] = {0, 0x20, 0, 0, 0, 0, 0, 0, 0};
        StoreValue(u"NP", bytes, length);
        StartService();
        EXPECT_EQ(StoredWatermark(u"NP"), 4096u);
        EXPECT_EQ(CounterOf(NewProcessUid(1)), 1u);
    }
}

TEST_F(UidWatermarkTest, NoCounterRepeatsAfterARestart)
{
    StartService();
    AllocateThrough(5000);
    // This is counter 5001. The raise at 4096 has stored 8192, so the restart goes on at 8192 and
    // stores 12288; the values from 5002 to 8191 are skipped, never reused.
    uint64_t last = CounterOf(NewProcessUid(m_NextId++));
    // Stopped without a clean end: the next start goes on above every value handed out.
    Restart();
    StartService();
    EXPECT_GT(CounterOf(NewProcessUid(1)), last);
    EXPECT_EQ(StoredWatermark(u"NP"), 8192u + 4096u);
}

TEST_F(UidWatermarkTest, FailedStoreAtStartFailsTheCreation)
{
    CloseSimpleStore();
    // Called directly because Attach asserts success. The source is not recorded as attached, so
    // TearDown does not detach it.
    EXPECT_NE(UidAttachModel(&m_Source), STATUS_SUCCESS);
    EXPECT_TRUE(Logged("Couldn't persist next UPID: STATUS=0xC0000001"));
    IObject *object = nullptr;
    EXPECT_EQ(UidFactory(nullptr, &object), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Logged("Failed to retrieve Uid state"));
}

TEST_F(UidWatermarkTest, AFailedRaiseKeepsTheIdsComingAndIsStoredWithALaterOne)
{
    uint64_t stored = 8192;
    StoreValue(u"NP", &stored, sizeof(stored));
    StartService();
    AllocateThrough(12287);
    // Closed only now, when the next allocation needs a raise; the earlier ones had to run with a
    // working store.
    CloseSimpleStore();
    // The store refuses the raise to 16384: the ids still come, with one line for the failures.
    for (uint64_t counter = 12288; counter < 12298; counter++) {
        EXPECT_EQ(CounterOf(NewProcessUid(m_NextId++)), counter);
    }
    EXPECT_TRUE(Logged("Couldn't persist next UID: STATUS=0xC0000001 (0 more since the last line)"));
    size_t lines = 0;
    // Searching on from at + 1 counts every occurrence; ten failed raises must leave a single
    // line.
    for (size_t at = TraceLog().find("Couldn't persist"); at != std::string::npos;
         at = TraceLog().find("Couldn't persist", at + 1)) {
        lines++;
    }
    EXPECT_EQ(lines, 1u) << TraceLog();
    // Once the store takes writes again, the next allocation stores the raise.
    ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
    EXPECT_EQ(StoredWatermark(u"NP"), 12288u) << "the failed write left the old value";
    // The raise is tried again on the next allocation, not only at the next multiple of 4096:
    // counter 12298 stores 16384, which is where the restart below goes on.
    const uint64_t last = CounterOf(NewProcessUid(m_NextId++));
    EXPECT_EQ(last, 12298u);
    EXPECT_EQ(StoredWatermark(u"NP"), 16384u);
    // A restart after that write goes on above every value handed out.
    Restart();
    StartService();
    EXPECT_GT(CounterOf(NewProcessUid(1)), last);
}

class UidLifetimeTest : public UidTest {};

TEST_F(UidLifetimeTest, ClassGivesTheServiceOnlyWhileAModelLives)
{
    IObject *object = nullptr;
    EXPECT_EQ(UidFactory(nullptr, &object), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(object, nullptr);
    EXPECT_TRUE(Logged("Failed to retrieve Uid state"));

    // Attaching alone makes the service available; a commit is needed only for dispositions.
    Attach(&m_Source);
    ASSERT_EQ(UidFactory(nullptr, &object), STATUS_SUCCESS);
    for (uint32_t id : {IID_IObject, IID_ISingleton, IID_UidState}) {
        void *view = nullptr;
        EXPECT_EQ(object->QueryInterface(id, &view), STATUS_SUCCESS) << id;
        EXPECT_NE(view, nullptr);
        // The view counts on the same object, so its reference can be given back through object.
        object->Release(); // the view's reference
    }
    // Starts as a non-null value so that the check below proves a refused query clears it.
    void *view = reinterpret_cast<void *>(1);
    EXPECT_EQ(object->QueryInterface(IID_IEventBus, &view), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(view, nullptr);
    // The service is shared: a second request gets the same object.
    IObject *again = nullptr;
    ASSERT_EQ(UidFactory(nullptr, &again), STATUS_SUCCESS);
    EXPECT_EQ(again, object);
    again->Release();
    object->Release();

    Detach(&m_Source);
    EXPECT_EQ(UidFactory(nullptr, &object), STATUS_UNSUCCESSFUL);
}

TEST_F(UidLifetimeTest, LastModelFreesEveryElement)
{
    const uint32_t tags[] = {PoolTag("Uidp"), PoolTag("UidP"), PoolTag("UidR")};
    for (uint32_t tag : tags) {
        // Watching begins before the service exists, so that no allocation escapes the count.
        ASSERT_TRUE(PoolTagCounts::Watch(tag));
    }
    m_Source.Set(EVENT_OTHER, FIELD_TREEID, 0x08);
    m_Source.Set(EVENT_OTHER, FIELD_PATTERN_ID, 0x20);
    StartService();
    for (uint64_t id = 1; id <= 50; ++id) {
        uint64_t uid = id;
        ASSERT_EQ(Service()->GetUidForId(FIELD_UPID, EVENT_OTHER, id, &uid), STATUS_SUCCESS);
        ASSERT_EQ(Service()->GetUidForId(FIELD_TREEID, EVENT_OTHER, id, &uid), STATUS_SUCCESS);
        // uid still holds the tree's unique id from the line above, and that is the value recorded
        // here. Its content does not matter, only that an element is allocated.
        ASSERT_EQ(Service()->AcceptUid(FIELD_PATTERN_ID, EVENT_OTHER, id, &uid), STATUS_SUCCESS);
    }
    EXPECT_EQ(PoolTagCounts::Outstanding(PoolTag("Uidp")), 50);
    // Gives back the fixture's service reference and detaches the last model; both must happen
    // before the counts can be expected to drop to zero.
    Restart();
    for (uint32_t tag : tags) {
        EXPECT_EQ(PoolTagCounts::Outstanding(tag), 0);
    }
    PoolTagCounts::Reset();
}

TEST_F(UidLifetimeTest, DispositionsComeFromTheLatestCommittedModelStillAttached)
{
    TableSource older;
    TableSource newer;
    older.Set(EVENT_OTHER, FIELD_UPID, 0x08); // a new unique id each time
    Attach(&older);
    Attach(&newer);
    uint64_t uid = 0;
    // Attached, nothing committed yet.
    EXPECT_EQ(Service()->GetUidForId(FIELD_UPID, EVENT_OTHER, 1, &uid), STATUS_INSTANCE_NOT_AVAILABLE);
    EXPECT_TRUE(Logged("SM Config not ready"));
    EXPECT_TRUE(Logged("GetFieldDisposition failed:STATUS=0xC00000AB"));

    UidCommitDispositions(&older);
    UidCommitDispositions(&newer);
    uint64_t first = 0;
    EXPECT_EQ(Service()->GetUidForId(FIELD_UPID, EVENT_OTHER, 1, &first), STATUS_SUCCESS);
    EXPECT_EQ(Service()->GetUidForId(FIELD_UPID, EVENT_OTHER, 1, &uid), STATUS_SUCCESS);
    EXPECT_EQ(uid, first); // the newer model has no disposition: same unique id
    // Only the newest committed source is asked; a miss there does not fall through to the older
    // one.
    EXPECT_EQ(older.Calls(), 0u);

    // The newer model goes away (a switch rolled back): the older one is asked again, the
    // departed one never.
    Detach(&newer);
    uint64_t newerCalls = newer.Calls();
    EXPECT_EQ(Service()->GetUidForId(FIELD_UPID, EVENT_OTHER, 1, &uid), STATUS_SUCCESS);
    // The older source's 0x08 applies again, so the same id now gets a new unique id.
    EXPECT_NE(uid, first);
    EXPECT_EQ(newer.Calls(), newerCalls);
    EXPECT_EQ(older.Calls(), 1u);

    // A commit of an instance not attached is ignored.
    UidCommitDispositions(&newer);
    EXPECT_EQ(Service()->GetUidForId(FIELD_UPID, EVENT_OTHER, 1, &uid), STATUS_SUCCESS);
    EXPECT_EQ(newer.Calls(), newerCalls);
    // Both sources are locals, so they must be off the service before the test body ends.
    Detach(&older);
}

} // namespace
