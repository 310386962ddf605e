// The update actor on a real bus: the requests a manifest brings, the manifest completion's
// checks, and tables of file completion sequences with the messages and the switch they lead to.
#include <gtest/gtest.h>

#include <optional>

#include "PrivateInstallRoot.h"
#include "UpdateFixture.h"
#include "UpdateSwitch.h"
#include "UpdateTestSupport.h"

namespace {

using namespace Manifests;

constexpr uint32_t kFailed = 0xC0000001;
// Indexed by a file's position in the release list; Done pairs entry i with kNewFiles[i].
const uint32_t kCompletions[] = {EVENT_AGENT_DONE, EVENT_CONTROL_TOOL_DONE, EVENT_ARCHIVE_DONE,
                                 EVENT_SUPERVISOR_DONE};

// Id(1, 2) is 0x00010002. The tests pass a bare generation as the handle, since kind 0 adds
// nothing to it.
uint32_t Id(uint32_t handle, uint32_t position)
{
    return handle << 16 | position;
}

class UpdateActorTest : public UpdateFixture {
protected:
    void SetUp() override
    {
        UpdateFixture::SetUp();
        NewActor();
    }
    // A fresh bus and actor: the next list's generation is 1.
    void NewActor()
    {
        m_Bus.reset();
        m_Bus.emplace();
        ASSERT_TRUE(m_Bus->Built());
    }

    // A release manifest downloaded under that name.
    void ReleaseManifest(const std::string &name = "update.man")
    {
        WriteManifest(name, BuildV2(ReleaseRecords()));
        m_Bus->ManifestDownloaded(name);
    }

    // Optional, so that NewActor can tear one bus down and build another within a single test.
    std::optional<UpdateBus> m_Bus;
};

TEST_F(UpdateActorTest, ManifestBringsOneRequestPerFileOfThisAgent)
{
    const std::vector<FileEntry> records = ReleaseRecords();
    ReleaseManifest();
    EXPECT_FALSE(UpdateTree::Exists("update.man"));
    const std::vector<RecordedRequest> requests = m_Bus->Requests();
    ASSERT_EQ(requests.size(), 4u) << TraceLog();
    // Record 2 is expected to bring no request, and positions close the gap: position 2 belongs to
    // record 3 and position 3 to record 4.
    const size_t recordOf[] = {0, 1, 3, 4};
    for (uint32_t position = 0; position < 4; position++) {
        SCOPED_TRACE(position);
        const FileEntry &record = records[recordOf[position]];
        const RecordedRequest &request = requests[position];
        EXPECT_EQ(request.Server, record.Data[kServer]);
        EXPECT_EQ(request.Port, record.Port);
        EXPECT_EQ(request.Path, record.Data[kPath]);
        EXPECT_EQ(request.Target, record.Data[kTarget]);
        EXPECT_EQ(request.CompletionId, record.EventId);
        EXPECT_EQ(request.DownloadId, Id(1, position));
        EXPECT_EQ(request.Sha256, record.Data[kSha256]);
        EXPECT_EQ(request.Data70, record.Data[kField70]);
        EXPECT_EQ(request.Data68, record.Data[kField68]);
        EXPECT_EQ(request.Data69, "");
    }
}

TEST_F(UpdateActorTest, EveryManifestAdvancesTheGenerationAndSkipsZero)
{
    // Each manifest holds a single record, so request i belongs to manifest i + 1. The 255th gets
    // generation 255; the 256th would wrap to 0, which is skipped, and gets 1 again.
    for (uint32_t generation = 1; generation <= 256; generation++) {
        WriteManifest("m.man", BuildV2({ReleaseRecords()[0]}));
        m_Bus->ManifestDownloaded("m.man");
    }
    const std::vector<RecordedRequest> requests = m_Bus->Requests();
    ASSERT_EQ(requests.size(), 256u);
    EXPECT_EQ(requests[0].DownloadId, Id(1, 0));
    EXPECT_EQ(requests[254].DownloadId, Id(255, 0));
    EXPECT_EQ(requests[255].DownloadId, Id(1, 0));
}

// One manifest completion that must be turned down, with the message that tells which check did
// it.
struct ManifestCase {
    const char *Name;
    std::string FileName;
    uint32_t Status;
    // Ids of the event fields to withhold: 15 in the row without a target name, 4 in the row
    // without a status.
    std::vector<uint32_t> LeaveOut;
    // False for names that are refused or whose file is meant to be missing.
    bool WriteFile;
    const char *Message;
};

// The over-long name has 260 characters, which make 520 bytes at two bytes each, one more than
// UPDATE_MAX_NAME_BYTES allows.
TEST_F(UpdateActorTest, ManifestCompletionChecks)
{
    const ManifestCase rows[] = {
        {"NoName", "u.man", 0, {15}, true, "Event doesn't have TargetFileName field!"},
        {"NameTooLong", std::string(260, 'n'), 0, {}, false, "FileName is too long: 520"},
        {"NoStatus", "u.man", 0, {4}, true, "Event does not have status field!"},
        {"FailedDownload", "u.man", kFailed, {}, true, "Error from event status: STATUS=0xC0000001"},
        {"NoFile", "absent.man", 0, {}, false, "Error reading manifest from file: STATUS=0xC0000034"},
        {"OutsideInstallDirectory",
         "../u.man",
         0,
         {},
         false,
         "Manifest name is not a name in the install directory: ../u.man"},
    };
    for (const ManifestCase &row : rows) {
        SCOPED_TRACE(row.Name);
        ClearTraceLog();
        if (row.WriteFile) {
            WriteManifest(row.FileName, BuildV2(ReleaseRecords()));
        }
        m_Bus->ManifestDownloaded(row.FileName, row.Status, row.LeaveOut);
        EXPECT_TRUE(Logged(row.Message)) << TraceLog();
        // Only the beginning is compared, because the status that follows differs between rows.
        EXPECT_TRUE(TraceLog().find("Couldn't handle manifest event: STATUS=0x") != std::string::npos);
        // The rows share one bus, so this also shows that no earlier row left a request behind.
        EXPECT_TRUE(m_Bus->Requests().empty());
    }
}

TEST_F(UpdateActorTest, ManifestWithoutFilesForThisAgentStartsNothing)
{
    std::vector<FileEntry> records = ReleaseRecords();
    for (FileEntry &record : records) {
        // With the flag cleared on every record, the manifest stays well formed but selects no
        // file.
        record.Flags &= ~kDownloadFlag;
    }
    WriteManifest("u.man", BuildV2(records));
    m_Bus->ManifestDownloaded("u.man");
    EXPECT_TRUE(Logged("No appropriate files are in this manifest!")) << TraceLog();
    EXPECT_TRUE(m_Bus->Requests().empty());
    // Having nothing to download must not be reported as a general failure.
    EXPECT_FALSE(Logged("Couldn't handle manifest event: STATUS=0xC0000001"));
}

// A completion: event, download id, status, name; `Drop` leaves out field 4 or 47.
struct Step {
    uint32_t EventId;
    uint32_t DownloadId;
    uint32_t Status = 0;
    std::string Target;
    std::vector<uint32_t> Drop = {};
};

// Done(2) is the archive's completion with download id 0x00010002. The generation is fixed at 1,
// so it fits only the first manifest after NewActor.
Step Done(uint32_t position, uint32_t status = 0)
{
    return Step{kCompletions[position], Id(1, position), status, kNewFiles[position]};
}

// Every entry of Messages must be logged, but neither their order nor additional messages are
// checked.
struct SequenceCase {
    const char *Name;
    std::vector<Step> Steps;
    std::vector<std::string> Messages;
    bool Switched;
};

// The rows build on each other. WrongEventIsIgnored reports position 0 with the control tool's
// event, so file 0 stays open and the three good completions switch nothing; WrongEventThenRight
// adds Done(0) and does switch. BadIndex uses position 4, the first past 0 to 3, and IdOfNoKind
// uses exactly UPDATE_DOWNLOAD_ID_LIMIT.
TEST_F(UpdateActorTest, CompletionSequences)
{
    const std::string longName(260, 'x');
    const SequenceCase rows[] = {
        {"AllArrive", {Done(2), Done(0), Done(3), Done(1)}, {}, true},
        {"FailureAbandons",
         {Done(0), Done(1, kFailed), Done(2), Done(3)},
         {"LFODownload failed in some way, status = STATUS=0xC0000001",
          "Got content download complete at unexpected time"},
         false},
        {"DoubleIsIgnored",
         {Done(0), Done(0), Done(1), Done(2), Done(3)},
         {"Got double completion for file 0 / 4, ignoring"},
         true},
        {"WrongEventIsIgnored",
         {Step{EVENT_CONTROL_TOOL_DONE, Id(1, 0), 0, "x"}, Done(1), Done(2), Done(3)},
         {"Bad completion event for file 0 / 4, ignoring"},
         false},
        {"WrongEventThenRight",
         {Step{EVENT_CONTROL_TOOL_DONE, Id(1, 0), 0, "x"}, Done(1), Done(2), Done(3), Done(0)},
         {"Bad completion event for file 0 / 4, ignoring"},
         true},
        {"BadIndex", {Step{EVENT_AGENT_DONE, Id(1, 4), 0, "x"}}, {"Bad file index: 4 / 4"}, false},
        {"OtherGeneration",
         {Step{EVENT_AGENT_DONE, Id(2, 0), 0, "x"}},
         {"Got content download complete at unexpected time"},
         false},
        {"NoId",
         {Step{EVENT_AGENT_DONE, 0, 0, "x", {47}}},
         {"Couldn't get download id from event", "Failure handling event 216: STATUS=0xC0000001"},
         false},
        {"IdOfNoKind",
         {Step{EVENT_AGENT_DONE, 0x04000000, 0, "x"}},
         {"Failure handling event 216: STATUS=0xC0000001"},
         false},
        {"NoStatus",
         {Step{EVENT_AGENT_DONE, Id(1, 0), 0, "x", {4}}},
         {"Couldn't get status from event"},
         false},
        {"NameTooLongLeavesTheFileWaiting",
         {Step{EVENT_AGENT_DONE, Id(1, 0), 0, longName}, Done(1), Done(2), Done(3), Done(0)},
         {"Bad filename in download completion event"},
         true},
    };
    for (const SequenceCase &row : rows) {
        SCOPED_TRACE(row.Name);
        PrivateMounts::ClearPrivateInstallRoot();
        // A row that switched leaves the update count raised and the re-exec flag set, which would
        // spoil the rows after it.
        UpdateSwitchState::Clear();
        UpdateTree::LayOutPackage();
        WriteNewFiles();
        // Restarts the generations, so that this row's manifest gets the 1 that Done puts in its
        // ids.
        NewActor();
        ReleaseManifest();
        // Drops what the manifest logged, so the messages checked below come from the completions
        // alone.
        ClearTraceLog();
        for (const Step &step : row.Steps) {
            m_Bus->FileDownloaded(step.EventId, step.DownloadId, step.Status, step.Target, step.Drop);
        }
        for (const std::string &message : row.Messages) {
            EXPECT_TRUE(Logged(message)) << TraceLog();
        }
        EXPECT_EQ(UpdateSwitchState::RestartPending(), row.Switched) << TraceLog();
        EXPECT_EQ(TookSigterm(row.Switched ? 30 : 0), row.Switched);
        // The link itself shows the outcome: it names the 9404 file after a switch and still the
        // 9403 one otherwise.
        EXPECT_EQ(UpdateTree::LinkOf("tavrin-sensor"),
                  row.Switched ? "/opt/Veldmark/tavrin-sensor-9404" : "/opt/Veldmark/9403/tavrin-sensor");
    }
}

TEST_F(UpdateActorTest, SecondManifestReplacesTheFirst)
{
    ReleaseManifest("first.man");
    ReleaseManifest("second.man");
    // Both manifests bring their four requests; replacing the list does not take back the first
    // four.
    ASSERT_EQ(m_Bus->Requests().size(), 8u) << TraceLog();
    UpdateTree::LayOutPackage();
    WriteNewFiles();
    // The first generation's completions are refused; the second's complete the update.
    m_Bus->FileDownloaded(EVENT_AGENT_DONE, Id(1, 0), 0, kNewFiles[0]);
    EXPECT_TRUE(Logged("Got content download complete at unexpected time"));
    for (uint32_t position = 0; position < 4; position++) {
        // The ids run from 0x00020000 to 0x00020003, the second list's generation.
        m_Bus->FileDownloaded(kCompletions[position], Id(2, position), 0, kNewFiles[position]);
    }
    EXPECT_TRUE(UpdateSwitchState::RestartPending()) << TraceLog();
    EXPECT_TRUE(TookSigterm(30));
}

// A list is given up as a whole when one of its requests fails, even though earlier requests are
// already out.
TEST_F(UpdateActorTest, RequestThatCannotBeMadeStopsTheRest)
{
    std::vector<FileEntry> records = ReleaseRecords();
    // The byte 0xFF cannot occur in UTF-8, so the server name fails to convert. Record 3 is
    // position 2, which is why two requests precede it and the message speaks of record 2.
    records[3].Data[kServer] = "\xff\xfe\xff";
    WriteManifest("u.man", BuildV2(records));
    m_Bus->ManifestDownloaded("u.man");
    EXPECT_EQ(m_Bus->Requests().size(), 2u);
    EXPECT_TRUE(Logged("Couldn't convert downloadServer: STATUS=0xC0000001")) << TraceLog();
    EXPECT_TRUE(Logged("Couldn't create LFODownload event from record 2: STATUS=0xC0000001")) << TraceLog();
    // The list is gone: a completion of the first two is unexpected.
    m_Bus->FileDownloaded(EVENT_AGENT_DONE, Id(1, 0), 0, kNewFiles[0]);
    EXPECT_TRUE(Logged("Got content download complete at unexpected time"));
}

} // namespace
