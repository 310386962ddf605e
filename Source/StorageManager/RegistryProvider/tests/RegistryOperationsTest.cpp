// The Registry provider's table: stores, collections, records, attributes and enumerations.
#include <chrono>
#include <set>
#include <thread>

#include "Pool.h"
#include "RegistryOperations.h"
#include "RegistryState.h"
#include "RegistryTestSupport.h"
#include "Rtl.h"

namespace {

using RegistryOperations = RegistryLoadedTest;

using RegistryLife = RegistryTest;

// RegistryLife uses the base fixture, which clears the install root and fetches the provider table
// but loads no registry, so these calls meet the unloaded state.
TEST_F(RegistryLife, OperationsNeedALoadedRegistry)
{
    GUID guid = RegistryGuid(1);
    uint8_t created = 0;
    STM_HANDLE store = nullptr;
    EXPECT_EQ(m_Stm->OpenStore(&guid, &created, &store), STATUS_INVALID_HANDLE);
    EXPECT_EQ(m_Stm->FlushStore(nullptr), STATUS_INVALID_HANDLE);
}

TEST_F(RegistryLife, LoadingTwiceLeavesTheFirstRegistryWorking)
{
    // The second load below must fail without replacing the tree, so the collection handle taken
    // between the two loads stays usable.
    ASSERT_EQ(OpenDefaultRegistryStore(), STATUS_SUCCESS);
    STM_HANDLE collection = Collection(Store(1), 0x10);
    EXPECT_EQ(OpenDefaultRegistryStore(), STATUS_FAIL_CHECK);
    // Its rundown word was left alone: operations, flushes and the close still work.
    Record(collection, u"after");
    EXPECT_EQ(m_Stm->FlushStore(collection), STATUS_SUCCESS);
    CloseRegistryStore();
    // The file holds names as UTF-16 with the low byte first: five letters make ten bytes. The
    // explicit length is needed because a plain C string would end at the first zero byte.
    EXPECT_NE(PrivateMounts::ReadFile(kRegistryPath).find(std::string("a\0f\0t\0e\0r\0", 10)),
              std::string::npos);
    ASSERT_EQ(OpenDefaultRegistryStore(), STATUS_SUCCESS) << "a closed registry can be loaded again";
    EXPECT_EQ(DumpRegistry(), "S 1\n  C 10\n    R after\n");
}

TEST_F(RegistryLife, UnopenablePathLoadsNothing)
{
    UNICODE_STRING path = RtlConstantString(u"/opt/Veldmark/no/such/dir/Registry.bin");
    // The missing directory is reported as a missing object, and the failed load must not leave a
    // half-made registry behind, which the dump then confirms.
    EXPECT_EQ(OpenRegistryStore(&path), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(DumpRegistry(), "no registry");
}

TEST_F(RegistryOperations, FindOrCreate)
{
    GUID guid = RegistryGuid(1);
    uint8_t created = 0;
    STM_HANDLE store = nullptr, again = nullptr;
    ASSERT_EQ(m_Stm->OpenStore(&guid, &created, &store), STATUS_SUCCESS);
    EXPECT_EQ(created, 1);
    // The flag is written on both outcomes: the same variable goes from 1 to 0, and the second
    // open yields the same handle rather than a second store.
    ASSERT_EQ(m_Stm->OpenStore(&guid, &created, &again), STATUS_SUCCESS);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(store, again);

    STM_HANDLE collection = Collection(store, 0x10, 0);
    EXPECT_EQ(Collection(store, 0x10, 1), collection) << "an existing collection keeps its own volatile byte";

    STM_HANDLE record = Record(collection, u"r");
    UNICODE_STRING name = Name(u"r");
    STM_HANDLE opened = nullptr;
    ASSERT_EQ(m_Stm->OpenRecord(collection, &name, &opened), STATUS_SUCCESS);
    EXPECT_EQ(opened, record);
    UNICODE_STRING other = Name(u"R");
    EXPECT_EQ(m_Stm->OpenRecord(collection, &other, &opened), STATUS_NOT_FOUND) << "case-sensitive";
    // A store handle where a collection is expected is refused by kind, before the name matters;
    // the name "r" does exist one level down.
    EXPECT_EQ(m_Stm->OpenRecord(store, &name, &opened), STATUS_INVALID_HANDLE);
    // Neither the lookup of "R" nor the one through the store handle may create anything, so the
    // tree still holds one record.
    EXPECT_EQ(DumpRegistry(), "S 1\n  C 10\n    R r\n");
}

TEST_F(RegistryOperations, AttributesReadWriteAndDelete)
{
    STM_HANDLE record = Record(Collection(Store(1), 0x10), u"r");
    ASSERT_EQ(Write(record, u"hash", std::string(32, 'h')), STATUS_SUCCESS);
    UNICODE_STRING hash = Name(u"hash");
    // The buffer is one byte short of the 32-byte value. The call itself succeeds, so a caller
    // must check the entry's Status as well as the returned status, and can take the needed size
    // from ValueLength.
    std::string buffer(31, '\0');
    RecordDescriptorEntry entry{buffer.data(), 31, 0, 0};
    EXPECT_EQ(m_Stm->ReadAttribute(record, &hash, &entry), STATUS_SUCCESS)
        << "too small is the entry's status";
    EXPECT_EQ(entry.Status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(entry.ValueLength, 32u);
    EXPECT_EQ(buffer, std::string(31, '\0')) << "nothing copied";
    buffer.assign(32, '\0');
    entry = {buffer.data(), 32, 0, 0};
    ASSERT_EQ(m_Stm->ReadAttribute(record, &hash, &entry), STATUS_SUCCESS);
    EXPECT_EQ(entry.Status, STATUS_SUCCESS);
    EXPECT_EQ(buffer, std::string(32, 'h'));

    // A rewrite whose copy cannot be allocated keeps the old value.
    PoolFaults::FailTag(PoolTag("RgDt"));
    // Both writes need a block under the failing tag. The first must leave the old 32 bytes in
    // place, and the second must not leave an empty "fresh" attribute; the dump below checks both
    // at once.
    EXPECT_EQ(Write(record, u"hash", "new"), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Write(record, u"fresh", "x"), STATUS_INSUFFICIENT_RESOURCES);
    PoolFaults::Reset();
    // The dump prints data in hex: 'h' is 0x68, so the value shows as "68" repeated 32 times.
    std::string hex;
    for (int i = 0; i < 32; i++) {
        hex += "68";
    }
    EXPECT_EQ(DumpRegistry(), "S 1\n  C 10\n    R r\n      A hash=" + hex + "\n");

    ASSERT_EQ(m_Stm->DeleteAttribute(record, &hash), STATUS_SUCCESS);
    ASSERT_EQ(m_Stm->DeleteAttribute(record, &hash), STATUS_SUCCESS) << "absent is no failure";
    // An absent attribute fails the call itself, unlike a short buffer, which is reported only in
    // the entry.
    EXPECT_EQ(m_Stm->ReadAttribute(record, &hash, &entry), STATUS_NOT_FOUND);
}

TEST_F(RegistryOperations, EmptyCollectionEnumeratesNothingForGood)
{
    STM_HANDLE collection = Collection(Store(1), 0x10);
    STM_HANDLE enumeration = nullptr;
    ASSERT_EQ(StmOpenEnumeration(m_Stm, collection, &enumeration), STATUS_SUCCESS);
    STM_HANDLE record = nullptr;
    // This call reaches the end at once. The end is remembered, so the record added next is not
    // picked up by the same enumeration.
    EXPECT_EQ(m_Stm->EnumerateNext(enumeration, &record), STATUS_NOT_FOUND);
    Record(collection, u"late");
    EXPECT_EQ(m_Stm->EnumerateNext(enumeration, &record), STATUS_NOT_FOUND) << "done stays done";
    m_Stm->CloseEnumeration(enumeration);
}

// The channel store deletes records while it enumerates them.
TEST_F(RegistryOperations, EnumerationSurvivesDeletingWhatItStandsOn)
{
    STM_HANDLE collection = Collection(Store(1), 0x10);
    for (const char16_t *name : {u"a", u"b", u"c", u"d", u"e"}) {
        Record(collection, name);
    }
    STM_HANDLE enumeration = nullptr;
    ASSERT_EQ(StmOpenEnumeration(m_Stm, collection, &enumeration), STATUS_SUCCESS);
    std::u16string seen;
    STM_HANDLE record = nullptr;
    // The loop ends on the first failing status. Deleting the current record must not lose the way
    // to the next one, nor end the walk early.
    while (QV_SUCCESS(m_Stm->EnumerateNext(enumeration, &record))) {
        // Handles are opaque, so the name is found by opening each candidate and comparing
        // handles. Names already deleted fail to open, which is why success is tested before the
        // comparison.
        for (const char16_t *candidate : {u"a", u"b", u"c", u"d", u"e"}) {
            UNICODE_STRING probe = Name(candidate);
            STM_HANDLE found = nullptr;
            if (QV_SUCCESS(m_Stm->OpenRecord(collection, &probe, &found)) && found == record) {
                seen += candidate;
            }
        }
        // Delete every other record as it is met, the first one included.
        if (seen.size() % 2 == 1) {
            // The length of seen after each step is 1, 2, 3, 4, 5, so "a", "c" and "e" are deleted
            // on the odd ones. That covers the first, a middle and the last record, and leaves "b"
            // and "d".
            ASSERT_EQ(StmDeleteRecord(m_Stm, record), STATUS_SUCCESS);
        }
    }
    // Each record was met exactly once: a skipped one would be missing here, and a repeated one
    // would appear twice.
    EXPECT_EQ(seen, u"abcde");
    m_Stm->CloseEnumeration(enumeration);
    EXPECT_EQ(DumpRegistry(), "S 1\n  C 10\n    R b\n    R d\n");

    // Deleting the collection ends an enumeration over it.
    ASSERT_EQ(StmOpenEnumeration(m_Stm, collection, &enumeration), STATUS_SUCCESS);
    // The enumeration now stands on one of the two remaining records with the other unvisited, so
    // the later STATUS_NOT_FOUND comes from the deletion and not from reaching the end.
    ASSERT_EQ(m_Stm->EnumerateNext(enumeration, &record), STATUS_SUCCESS);
    ASSERT_EQ(RegistryDelete(collection), STATUS_SUCCESS);
    EXPECT_EQ(m_Stm->EnumerateNext(enumeration, &record), STATUS_NOT_FOUND);
    // The enumeration outlives its collection and still has to be closed by its owner.
    m_Stm->CloseEnumeration(enumeration);
    EXPECT_EQ(DumpRegistry(), "S 1\n");
}

// Names are UTF-16: an odd byte length enters nowhere (it would lose its last byte, match
// nothing, and stop a reload of the file at it).
TEST_F(RegistryOperations, NamesOfAnOddByteLengthAreRefused)
{
    STM_HANDLE collection = Collection(Store(1), 0x10);
    STM_HANDLE record = Record(collection, u"r");
    const char16_t text[] = u"odd";
    // The length of 5 bytes covers two whole UTF-16 units and half of the third; the maximum of 6
    // is the full text without its terminator.
    UNICODE_STRING odd{5, 6, const_cast<WCHAR *>(reinterpret_cast<const WCHAR *>(text))};
    STM_HANDLE refused = nullptr;
    uint8_t created = 0;
    EXPECT_EQ(m_Stm->CreateRecord(collection, &odd, 0, &refused, &created), STATUS_INVALID_PARAMETER);
    RecordDescriptorEntry entry{const_cast<char *>("v"), 1, 0, 0};
    EXPECT_EQ(m_Stm->WriteAttribute(record, &odd, &entry), STATUS_INVALID_PARAMETER);
    // A valid write after the two refusals shows that the tree is still usable; the value "1" is
    // dumped as its byte, 31.
    ASSERT_EQ(Write(Record(collection, u"after"), u"a", "1"), STATUS_SUCCESS);
    EXPECT_EQ(DumpRegistry(), "S 1\n  C 10\n    R r\n    R after\n      A a=31\n");
    // The flush and reload compare the file with the tree: a bad name written out would cut off
    // what follows it, here the record "after".
    ASSERT_EQ(m_Stm->FlushStore(collection), STATUS_SUCCESS);
    CloseRegistryStore();
    EXPECT_EQ(LoadAndDump(), "S 1\n  C 10\n    R r\n    R after\n      A a=31\n") << "the file loads whole";
}

// The registry closes with an enumeration still open: the enumeration is over, touches nothing
// of the closed registry, and closes later (also under a registry loaded since).
TEST_F(RegistryOperations, AnEnumerationOpenAtTheCloseIsOverAndClosesLater)
{
    STM_HANDLE collection = Collection(Store(1), 0x10);
    Record(collection, u"a");
    Record(collection, u"b");
    // The records must be in the file, because the registry loaded later in this test is expected
    // to hold both.
    ASSERT_EQ(m_Stm->FlushStore(collection), STATUS_SUCCESS);
    STM_HANDLE kept = nullptr, other = nullptr, record = nullptr;
    // Two enumerations cover two cases: "kept" has already moved onto a record and is closed under
    // the next registry, while "other" has not started and is closed while no registry is loaded.
    ASSERT_EQ(StmOpenEnumeration(m_Stm, collection, &kept), STATUS_SUCCESS);
    ASSERT_EQ(StmOpenEnumeration(m_Stm, collection, &other), STATUS_SUCCESS);
    ASSERT_EQ(m_Stm->EnumerateNext(kept, &record), STATUS_SUCCESS);
    CloseRegistryStore();
    // With no registry loaded, advancing fails before the enumeration's own state counts, yet
    // closing one still succeeds.
    EXPECT_EQ(m_Stm->EnumerateNext(kept, &record), STATUS_INVALID_HANDLE) << "no registry";
    EXPECT_EQ(m_Stm->CloseEnumeration(other), STATUS_SUCCESS);

    ASSERT_EQ(OpenDefaultRegistryStore(), STATUS_SUCCESS);
    // The status changes from STATUS_INVALID_HANDLE because a registry is loaded again; the old
    // enumeration must not continue into the new tree, even though the same records are in it.
    EXPECT_EQ(m_Stm->EnumerateNext(kept, &record), STATUS_NOT_FOUND) << "over with its registry";
    EXPECT_EQ(m_Stm->CloseEnumeration(kept), STATUS_SUCCESS);
    // The registry loaded since keeps its own enumerations whole.
    STM_HANDLE fresh = nullptr;
    // Opening by the same GUIDs finds the reloaded collection. Counting both records shows that
    // closing "kept" did not disturb the new registry.
    ASSERT_EQ(StmOpenEnumeration(m_Stm, Collection(Store(1), 0x10), &fresh), STATUS_SUCCESS);
    int seen = 0;
    while (QV_SUCCESS(m_Stm->EnumerateNext(fresh, &record))) {
        seen++;
    }
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(m_Stm->CloseEnumeration(fresh), STATUS_SUCCESS);
}

// An enumeration closed while the registry is closing (an operation still holds the registry)
// stays on the registry's list until the close has taken it off, so work on the tree meanwhile
// never meets a freed enumeration.
TEST_F(RegistryOperations, AnEnumerationClosedWhileTheRegistryClosesIsFreedAfterIt)
{
    STM_HANDLE collection = Collection(Store(1), 0x10);
    STM_HANDLE first = Record(collection, u"a");
    Record(collection, u"b");
    STM_HANDLE enumeration = nullptr, record = nullptr;
    ASSERT_EQ(StmOpenEnumeration(m_Stm, collection, &enumeration), STATUS_SUCCESS);
    ASSERT_EQ(m_Stm->EnumerateNext(enumeration, &record), STATUS_SUCCESS);

    Registry *held = nullptr;
    // This hold keeps the close from finishing until ReleaseRegistry below, which gives the test a
    // stretch of time in which the registry is closing but its tree still exists.
    ASSERT_EQ(AcquireRegistry(&held), STATUS_SUCCESS);
    // The close needs its own thread: it waits for the hold that this thread has, so calling it
    // here would never return.
    std::thread closer([] { CloseRegistryStore(); });
    Registry *probe = nullptr;
    STATUS state = STATUS_SUCCESS;
    // Polls until the close has begun. Each successful probe takes another hold and must give it
    // back, or the close would wait for that one too.
    while ((state = AcquireRegistry(&probe)) == STATUS_SUCCESS) {
        ReleaseRegistry();
        std::this_thread::yield();
    }
    ASSERT_EQ(state, STATUS_TOO_LATE) << "the close has begun";
    // This also gets its own thread, since closing the enumeration may have to wait for the
    // registry's close, which in turn waits for this thread.
    std::thread enumerationCloser([&] { m_Stm->CloseEnumeration(enumeration); });
    // Gives the other thread time to get into CloseEnumeration before the list is walked; the
    // expectations do not depend on it having got there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Deleting the record the enumeration stands on walks the registry's enumerations.
    EXPECT_EQ(StmDeleteRecord(m_Stm, first), STATUS_SUCCESS);
    // The hold must go before the joins: the closer cannot finish while it is held, and joining
    // first would deadlock.
    ReleaseRegistry();
    closer.join();
    enumerationCloser.join();
}

} // namespace
