/*
 * Checks the service's answers one call at a time: which table a field uses, what the disposition
 * flags do, when a unique id stops resolving, and what is logged on failure. Each test sets flags
 * for an event and field in m_Source, then calls the service, which asks the bus for the field's
 * class and the source for the flags. In these tests 0x04 ends an id, 0x08 asks for a new unique
 * id, 0x10 propagates and 0x20 accepts one. Evictions are seen through failed lookups and the
 * events the bus recorded.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "HostServices.h"
#include "Pool.h"
#include "UidTestSupport.h"

using namespace UidTesting;

namespace {

// Formats as the log does, without prefix or leading zeros, so the result can be searched for in a
// message.
std::string Hex64(uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
    return text;
}

class UidServiceTest : public UidTest {
protected:
    // A skip in the base SetUp does not stop this function, so the service must not be started
    // without its store and bus.
    void SetUp() override
    {
        UidTest::SetUp();
        if (!IsSkipped()) {
            StartService();
        }
    }

    // Returns 0 after a failed call, with the failure already recorded, so the caller goes on.
    uint64_t UidOf(uint16_t field, uint32_t event, uint64_t id)
    {
        uint64_t uid = 0;
        EXPECT_EQ(Service()->GetUidForId(field, event, id, &uid), STATUS_SUCCESS);
        return uid;
    }

    // Looks in class 2, the process table, only; thread unique ids need a direct call with class
    // 3.
    UidLookup Resolve(uint64_t uid, STATUS expected = STATUS_SUCCESS)
    {
        UidLookup lookup = {};
        EXPECT_EQ(Service()->GetIdForUid(2, uid, &lookup), expected);
        return lookup;
    }

    // Ends one more process, whose unique id enters the reap queue.
    void EndProcess(uint64_t id) { UidOf(FIELD_UPID, EVENT_END, id); }

    // Has no meaning by itself: EndProcess queues a unique id only after the test has set 0x04 for
    // this event.
    static constexpr uint32_t EVENT_END = 0x308004BA;
};

TEST_F(UidServiceTest, UniqueIdsAreTheCounterOverTheLowTimeStampBits)
{
    uint64_t first = UidOf(FIELD_UPID, EVENT_OTHER, 4242);
    uint64_t second = UidOf(FIELD_UPID, EVENT_OTHER, 4243);
    // The fixed time stamp also has bits set above the low 20, so equality shows they are masked
    // off: the first value is 0x1CBA98, the second 0x2CBA98.
    EXPECT_EQ(first, (1ULL << 20) | TSC_LOW_BITS);
    EXPECT_EQ(second, (2ULL << 20) | TSC_LOW_BITS);
    // Each table counts for itself.
    EXPECT_EQ(UidOf(FIELD_UTID, EVENT_OTHER, 4242), (1ULL << 20) | TSC_LOW_BITS);
}

// Allocates tells whether a non-zero unique id must come back; on failure the output has to be
// zero.
struct ClassCase {
    const char *Name;
    uint16_t Field;
    STATUS Expected;
    bool Allocates;
    const char *Message; // null: none expected
};

TEST_F(UidServiceTest, FieldClassDecidesTheTable)
{
    const ClassCase cases[] = {
        {"process", FIELD_UPID, STATUS_SUCCESS, true, nullptr},
        {"parent process", FIELD_PARENT_UPID, STATUS_SUCCESS, true, nullptr},
        {"thread", FIELD_UTID, STATUS_SUCCESS, true, nullptr},
        {"tree, looked up only", FIELD_TREEID, STATUS_NOT_FOUND, false, nullptr},
        {"accepted, looked up only", FIELD_PATTERN_ID, STATUS_NOT_FOUND, false, nullptr},
        {"no table", FIELD_PLAIN, STATUS_INVALID_PARAMETER, false,
         "Bad ID class 00000001 for field 00000064"},
        {"unknown field", FIELD_UNKNOWN, STATUS_UNSUCCESSFUL, false, "GetIdClass failed."},
    };
    for (const ClassCase &c : cases) {
        SCOPED_TRACE(c.Name);
        ClearTraceLog();
        // A non-zero start value shows that a failing call clears the output rather than leaving
        // it alone.
        uint64_t uid = 77;
        EXPECT_EQ(Service()->GetUidForId(c.Field, EVENT_OTHER, 10, &uid), c.Expected);
        EXPECT_EQ(uid != 0, c.Allocates);
        if (c.Message != nullptr) {
            EXPECT_TRUE(Logged(c.Message));
        }
    }
    // The log is cleared on each pass, so this looks at the last case only, the unknown field.
    EXPECT_TRUE(Logged("Couldn't get field data."));
}

TEST_F(UidServiceTest, WithoutABusNoClassIsKnown)
{
    // The service was started with a bus; taking it away now shows that the class is asked for
    // during the call.
    InstallEventBusService(nullptr);
    uint64_t uid = 0;
    EXPECT_EQ(Service()->GetUidForId(FIELD_UPID, EVENT_OTHER, 10, &uid), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Logged("Couldn't get field data."));
}

TEST_F(UidServiceTest, SameIdSameUidUntilAnEventGivesItANewOne)
{
    m_Source.Set(EVENT_CREATE_PROCESS, FIELD_UPID, 0x08);
    uint64_t first = UidOf(FIELD_UPID, EVENT_OTHER, 500);
    EXPECT_EQ(UidOf(FIELD_UPID, EVENT_OTHER, 500), first);
    uint64_t second = UidOf(FIELD_UPID, EVENT_CREATE_PROCESS, 500);
    EXPECT_NE(second, first);
    // The plain lookup returns the replacement, so the id side has moved on, while the old unique
    // id still resolves below with Current at 0.
    EXPECT_EQ(UidOf(FIELD_UPID, EVENT_OTHER, 500), second);

    UidLookup old = Resolve(first);
    EXPECT_EQ(old.Id, 500u);
    EXPECT_EQ(old.Uid, first);
    EXPECT_EQ(old.Current, 0);
    UidLookup now = Resolve(second);
    EXPECT_EQ(now.Id, 500u);
    EXPECT_EQ(now.Current, 1);
}

TEST_F(UidServiceTest, EndedIdResolvesUntil32FurtherUidsAreQueued)
{
    m_Source.Set(EVENT_END, FIELD_UPID, 0x04);
    uint64_t ended = UidOf(FIELD_UPID, EVENT_OTHER, 600);
    EXPECT_EQ(UidOf(FIELD_UPID, EVENT_END, 600), ended);
    // Ending does not clear Current, since no newer unique id has taken the id over.
    EXPECT_EQ(Resolve(ended).Current, 1);
    // With 600 already queued, these 31 make 32 entries, which is as many as the queue keeps
    // without evicting. The 33rd, id 2000, pushes out the oldest.
    for (uint64_t id = 1; id <= 31; ++id) {
        EndProcess(1000 + id);
    }
    EXPECT_EQ(Resolve(ended).Id, 600u);
    EXPECT_TRUE(ThrownEvents().empty());

    EndProcess(2000);
    ClearTraceLog();
    UidLookup gone = Resolve(ended, STATUS_NOT_FOUND);
    EXPECT_EQ(gone.Uid, 0u);
    EXPECT_TRUE(Logged("ID lookup for UID " + Hex64(ended) + " failed: STATUS=0xC0000225"));
    // One eviction throws one event, carrying the evicted unique id and not the one that caused
    // it.
    auto events = ThrownEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].EventId, 0x30800132u);
    EXPECT_EQ(events[0].Field2, ended);
    EXPECT_EQ(events[0].Queue, 0u);
    // The id itself is gone: asking again allocates a new unique id.
    EXPECT_NE(UidOf(FIELD_UPID, EVENT_OTHER, 600), ended);
}

TEST_F(UidServiceTest, ReplacedUidIsReapedWithoutEndingTheIdsNewOne)
{
    m_Source.Set(EVENT_CREATE_PROCESS, FIELD_UPID, 0x08);
    m_Source.Set(EVENT_END, FIELD_UPID, 0x04);
    uint64_t old = UidOf(FIELD_UPID, EVENT_OTHER, 700);
    uint64_t fresh = UidOf(FIELD_UPID, EVENT_CREATE_PROCESS, 700);
    // The replacement queued the old unique id first, so the 32nd end evicts it. By then id 700
    // belongs to the new one, and reaping must leave that entry in place.
    for (uint64_t id = 1; id <= 32; ++id) {
        EndProcess(3000 + id);
    }
    Resolve(old, STATUS_NOT_FOUND);
    EXPECT_EQ(Resolve(fresh).Current, 1);
    EXPECT_EQ(UidOf(FIELD_UPID, EVENT_OTHER, 700), fresh);
    ASSERT_EQ(ThrownEvents().size(), 1u);
    EXPECT_EQ(ThrownEvents()[0].Field2, old);
}

TEST_F(UidServiceTest, UidQueuedTwiceTakesOneSlot)
{
    m_Source.Set(EVENT_END, FIELD_UPID, 0x04);
    uint64_t twice = UidOf(FIELD_UPID, EVENT_END, 800);
    EndProcess(801);
    // The queue held 800, 801; queueing 800 again moves it to the back, giving 801, 800. The 31
    // that follow make 33 entries, so 801 is evicted while 800 stays as the oldest. Had it kept
    // its first place, it would have gone instead.
    EXPECT_EQ(UidOf(FIELD_UPID, EVENT_END, 800), twice);
    // 31 more fill the queue behind the second entry; the first entry's slot was freed.
    for (uint64_t id = 1; id <= 31; ++id) {
        EndProcess(4000 + id);
    }
    EXPECT_EQ(Resolve(twice).Id, 800u);
    EndProcess(5000);
    Resolve(twice, STATUS_NOT_FOUND);
    auto events = ThrownEvents();
    ASSERT_EQ(events.size(), 2u); // 801's, then 800's
    EXPECT_EQ(events[1].Field2, twice);
}

TEST_F(UidServiceTest, EndingAnUnknownIdAllocatesAndQueuesIt)
{
    m_Source.Set(EVENT_END, FIELD_UPID, 0x04);
    // An end can be the first event seen for an id, so it still has to yield a unique id that
    // resolves for a while.
    uint64_t uid = UidOf(FIELD_UPID, EVENT_END, 900);
    EXPECT_EQ(CounterOf(uid), 1u);
    EXPECT_EQ(Resolve(uid).Id, 900u);
    for (uint64_t id = 1; id <= 32; ++id) {
        EndProcess(6000 + id);
    }
    Resolve(uid, STATUS_NOT_FOUND);
}

TEST_F(UidServiceTest, ThreadsAreReapedSilently)
{
    m_Source.Set(EVENT_END, FIELD_UTID, 0x04);
    uint64_t uid = UidOf(FIELD_UTID, EVENT_END, 1);
    // 32 further ends, enough to evict the first. No event may be thrown, as opposed to the same
    // sequence with processes.
    for (uint64_t id = 2; id <= 33; ++id) {
        UidOf(FIELD_UTID, EVENT_END, id);
    }
    UidLookup lookup = {};
    EXPECT_EQ(Service()->GetIdForUid(3, uid, &lookup), STATUS_NOT_FOUND);
    EXPECT_TRUE(ThrownEvents().empty());
}

TEST_F(UidServiceTest, ReapFailureIsLoggedAndTheEndStands)
{
    m_Source.Set(EVENT_END, FIELD_UPID, 0x04);
    uint64_t first = UidOf(FIELD_UPID, EVENT_END, 1);
    for (uint64_t id = 2; id <= 32; ++id) {
        EndProcess(id);
    }
    // Set only once the queue is full, so that the failing object is the event created for the
    // eviction.
    PoolFaults::FailTag(POOL_TAG_OBJECT);
    uint64_t uid = 0;
    // The eviction takes place inside this call, yet its failure must not become the caller's
    // status: id 33 gets its unique id and the first entry is gone all the same.
    EXPECT_EQ(Service()->GetUidForId(FIELD_UPID, EVENT_END, 33, &uid), STATUS_SUCCESS);
    PoolFaults::Reset();
    EXPECT_NE(uid, 0u);
    EXPECT_TRUE(Logged("Couldn't create ReapProcess event"));
    EXPECT_TRUE(Logged("Couldn't reap uid: STATUS=0xC000009A"));
    Resolve(first, STATUS_NOT_FOUND);
}

TEST_F(UidServiceTest, GetIdForUidServesProcessesAndThreadsOnly)
{
    // Class 1 has no table; 4 and 5 are the tree and accepted classes, which can be looked up by
    // id but not by unique id.
    for (uint16_t idClass : {1, 4, 5}) {
        ClearTraceLog();
        UidLookup lookup = {};
        EXPECT_EQ(Service()->GetIdForUid(idClass, 0x1234, &lookup), STATUS_INVALID_PARAMETER);
        char message[64];
        // The message prints the unique id in hex without a prefix, hence 1234 for 0x1234.
        std::snprintf(message, sizeof(message), "Bad ID class %08x for UID 1234", idClass);
        EXPECT_TRUE(Logged(message));
    }
}

struct DispositionCase {
    const char *Name;
    uint16_t Field;
    uint16_t Flags;
    STATUS Expected;
    const char *Message;
};

// The second case sets 0x0C, that is 0x04 with 0x08, to show that the ending flag is refused even
// in combination. The expected texts must match the service's own spelling, and the fields appear
// in hex: 72 as 48, 74 as 4a.
TEST_F(UidServiceTest, TreeAndAcceptedFieldsRefuseEnding)
{
    const DispositionCase cases[] = {
        {"tree", FIELD_TREEID, 0x04, STATUS_INVALID_PARAMETER,
         "Bad diposition for ID class 00000004 for field 00000048"},
        {"accepted", FIELD_PATTERN_ID, 0x0C, STATUS_INVALID_PARAMETER,
         "Bad diposition for ID class 00000005 for field 0000004a"},
    };
    for (const DispositionCase &c : cases) {
        SCOPED_TRACE(c.Name);
        m_Source.Set(EVENT_END, c.Field, c.Flags);
        uint64_t uid = 1;
        EXPECT_EQ(Service()->GetUidForId(c.Field, EVENT_END, 5, &uid), c.Expected);
        EXPECT_EQ(uid, 0u);
        EXPECT_TRUE(Logged(c.Message));
    }
}

TEST_F(UidServiceTest, NewTreeIdIsCreatedOnceAndThenLookedUp)
{
    m_Source.Set(EVENT_CREATE_PROCESS, FIELD_TREEID, 0x08);
    uint64_t tree = UidOf(FIELD_TREEID, EVENT_CREATE_PROCESS, 1);
    EXPECT_EQ(tree, (1ULL << 20) | TSC_LOW_BITS);
    // For a tree id 0x08 means create if absent; a process field would get a replacement here. Id
    // 2 receiving counter 2 confirms that the repeat used none.
    EXPECT_EQ(UidOf(FIELD_TREEID, EVENT_CREATE_PROCESS, 1), tree);
    EXPECT_EQ(UidOf(FIELD_TREEID, EVENT_OTHER, 1), tree);
    EXPECT_EQ(CounterOf(UidOf(FIELD_TREEID, EVENT_CREATE_PROCESS, 2)), 2u);
}

TEST_F(UidServiceTest, PropagateInheritsTheParentsTreeId)
{
    // The embedded configuration's disposition of the tree id for a new process.
    m_Source.Set(EVENT_CREATE_PROCESS, FIELD_TREEID, 0x11);
    m_Source.Set(EVENT_OTHER, FIELD_TREEID, 0x08);
    uint64_t unknown = 1;
    EXPECT_EQ(Service()->GetUidForId(FIELD_TREEID, EVENT_CREATE_PROCESS, 100, &unknown), STATUS_NOT_FOUND);
    EXPECT_EQ(unknown, 0u);
    uint64_t parentTree = UidOf(FIELD_TREEID, EVENT_OTHER, 100);
    uint64_t uid = 0;
    // The parent's id comes before the child's. The child is entered under the parent's unique id,
    // without drawing a new counter value.
    EXPECT_EQ(Service()->PropagateUid(FIELD_TREEID, EVENT_CREATE_PROCESS, 100, 101, &uid), STATUS_SUCCESS);
    EXPECT_EQ(uid, parentTree);
    EXPECT_EQ(UidOf(FIELD_TREEID, EVENT_OTHER, 101), parentTree);
    // The child keeps its own once it has one.
    EXPECT_EQ(Service()->PropagateUid(FIELD_TREEID, EVENT_CREATE_PROCESS, 555, 101, &uid), STATUS_SUCCESS);
    EXPECT_EQ(uid, parentTree);

    // With neither parent nor child known, the call reports not found, clears the output and logs
    // nothing.
    ClearTraceLog();
    uid = 9;
    EXPECT_EQ(Service()->PropagateUid(FIELD_TREEID, EVENT_CREATE_PROCESS, 300, 301, &uid), STATUS_NOT_FOUND);
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(TraceLog(), "");
}

TEST_F(UidServiceTest, PropagateAndAcceptRefusals)
{
    m_Source.Set(EVENT_CREATE_PROCESS, FIELD_TREEID, 0x08);
    // Carries the propagate flag, as the 0x20 below carries the accept flag, so the refusals on
    // the process field come from its class and not from a missing flag.
    m_Source.Set(EVENT_CREATE_PROCESS, FIELD_UPID, 0x10);
    m_Source.Set(EVENT_CREATE_PROCESS, FIELD_PATTERN_ID, 0x08);
    m_Source.Set(EVENT_OTHER, FIELD_UPID, 0x20);
    // Accept selects the method to call; a null Message leaves the log unchecked.
    struct Case {
        const char *Name;
        bool Accept;
        uint16_t Field;
        uint32_t Event;
        STATUS Expected;
        const char *Message;
    };
    const Case cases[] = {
        {"propagate without 0x10", false, FIELD_TREEID, EVENT_CREATE_PROCESS, STATUS_INVALID_PARAMETER,
         "PropagateUID not set:8"},
        {"propagate on a process field", false, FIELD_UPID, EVENT_CREATE_PROCESS, STATUS_INVALID_PARAMETER,
         nullptr},
        {"propagate without disposition", false, FIELD_TREEID, EVENT_OTHER, STATUS_NOT_FOUND,
         "GetFieldDisposition failed:STATUS=0xC0000225"},
        {"propagate on an unknown field", false, FIELD_UNKNOWN, EVENT_OTHER, STATUS_UNSUCCESSFUL,
         "GetIdClass failed:STATUS=0xC0000001"},
        {"accept without 0x20", true, FIELD_PATTERN_ID, EVENT_CREATE_PROCESS, STATUS_INVALID_PARAMETER,
         "AcceptUID  not set:8"},
        {"accept on a process field", true, FIELD_UPID, EVENT_OTHER, STATUS_INVALID_PARAMETER, nullptr},
        {"accept without disposition", true, FIELD_PATTERN_ID, EVENT_OTHER, STATUS_NOT_FOUND,
         "GetFieldDisposition failed:STATUS=0xC0000225"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ClearTraceLog();
        // Must come back as 0 in every case, including AcceptUid, which takes this value as its
        // input.
        uint64_t uid = 0x55;
        STATUS status = c.Accept ? Service()->AcceptUid(c.Field, c.Event, 1, &uid)
                                 : Service()->PropagateUid(c.Field, c.Event, 2, 1, &uid);
        EXPECT_EQ(status, c.Expected);
        EXPECT_EQ(uid, 0u);
        if (c.Message != nullptr) {
            EXPECT_TRUE(Logged(c.Message));
        }
    }
}

TEST_F(UidServiceTest, AcceptKeepsTheRecordedUidUnlessOverwriting)
{
    constexpr uint32_t EVENT_OVERWRITE = 0x30800010;
    m_Source.Set(EVENT_OTHER, FIELD_PATTERN_ID, 0x20);
    m_Source.Set(EVENT_OVERWRITE, FIELD_PATTERN_ID, 0x28);
    uint64_t uid = 0xAAAA;
    EXPECT_EQ(Service()->AcceptUid(FIELD_PATTERN_ID, EVENT_OTHER, 7, &uid), STATUS_SUCCESS);
    EXPECT_EQ(uid, 0xAAAAu);
    uid = 0xBBBB;
    // The argument goes both ways: 0xBBBB is offered, and the recorded 0xAAAA comes back because
    // 0x20 alone does not overwrite. With 0x28 the offered value wins and later lookups return it.
    EXPECT_EQ(Service()->AcceptUid(FIELD_PATTERN_ID, EVENT_OTHER, 7, &uid), STATUS_SUCCESS);
    EXPECT_EQ(uid, 0xAAAAu);
    uid = 0xBBBB;
    EXPECT_EQ(Service()->AcceptUid(FIELD_PATTERN_ID, EVENT_OVERWRITE, 7, &uid), STATUS_SUCCESS);
    EXPECT_EQ(uid, 0xBBBBu);
    EXPECT_EQ(UidOf(FIELD_PATTERN_ID, EVENT_OTHER, 7), 0xBBBBu);

    PoolFaults::FailTag(PoolTag("UidR"));
    // Id 8 is new, so accepting it needs an element; an id already recorded might not reach the
    // failing allocation.
    uid = 0xCCCC;
    EXPECT_EQ(Service()->AcceptUid(FIELD_PATTERN_ID, EVENT_OTHER, 8, &uid), STATUS_INSUFFICIENT_RESOURCES);
    PoolFaults::Reset();
    EXPECT_EQ(uid, 0u);
    EXPECT_TRUE(Logged("AcceptUid failed:STATUS=0xC000009A"));
}

TEST_F(UidServiceTest, FailedAllocationLeavesTheTablesAsTheyWere)
{
    struct Case {
        const char *Tag;
        const char *Message;
    };
    // A unique id is entered in two trees, one by id and one by unique id, each with its own pool
    // tag. Whichever insertion fails, no half entry may stay behind.
    const Case cases[] = {
        {"Uidp", "Couldn't insert to ID AVL tree in InternalNewUid"},
        {"UidP", "Couldn't insert to UID AVL tree in InternalNewUid"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Tag);
        ClearTraceLog();
        // PoolTag takes a reference to a five-character array, so Tag must be a literal of exactly
        // four characters and its terminator.
        PoolFaults::FailTag(PoolTag(*reinterpret_cast<const char(*)[5]>(c.Tag)));
        uint64_t uid = 0;
        EXPECT_EQ(Service()->GetUidForId(FIELD_UPID, EVENT_OTHER, 42, &uid), STATUS_INSUFFICIENT_RESOURCES);
        PoolFaults::Reset();
        EXPECT_EQ(uid, 0u);
        EXPECT_TRUE(Logged("Couldn't allocate for ID table"));
        EXPECT_TRUE(Logged(c.Message));
        EXPECT_TRUE(Logged("GetUid failure: STATUS=0xC000009A"));
    }
    // Nothing was kept and no counter value was used up.
    uint64_t uid = UidOf(FIELD_UPID, EVENT_OTHER, 42);
    // Counter 1 after two failed attempts at the same id shows that neither consumed a value.
    EXPECT_EQ(CounterOf(uid), 1u);
    EXPECT_EQ(Resolve(uid).Current, 1);
}

TEST_F(UidServiceTest, FailedAllocationForAnEndingIdIsReported)
{
    m_Source.Set(EVENT_END, FIELD_UPID, 0x04);
    PoolFaults::FailTag(PoolTag("UidP"));
    uint64_t uid = 0;
    EXPECT_EQ(Service()->GetUidForId(FIELD_UPID, EVENT_END, 0x42, &uid), STATUS_INSUFFICIENT_RESOURCES);
    PoolFaults::Reset();
    // The id is printed in hex, so 0x42 appears as 42.
    EXPECT_TRUE(Logged("Couldn't insert ID 42 for deletion: STATUS=0xC000009A"));
}

} // namespace
