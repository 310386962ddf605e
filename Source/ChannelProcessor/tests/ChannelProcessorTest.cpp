// The channel processor on a real bus: downloads stored and activated along the chain, consumers
// notified per channel, the version reports, tag channels turned into tag events, the version-0
// fallback, the rundowns, and the downloads it refuses.
#include <gtest/gtest.h>

#include "ChannelBusSupport.h"
#include "DfaFiles.h"
#include "ReleaseColumn.h"

namespace {
using namespace ChannelFiles;
using Lines = std::vector<std::string>;

// The payload is four copies of the low byte of the start version, so files of one channel with
// different starts also differ in content and digest. The expected consumer calls give 24 for each
// of them, whatever the versions.
Bytes Plain(uint32_t channel, uint32_t start, uint32_t end)
{
    return PlainFile(Header{channel, kPlainFormat, start, end}, Bytes(4, uint8_t(start)));
}

// With nothing active yet, the channel stands at version 0, and a file 10-20 cannot follow on from
// there. The file must still be recorded, because a later 0-10 would close the gap.
TEST_F(ChannelBusTest, AFileThatDoesNotContinueTheActiveVersionIsOnlyStored)
{
    auto consumer = Consumer(60);
    ASSERT_EQ(Vortel()->SetRequestedChannelVersion(60, 40), STATUS_SUCCESS);
    Download(Plain(60, 10, 20));
    // The consumer hears nothing, yet a version report still goes out: channel 60 at version 0,
    // with 40 as the requested version set above.
    EXPECT_EQ(consumer->Calls(), Lines{});
    EXPECT_EQ(RecordedEvents(), Lines{"versions 60 0 40"});
    // It was recorded in the store.
    ChannelStore store;
    LoadedChannel *channel = nullptr;
    // A fresh store object has nothing loaded, so what it returns was read from the registry and
    // not from the processor's memory.
    ASSERT_EQ(store.RetrieveChannel(60, &channel), STATUS_SUCCESS);
    ASSERT_FALSE(IsListEmpty(&channel->Records));
    // The list link is cast straight to the record, which holds only while the link is the first
    // member of StoredChannelRecord.
    const ChannelRecord &record = reinterpret_cast<StoredChannelRecord *>(channel->Records.Flink)->Record;
    EXPECT_EQ(record.StartVersion, 10u);
    EXPECT_EQ(record.EndVersion, 20u);
    // The digest covers the whole file, header included, and not just the four payload bytes.
    EXPECT_EQ(Bytes(record.Hash, record.Hash + 32), Sha256(Plain(60, 10, 20)));
}

TEST_F(ChannelBusTest, StoredFilesAreHandedOutInOrderAfterARestartWithoutADownload)
{
    {
        // The inner scope ends this consumer before the bus is started again, so the calls checked
        // later belong to the new one alone.
        auto consumer = Consumer(60);
        for (uint32_t start : {0u, 10u, 20u}) {
            Download(Plain(60, start, start + 10));
        }
        // Three separate downloads give three pairs of calls: each file continues the version
        // before it, is handed out at once and is followed by its own up-to-date call.
        EXPECT_EQ(consumer->Calls(), (Lines{"file 60 0-10 24", "up-to-date 60 10", "file 60 10-20 24",
                                            "up-to-date 60 20", "file 60 20-30 24", "up-to-date 60 30"}));
    }
    StartBus();
    ClearRecordedEvents();
    auto consumer = Consumer(60);
    auto other = Consumer(12);
    uint32_t version = 0;
    // The active version lives in memory and is lost with the old bus, so it reads 0 here, while
    // the available version below comes from the stored records and is still 30.
    ASSERT_EQ(Vortel()->GetActiveChannelVersion(60, &version), STATUS_SUCCESS);
    EXPECT_EQ(version, 0u);
    EXPECT_TRUE(Logged("Error getting channel context, assuming v0"));
    ASSERT_EQ(Vortel()->GetAvailableChannelVersion(60, &version), STATUS_SUCCESS);
    EXPECT_EQ(version, 30u);
    ASSERT_EQ(Vortel()->ActivateChannel(m_Bus->Bus(), 60, &version), STATUS_SUCCESS);
    EXPECT_EQ(version, 30u);
    // One activation walks the whole chain 0-10, 10-20, 20-30 and says up-to-date once at the end,
    // unlike the three downloads above, which said it after each file.
    EXPECT_EQ(consumer->Calls(),
              (Lines{"file 60 0-10 24", "file 60 10-20 24", "file 60 20-30 24", "up-to-date 60 30"}));
    EXPECT_EQ(other->Calls(), Lines{}) << "a consumer of channel 12 never sees channel 60";
    EXPECT_EQ(RecordedEvents(), Lines{"versions 60 30 0"});
}

TEST_F(ChannelBusTest, AFullFileIsTakenOverTheActiveVersionAndOldFilesOffTheChainGo)
{
    auto consumer = Consumer(60);
    Download(Plain(60, 0, 10));
    Download(Plain(60, 10, 20));
    // Store writes the file into the install root without telling the bus, so no record exists for
    // 5-7 and no chain can lead through it.
    const std::string offChain = Store(Plain(60, 5, 7));
    const std::string otherChannel = Store(Plain(61, 5, 7));
    const std::string oldFull = FileName(60, 0, 10);
    const std::string recent = FileName(60, 10, 20);
    // Two days is past the one-day age below which a file is kept. The file 10-20 is left out on
    // purpose, so that its age is what saves it.
    for (const std::string &name : {offChain, otherChannel, oldFull}) {
        Age(name, 2 * 86400);
    }
    // The channel stands at 20, but a file starting at 0 needs no predecessor: it is taken as a
    // whole and moves the channel to 30.
    Download(Plain(60, 0, 30));
    EXPECT_EQ(consumer->Calls(), (Lines{"file 60 0-10 24", "up-to-date 60 10", "file 60 10-20 24",
                                        "up-to-date 60 20", "file 60 0-30 24", "up-to-date 60 30"}));
    // The earlier release takes a downloaded file in on its own and clears old files only when a
    // walk over the stored files passes a full file.
    EXPECT_EQ(Exists(offChain), EARLIER_RELEASE_BUILD);
    EXPECT_EQ(Exists(oldFull), EARLIER_RELEASE_BUILD);
    EXPECT_TRUE(Exists(recent)) << "younger than a day";
    // This file is as old as the others, so its survival shows that the cleanup keeps to the
    // channel of the new file.
    EXPECT_TRUE(Exists(otherChannel));
    EXPECT_TRUE(Exists(FileName(60, 0, 30)));
    uint32_t version = 0;
    ASSERT_EQ(Vortel()->GetAvailableChannelVersion(60, &version), STATUS_SUCCESS);
    EXPECT_EQ(version, 30u);
}

TEST_F(ChannelBusTest, AnActivationBeyondTheStoredPathStartsOnceMoreFromVersionZero)
{
    Download(Plain(60, 0, 10));
    Download(Plain(60, 10, 20));
    // The consumer joins after both downloads and has missed them. No stored record covers version
    // 20, so the activation has to go back to version 0 for the consumer to get 0-10 and 10-20.
    auto consumer = Consumer(60);
    uint32_t version = 0;
    ASSERT_EQ(Vortel()->ActivateChannel(m_Bus->Bus(), 60, &version), STATUS_SUCCESS);
    EXPECT_EQ(version, 20u);
    EXPECT_EQ(consumer->Calls(), (Lines{"file 60 0-10 24", "file 60 10-20 24", "up-to-date 60 20"}));

    // A tag channel is not read again from version 0.
    Download(TagChannelFile(Header{16, kTagFormat, 0, 10}, {{{0x42}, Bytes(32, 0x16)}}, {}));
    // Clearing here removes the tag events of the download itself. If the activation read the file
    // again, a tags line would show up before the version report.
    ClearRecordedEvents();
    ASSERT_EQ(Vortel()->ActivateChannel(m_Bus->Bus(), 16, &version), STATUS_SUCCESS);
    // The variable still held 20 from channel 60, so 10 shows that the call wrote it.
    EXPECT_EQ(version, 10u);
    EXPECT_EQ(RecordedEvents(), Lines{"versions 16 10 0"});
}

// One event is expected per tag record, current ones before obsolete ones, and the version report
// comes after all of them. The event id depends on the channel and on whether the record is
// obsolete: channel 16 uses 308001a2 and 308001d3, channel 5 uses 308001a6 and 308001a7.
TEST_F(ChannelBusTest, TagChannelsBecomeTagEventsWhenTheBusNeedsThem)
{
    const std::vector<TagRecord> current = {{{0x10001, 0x7000000002}, Bytes(32, 0xA1)},
                                            {{3}, Bytes(32, 0xA2)}};
    const std::vector<TagRecord> obsolete = {{{4}, Bytes(32, 0xA3)}};
    Download(TagChannelFile(Header{16, kTagFormat, 0, 10}, current, obsolete));
    Download(TagChannelFile(Header{5, kTagFormat, 0, 3}, {{{9}, Bytes(16, 0xB1)}}, {{{8}, Bytes(16, 0xB2)}}));
    EXPECT_EQ(RecordedEvents(),
              (Lines{"tags 308001a2 a1a1 10001,7000000002", "tags 308001a2 a2a2 3", "tags 308001d3 a3a3 4",
                     "versions 16 10 0", "tags 308001a6 b1b1 9", "tags 308001a7 b2b2 8", "versions 5 3 0"}));

    StartBus(false);
    ClearRecordedEvents();
    Download(TagChannelFile(Header{17, kTagFormat, 0, 2}, current, obsolete));
    // The version still moves to 2: leaving out the tag events does not stop the activation.
    EXPECT_EQ(RecordedEvents(), Lines{"versions 17 2 0"}) << "no route takes tag events: none is made";

    // The file is well formed, but channel 40 has no hash type assigned, so its tags cannot be
    // turned into events and processing fails.
    Download(TagChannelFile(Header{40, kTagFormat, 0, 1}, current, {}));
    EXPECT_TRUE(Logged("GetTagChannelHashType failed for channel: 40"));
    EXPECT_TRUE(Logged(ByRelease("Couldn't process channel file: STATUS=0xC0000001",
                                 "Failure processing channel file: STATUS=0xC0000001")));
}

TEST_F(ChannelBusTest, ABadTagFileIsRefusedWhole)
{
    Bytes file =
        TagChannelFile(Header{16, kTagFormat, 0, 10}, {{{1}, Bytes(32, 1)}, {{2}, Bytes(32, 2)}}, {});
    // The four bytes at offset 40 give the place of the tag records. Records are 20 bytes long, so
    // records + 20 + 10 reaches the 16-bit field at offset 10 of the second one.
    uint32_t records = 0;
    std::memcpy(&records, file.data() + 40, 4);
    // The second record's hash runs past the end; the first record must not be reported either.
    Download(Corrupt::Poke<uint16_t>(file, records + 20 + 10, 0x7FFF));
    EXPECT_EQ(RecordedEvents(), Lines{});
    EXPECT_TRUE(Logged("Failure reading channel file: STATUS=0xC000000D")) << TraceLog();
    // Starting from 1 makes the expected 0 a value the call must have written.
    uint32_t version = 1;
    ASSERT_EQ(Vortel()->GetAvailableChannelVersion(16, &version), STATUS_SUCCESS);
    EXPECT_EQ(version, 0u) << "nothing was recorded";
}

TEST_F(ChannelBusTest, RundownsReportTheKnownChannels)
{
    Download(Plain(60, 0, 10));
    Download(Plain(61, 0, 4));
    // The requested version is the last number of a report: channel 61 shows 9, and channel 60,
    // for which none was requested, shows 0.
    ASSERT_EQ(Vortel()->SetRequestedChannelVersion(61, 9), STATUS_SUCCESS);
    struct Step {
        uint16_t Kind;
        uint32_t Channel;
        Lines Reported;
    };
    // The order of the steps matters. The first CHANNEL_RUNDOWN_FIRST reports both channels and
    // the second reports nothing, while kind 2 reports them again after that. The single-channel
    // steps before it do not use up that first rundown.
    const Step steps[] = {
        {CHANNEL_RUNDOWN_ONE, 61, {"versions 61 4 9"}},
        {CHANNEL_RUNDOWN_ONE, 62, {}},
        {CHANNEL_RUNDOWN_FIRST, 0, {"versions 60 10 0", "versions 61 4 9"}},
        {CHANNEL_RUNDOWN_FIRST, 0, {}},
        {2, 0, {"versions 60 10 0", "versions 61 4 9"}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(std::to_string(step.Kind) + " " + std::to_string(step.Channel));
        ClearRecordedEvents();
        Rundown(step.Kind, step.Channel);
        EXPECT_EQ(RecordedEvents(), step.Reported);
    }
    // The id is logged in hexadecimal: 0000003e is the channel 62 asked for in the second step.
    EXPECT_TRUE(Logged("Channel ID 0000003e not known!"));
}

TEST_F(ChannelBusTest, DownloadsItRefuses)
{
    auto consumer = Consumer(60);
    const Bytes file = Plain(60, 0, 10);
    // The content is good here; the failed download status alone is enough to refuse it.
    Download(file, STATUS_QV_HASH_MISMATCH);
    EXPECT_TRUE(Logged("Bad download status: STATUS=0xE0020007"));
    Download(file, STATUS_SUCCESS, "other-name.sys");
    EXPECT_TRUE(Logged("Channel file other-name.sys is not named after its header")) << TraceLog();
    // Name and header agree in this case, but a file from 100 to 100 advances nothing, so the
    // record is refused.
    Download(PlainFile(Header{60, kPlainFormat, 100, 100}, {}));
    EXPECT_TRUE(Logged("Caller provided inconsistent record:100-100"));

    std::u16string name = u"C-00000060-00000000-00000010.sys";
    // A UNICODE_STRING counts bytes, so the 32 characters of the name give a length of 64.
    UNICODE_STRING text{USHORT(name.size() * 2), USHORT(name.size() * 2), name.data()};
    STATUS status = STATUS_SUCCESS;
    const Bytes shortHash(31, 0);
    const FieldBuffer hash{uint32_t(shortHash.size()), shortHash.data()};
    // The event is built by hand so that the digest can be one byte short. The fields hold
    // addresses of these locals, which therefore have to live until Throw returns.
    const auto fields = EventFields(FIELD_ID_TARGET_FILE_NAME, &text, FIELD_ID_DOWNLOAD_STATUS, &status,
                                    FIELD_ID_FILE_SHA256, &hash);
    Throw(EVENT_ID_CHANNEL_DOWNLOADED, fields.data());
    EXPECT_TRUE(Logged("Bad hash size: 1f"));
    // Checked once at the end, this covers all four refusals: no consumer call and no version
    // report came from any of them.
    EXPECT_EQ(consumer->Calls(), Lines{});
    EXPECT_EQ(RecordedEvents(), Lines{});
}

// Two configurations live at once (as while the agent switches): the processor tells both
// dynamic-pattern actors of every file, and only the actor of the bus the file came on publishes it.
TEST_F(ChannelBusTest, AChannel21FileReachesTheDynamicPatternActorOfEachConfigurationOnce)
{
    RealBus second;
    ASSERT_EQ(second.Join(*m_Bus), STATUS_SUCCESS);
    ASSERT_EQ(second.Build(ChannelBusSource(true)), STATUS_SUCCESS) << TraceLog();
    second.Publish();
    // Building the second bus may log. From here on the trace must stay empty, which is checked
    // after both downloads.
    ClearTraceLog();

    Download(
        DynamicPatternTagsFile({{7, {0x10}}, {9, {0x7000000002, 4}}}, Header{21, kDynamicPatternFormat, 0, 1})
            .File);
    // Each pattern gives one event although two actors were told of the file. The tags come out in
    // ascending order: 0x7000000002 and 4 were given, and 4,7000000002 is reported.
    EXPECT_EQ(RecordedEvents(),
              (Lines{"tags 3080023d nohash 10", "tags 3080023d nohash 4,7000000002", "versions 21 1 0"}));
    ClearRecordedEvents();
    // The file 1-2 continues the version that arrived on the first bus, so both buses advance the
    // same channel state.
    Download(DynamicPatternTagsFile({{11, {0x20}}}, Header{21, kDynamicPatternFormat, 1, 2}).File,
             STATUS_SUCCESS, "", second.Bus());
    EXPECT_EQ(RecordedEvents(), (Lines{"tags 3080023d nohash 20", "versions 21 2 0"}));
    EXPECT_EQ(TraceLog(), "");
    EXPECT_EQ(second.Retire(), 0) << "someone still holds the second bus";
}
} // namespace
