// The channel store: the path through a channel's records, the records in Registry.bin (named,
// read back after a reload, damaged ones dropped), and the maintenance a new file brings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChannelStore.h"
#include "ChannelTestSupport.h"
#include "Rtl.h"
#include "StmCalls.h"

namespace {

// A version range that includes its start and excludes its end: a record 0-10 serves a channel
// standing at 0 to 9, and version 10 needs the next record.
struct Range {
    uint32_t Start, End;
};

// The digest is one repeated byte, since the store keeps it without comparing it with a file.
ChannelRecord Record(uint32_t channel, Range range, uint8_t fill = 0x11)
{
    ChannelRecord record{channel, range.Start, range.End, {}};
    std::memset(record.Hash, fill, sizeof(record.Hash));
    return record;
}

// The on-path records of a loaded channel as "s-e" texts.
std::string OnPath(LoadedChannel *channel)
{
    std::string path;
    // The list is circular with its head inside the channel, so the walk ends on reaching the head
    // again. Records off the path stay in the list and are skipped here.
    for (LIST_ENTRY *link = channel->Records.Flink; link != &channel->Records; link = link->Flink) {
        const auto *record = reinterpret_cast<StoredChannelRecord *>(link);
        if (record->OnPath) {
            path += (path.empty() ? "" : " ") + std::to_string(record->Record.StartVersion) + "-" +
                    std::to_string(record->Record.EndVersion);
        }
    }
    return path;
}

// A channel's collection in Registry.bin as the store keeps it: the channel store's GUID, and the
// channel id in the collection GUID's first four bytes.
STM_HANDLE ChannelCollection(uint32_t channel)
{
    const STM_CALLBACKS *stm = GetRegistryProvider();
    const GUID storeGuid = {0x36903B4A, 0x6F88, 0x46C6, {0xA6, 0xF6, 0x3A, 0x0D, 0xE1, 0x0F, 0x42, 0xB9}};
    const GUID collectionGuid = {channel, 0, 0, {}};
    // Preset to 1 so that the 0 expected below must come from OpenStore. A record has to be
    // persisted before this helper is called, or the store would not exist yet.
    uint8_t created = 1;
    STM_HANDLE store = nullptr, collection = nullptr;
    EXPECT_EQ(stm->OpenStore(&storeGuid, &created, &store), STATUS_SUCCESS);
    EXPECT_EQ(created, 0) << "the store exists";
    EXPECT_EQ(StmOpenCollection(stm, store, 0, &collectionGuid, &collection), STATUS_SUCCESS);
    return collection;
}

struct PathCase {
    const char *Name;
    std::vector<Range> Records; // persisted in this order
    std::string Path;           // on-path records
    uint32_t Available;         // GetAvailableChannelVersion
    uint32_t Version;           // asked of GetChannelRecord
    std::string Found;          // its record, or "none"
};

class ChannelPaths : public ChannelTest, public ::testing::WithParamInterface<PathCase> {};

// Only a missing record becomes "none". Another failure fails the test and gives the zeroed record
// as "0-0", so it cannot pass for an expected miss.
std::string Found(ChannelStore &store, uint32_t channel, uint32_t version)
{
    ChannelRecord record{};
    STATUS status = store.GetChannelRecord(channel, version, &record);
    if (status == STATUS_NOT_FOUND) {
        return "none";
    }
    EXPECT_EQ(status, STATUS_SUCCESS);
    return std::to_string(record.StartVersion) + "-" + std::to_string(record.EndVersion);
}

// Each case is checked twice against the same registry: first with the records just persisted
// through this store, then through a new store after the registry was closed and opened again.
// Both rounds must agree, so the path may not depend on state that exists only in memory.
TEST_P(ChannelPaths, PathAvailableVersionAndRecordBeforeAndAfterAReload)
{
    const PathCase &c = GetParam();
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "as persisted" : "after a reload");
        ChannelStore store;
        if (round == 0) {
            for (const Range &range : c.Records) {
                // Channel 20 is used for all cases. They do not disturb each other because the
                // fixture clears the install root before each test.
                ChannelRecord record = Record(20, range);
                ASSERT_EQ(store.PersistChannelRecord(&record), STATUS_SUCCESS) << TraceLog();
            }
        } else {
            CloseRegistryStore();
            ASSERT_EQ(OpenDefaultRegistryStore(), STATUS_SUCCESS);
        }
        LoadedChannel *channel = nullptr;
        ASSERT_EQ(store.RetrieveChannel(20, &channel), STATUS_SUCCESS);
        EXPECT_EQ(OnPath(channel), c.Path);
        // No case expects 99, so a call that leaves the variable alone is noticed.
        uint32_t available = 99;
        ASSERT_EQ(store.GetAvailableChannelVersion(20, &available), STATUS_SUCCESS);
        EXPECT_EQ(available, c.Available);
        EXPECT_EQ(Found(store, 20, c.Version), c.Found);
    }
}

// In the overlap cases version 20 is past the end of 10-20 and finds 15-30, while 16 lies in both
// and gets the earlier 10-20. In "longer_file_replaces" 0-20 covers what 0-10 and 5-15 offered. In
// "gap" nothing reaches 20, so the path stops at 10. In "no_start_at_0" the records are marked on
// the path, yet nothing is available and version 12 finds none, because the chain does not begin
// at 0.
INSTANTIATE_TEST_SUITE_P(
    Records, ChannelPaths,
    ::testing::Values(
        PathCase{"chain_with_overlap", {{0, 10}, {10, 20}, {15, 30}}, "0-10 10-20 15-30", 30, 20, "15-30"},
        PathCase{"first_match_wins", {{0, 10}, {10, 20}, {15, 30}}, "0-10 10-20 15-30", 30, 16, "10-20"},
        PathCase{"longer_file_replaces", {{0, 10}, {5, 15}, {0, 20}}, "0-20", 20, 12, "0-20"},
        PathCase{"gap", {{20, 30}, {0, 10}}, "0-10", 10, 20, "none"},
        PathCase{"no_start_at_0", {{10, 20}, {5, 10}}, "5-10 10-20", 0, 12, "none"},
        PathCase{"at_the_end", {{0, 10}}, "0-10", 10, 10, "none"}, PathCase{"empty", {}, "", 0, 0, "none"}),
    [](const auto &info) { return std::string(info.param.Name); });

TEST_F(ChannelTest, RecordsAreNamedByTheirVersionsInTheChannelsCollection)
{
    ChannelStore store;
    ChannelRecord record = Record(0x12345, {0x7B, 0x1C8}, 0x5A);
    ASSERT_EQ(store.PersistChannelRecord(&record), STATUS_SUCCESS);
    const STM_CALLBACKS *stm = GetRegistryProvider();
    STM_HANDLE collection = ChannelCollection(0x12345), found = nullptr;
    // The name is made of both versions as eight lower-case hexadecimal digits: 0x7B is 123 and
    // 0x1C8 is 456. The records are looked up by this exact text.
    Text name("{0000007b-000001c8}");
    ASSERT_EQ(stm->OpenRecord(collection, name.Get(), &found), STATUS_SUCCESS);
    uint8_t hash[32] = {};
    RecordDescriptorEntry entry{hash, sizeof(hash), 0, 0};
    Text hashName("hash");
    ASSERT_EQ(stm->ReadAttribute(found, hashName.Get(), &entry), STATUS_SUCCESS);
    EXPECT_EQ(entry.ValueLength, 32u);
    // The digest is read through the registry provider, past the store, so this checks what was
    // written and not what the store remembers.
    EXPECT_EQ(Bytes(hash, hash + 32), Bytes(32, 0x5A));
}

TEST_F(ChannelTest, InconsistentRecordsAreRefused)
{
    ChannelStore store;
    // The first range is empty and the second runs backwards. The third has a good range, so its
    // channel id is what is refused: 100,000,000 needs nine decimal digits.
    for (ChannelRecord record :
         {Record(20, {100, 100}), Record(20, {101, 100}), Record(100'000'000, {0, 1})}) {
        EXPECT_EQ(store.PersistChannelRecord(&record), STATUS_INVALID_PARAMETER);
    }
    EXPECT_TRUE(Logged("Caller provided inconsistent record:100-100"));
    uint32_t available = 1;
    // A refused record must leave no trace, so channel 20 still has nothing to offer.
    ASSERT_EQ(store.GetAvailableChannelVersion(20, &available), STATUS_SUCCESS);
    EXPECT_EQ(available, 0u);
}

TEST_F(ChannelTest, RecordsThatCannotBeReadAreDroppedWhenTheChannelLoads)
{
    {
        ChannelStore store;
        for (Range range : {Range{0, 10}, Range{10, 20}, Range{20, 30}}) {
            ChannelRecord record = Record(20, range);
            ASSERT_EQ(store.PersistChannelRecord(&record), STATUS_SUCCESS);
        }
    }
    // Damage the middle record: a start of two bytes.
    const STM_CALLBACKS *stm = GetRegistryProvider();
    STM_HANDLE collection = ChannelCollection(20), record = nullptr;
    // The middle record 10-20 is 0000000a-00000014 in hexadecimal.
    Text name("{0000000a-00000014}"), start("start");
    ASSERT_EQ(stm->OpenRecord(collection, name.Get(), &record), STATUS_SUCCESS);
    // Versions are four bytes wide. The value 10 itself is right, so the length alone makes the
    // record unreadable.
    uint16_t shortStart = 10;
    RecordDescriptorEntry entry{&shortStart, sizeof(shortStart), sizeof(shortStart), 0};
    ASSERT_EQ(stm->WriteAttribute(record, start.Get(), &entry), STATUS_SUCCESS);

    // The damage was done behind the back of the first store, so a new one is needed to read the
    // records again from the registry.
    ChannelStore reloaded;
    LoadedChannel *channel = nullptr;
    ASSERT_EQ(reloaded.RetrieveChannel(20, &channel), STATUS_SUCCESS);
    // The record 20-30 is intact, but without 10-20 no chain reaches it, so the path ends at 10.
    EXPECT_EQ(OnPath(channel), "0-10") << "the damaged record is gone and leaves a gap";
    EXPECT_TRUE(Logged("ReadAttribute start failed:STATUS=0xC0000102")) << TraceLog();
    // Loading does more than skip the record: it removes it from the registry, so the next load
    // does not meet it again.
    EXPECT_EQ(stm->OpenRecord(collection, name.Get(), &record), STATUS_NOT_FOUND) << "deleted from the store";
}

TEST_F(ChannelTest, ANewFileDropsTheRecordsItMakesObsolete)
{
    ChannelStore store;
    for (Range range : {Range{0, 10}, Range{10, 20}, Range{10, 15}, Range{20, 30}, Range{30, 40}}) {
        ChannelRecord record = Record(20, range);
        ASSERT_EQ(store.PersistChannelRecord(&record), STATUS_SUCCESS);
    }
    // Channel 21 was neither persisted nor retrieved through this store, and maintenance reports
    // that instead of loading it.
    EXPECT_EQ(store.PathMaintenance(21, 0, 30), STATUS_NOT_FOUND) << "a channel not loaded";
    // A full file 0-30: records with its start and another end go, and those starting at its end.
    ChannelRecord full = Record(20, {0, 30});
    // The new record is persisted before the maintenance runs. It survives its own cleanup because
    // its end is the one given, unlike 0-10, which shares only the start.
    ASSERT_EQ(store.PersistChannelRecord(&full), STATUS_SUCCESS);
    ASSERT_EQ(store.PathMaintenance(20, 0, 30), STATUS_SUCCESS);
    ChannelStore reloaded;
    // The first view is the store that did the maintenance and the second reads from the registry,
    // so the drop must have happened in memory and on disk alike.
    for (ChannelStore *view : {&store, &reloaded}) {
        LoadedChannel *channel = nullptr;
        ASSERT_EQ(view->RetrieveChannel(20, &channel), STATUS_SUCCESS);
        EXPECT_EQ(OnPath(channel), "0-30");
        uint32_t records = 0;
        for (LIST_ENTRY *link = channel->Records.Flink; link != &channel->Records; link = link->Flink) {
            records++;
        }
        // Six records were persisted. 0-10 goes because it shares the start 0 with another end,
        // and 30-40 because it starts at 30, which leaves four.
        EXPECT_EQ(records, 4u) << "10-20, 10-15 and 20-30 stay off the path; 0-10 and 30-40 are gone";
    }
}
} // namespace
