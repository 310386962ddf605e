// The download actor against the fake download server on a real bus: requests wait for the first
// connection report, the request's bytes, every server misbehaviour with the attempts it takes and
// what is left behind, the local policy, targets that need no download, and refused targets.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "DownloadTestSupport.h"
#include "ReleaseColumn.h"
#include "Rtl.h"
#include "SimpleStore.h"

namespace {
using ChannelFiles::Bytes;
using DownloadServer::Reply;

constexpr char kName[] = "C-00000060-00000000-00000001.sys";
// The temporary file of a hash: its first 16 bytes as a GUID.
std::string TemporaryOf(const Bytes &hash)
{
    char text[64];
    // A GUID's first three fields are little-endian, so bytes 0 to 3, 4 to 5 and 6 to 7 print in
    // reverse and the last eight in order. The text takes 48 characters, which fits the buffer
    // with its terminator.
    std::snprintf(text, sizeof(text),
                  "Downloads/{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", hash[3],
                  hash[2], hash[1], hash[0], hash[5], hash[4], hash[7], hash[6], hash[8], hash[9], hash[10],
                  hash[11], hash[12], hash[13], hash[14], hash[15]);
    return text;
}

TEST(DownloadTemporaryName, IsTheGuidOfTheHashsFirstSixteenBytes)
{
    Bytes hash(32);
    for (size_t i = 0; i < 16; i++) {
        // Gives 00, 11, 22 up to ff, so each printed pair tells which byte it came from. Bytes 16
        // to 31 stay zero and must not show in the name.
        hash[i] = uint8_t(i * 0x11);
    }
    EXPECT_EQ(TemporaryOf(hash), "Downloads/{33221100-5544-7766-8899-aabbccddeeff}");
}

// Start offsets in the order the requests arrived. An attempt that never got its request to the
// server has no entry, so the length counts the attempts the server saw.
std::vector<uint32_t> Offsets(DownloadServer::Server &server)
{
    std::vector<uint32_t> offsets;
    for (const DownloadServer::Request &request : server.Requests()) {
        offsets.push_back(request.Offset);
    }
    return offsets;
}

TEST_F(DownloadTest, RequestsWaitForTheFirstConnectionReportAndCarryTheAgentId)
{
    // The first and last bytes differ from the rest, so a shifted, cut or reversed id would fail
    // the comparison below.
    const uint8_t agent[16] = {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xAF};
    UNICODE_STRING key = RtlConstantString(u"AG");
    ASSERT_EQ(SetSimpleStoreValue(&key, agent, sizeof(agent)), STATUS_SUCCESS);
    const Bytes content = ServeFile(kName, 3000);
    DownloadRequest request = RequestFor(kName, content);
    request.CloudRequestId = "req-9";
    Request(request);
    // An absence can only be checked by giving a wrong request time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(m_Server->Requests().empty()) << "nothing before the cloud connection";
    Connected();
    const std::vector<Completion> done = WaitForCompletions(1);
    ASSERT_EQ(done.size(), 1u) << TraceLog();
    EXPECT_EQ(done[0].EventId, COMPLETION_CHANNEL);
    EXPECT_EQ(done[0].Status, 0u);
    EXPECT_EQ(done[0].Target, kName);
    EXPECT_EQ(done[0].Hash, request.Hash);
    EXPECT_EQ(done[0].Message, "");
    EXPECT_FALSE(done[0].HasId) << "the completion's type has no field 47";
    EXPECT_EQ(done[0].CloudRequestId, "req-9");
    EXPECT_EQ(ReadInstallFile(kName), std::string(content.begin(), content.end()));
    EXPECT_FALSE(InstallFileExists(TemporaryOf(request.Hash)));
    // The request as the server decoded it, which checks the packet's layout from the other end.
    const std::vector<DownloadServer::Request> seen = m_Server->Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].AgentId, std::string(reinterpret_cast<const char *>(agent), sizeof(agent)));
    EXPECT_EQ(seen[0].Offset, 0u);
    EXPECT_EQ(seen[0].Name, kName);
    // A second report starts nothing new.
    Connected();
}

// One scripted server and the outcome it must lead to. Offsets also fixes the number of attempts,
// as each one that reaches the server adds an entry. The rows with fewer than five scripted faults
// leave an attempt that is served properly, so they end with status 0.
struct ServerCase {
    const char *Name;
    std::vector<Reply> Replies; // for the first requests; then the file is served
    size_t Size;                // of the file
    uint32_t Preloaded;         // bytes of it already in the temporary file
    std::vector<uint32_t> Offsets;
    uint32_t Status;     // of the one completion
    const char *Message; // a line the failure wrote
};

// A server's close as the release's socket reports it: the plain one as the end of the stream, the
// TLS one as a failed receive.
const char *const kServerClosed =
    ByRelease("Cannot receive on disconnected socket", "Receive error: STATUS=0xC000020C");

class DownloadServerModes : public DownloadTest, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(DownloadServerModes, AttemptsOffsetsAndOutcome)
{
    const ServerCase &c = GetParam();
    const Bytes content = ServeFile(kName, c.Size);
    const DownloadRequest request = RequestFor(kName, content);
    if (c.Preloaded != 0) {
        // The assertion also proves that no Downloads directory existed before, so the preloaded
        // file is the only one there.
        ASSERT_EQ(mkdir("/opt/Veldmark/Downloads", 0770), 0);
        // These are the file's true first bytes under the name derived from its hash, so a resumed
        // download can still pass the hash check.
        WriteInstallFile(TemporaryOf(request.Hash), Bytes(content.begin(), content.begin() + c.Preloaded));
    }
    // Set before anything can connect, so that the first attempt meets the first scripted reply.
    m_Server->Script(c.Replies);
    Connected();
    Request(request);
    const std::vector<Completion> done = WaitForCompletions(1);
    ASSERT_EQ(done.size(), 1u) << TraceLog();
    EXPECT_EQ(done[0].Status, c.Status) << TraceLog();
    EXPECT_EQ(Offsets(*m_Server), c.Offsets);
    if (c.Message != nullptr) {
        EXPECT_TRUE(Logged(c.Message)) << TraceLog();
    }
    if (c.Status == 0) {
        EXPECT_EQ(ReadInstallFile(kName), std::string(content.begin(), content.end()));
        EXPECT_FALSE(InstallFileExists(TemporaryOf(request.Hash)));
    } else {
        // However far the attempts got, nothing may stand under the target's name until the hash
        // has matched.
        EXPECT_FALSE(InstallFileExists(kName));
    }
}

// What reached the temporary file decides the next offset. Cut(1000) leaves 1000 bytes, so the
// second request starts there; a bad magic or a size 10 too small fails before any write, so it
// starts at 0 again. With a size 10 too large all 3000 bytes are written and 10 more are awaited
// until the close; the next request starts at 3000, the file's end, and completes with no data
// left to send. A refused offset or a wrong hash discards the partial file and goes back to 0.
INSTANTIATE_TEST_SUITE_P(
    Replies, DownloadServerModes,
    ::testing::Values(
        ServerCase{"cut_stream_resumes", {DownloadServer::Cut(1000)}, 5000, 0, {0, 1000}, 0, kServerClosed},
        ServerCase{"partial_file_resumes", {}, 5000, 1234, {1234}, 0, nullptr},
        ServerCase{"invalid_offset_starts_over",
                   {DownloadServer::Failure(1, "invalid starting offset")},
                   5000,
                   4000,
                   {4000, 0},
                   0,
                   "Invalid starting offset: 4000"},
        ServerCase{"corrupt_bytes_start_over",
                   {DownloadServer::Corrupted()},
                   5000,
                   0,
                   {0, 0},
                   0,
                   "Plaintext hash does not match expected hash"},
        ServerCase{"stall_times_out_and_resumes",
                   {DownloadServer::Stall(700)},
                   5000,
                   0,
                   {0, 700},
                   0,
                   "Unable to Receive Get Response: STATUS=0xC00000B5"},
        ServerCase{"bad_magic",
                   {DownloadServer::BadMagic()},
                   5000,
                   0,
                   {0, 0},
                   0,
                   "Received bad message from LFO Download Server"},
        ServerCase{"size_below_data_is_refused_before_writing",
                   {DownloadServer::SizeDelta(-10)},
                   3000,
                   0,
                   {0, 0},
                   0,
                   "Could not compute remaining size left: STATUS=0xC0000095"},
        ServerCase{"size_above_data_waits_then_resumes",
                   {DownloadServer::SizeDelta(10)},
                   3000,
                   0,
                   {0, 3000},
                   0,
                   kServerClosed},
        ServerCase{"five_failures_report_the_last",
                   std::vector<Reply>(5, DownloadServer::Failure(7, "gone for now")),
                   3000,
                   0,
                   {0, 0, 0, 0, 0},
                   0xE0020006,
                   "Cloud error: 7 - gone for now"}),
    [](const auto &info) { return std::string(info.param.Name); });

// The connection each release makes: plain TCP in the current one; TLS in the earlier one, which
// fetches only from a server that presents the pinned certificate. A server the agent cannot speak
// with sees no request, and five failed attempts report the last failure.
TEST_F(DownloadTest, OnlyAServerOfTheReleasesKindIsAskedForTheFile)
{
    // A second set of certificates besides m_Pinned, for a server that speaks TLS but must still
    // be turned away.
    TestCloud::TestCertificates other;
    // Just one row is fetched in each build: the plain server in the current release, the pinned
    // one in the earlier. ByRelease takes the current release's value first.
    const struct {
        const char *Server;
        const TestCloud::TestCertificates *Presents; // null: plain TCP
        bool Fetched;
        uint32_t Refusal;    // the failure's status when not fetched; 0: whatever the socket says
        const char *Message; // a line the attempts wrote
    } cases[] = {
        {"plain", nullptr, !EARLIER_RELEASE_BUILD, 0,
         ByRelease<const char *>(nullptr, "Cannot connect to server: STATUS=0xC0000001")},
        {"pinned", &m_Pinned, EARLIER_RELEASE_BUILD, 0, nullptr},
        {"other certificate", &other, false, ByRelease(0u, 0xE0020015u),
         ByRelease<const char *>(nullptr, "Could not validate certificate: STATUS=0xE0020015")},
    };
    const Bytes content(2000, 0x42);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Server);
        // Without this, a line logged by an earlier row could satisfy this row's check.
        ClearTraceLog();
        // A new actor for each row, which waits for its own connection report.
        StartBus();
        // Port 0 lets the system pick a free port, so the request has to take the number from the
        // server below.
        DownloadServer::Server server("127.0.0.1", 0, "", c.Presents);
        ASSERT_TRUE(server.Listening());
        server.Serve(kName, std::string(content.begin(), content.end()));
        DownloadRequest request = RequestFor(kName, content);
        request.Port = server.Port();
        Connected();
        Request(request);
        const std::vector<Completion> done = WaitForCompletions(1);
        ASSERT_EQ(done.size(), 1u) << TraceLog();
        if (c.Fetched) {
            EXPECT_EQ(done[0].Status, 0u) << TraceLog();
            EXPECT_EQ(server.Requests().size(), 1u);
            EXPECT_EQ(ReadInstallFile(kName), std::string(content.begin(), content.end()));
        } else {
            EXPECT_NE(done[0].Status, 0u);
            // A Refusal of 0 still demands a failure, as checked above, but leaves its status
            // open.
            if (c.Refusal != 0) {
                EXPECT_EQ(done[0].Status, c.Refusal) << TraceLog();
            }
            EXPECT_TRUE(server.Requests().empty());
            EXPECT_FALSE(InstallFileExists(kName));
        }
        if (c.Message != nullptr) {
            EXPECT_TRUE(Logged(c.Message)) << TraceLog();
        }
        // A file left in place would already have the expected hash, so the next row would succeed
        // without connecting, and its check that no file exists would fail.
        unlink(("/opt/Veldmark/" + std::string(kName)).c_str());
    }
}

// The current release makes its socket through the socket helper and says so again; the earlier
// one makes its TLS socket itself and says nothing more.
TEST_F(DownloadTest, ASocketThatCannotBeMadeFailsEachAttempt)
{
    const Bytes content = ServeFile(kName, 100);
    // Comes after the server is set up, so that only the actor's own sockets are refused.
    RefuseSockets();
    Connected();
    Request(RequestFor(kName, content));
    const std::vector<Completion> done = WaitForCompletions(1);
    ASSERT_EQ(done.size(), 1u) << TraceLog();
    EXPECT_EQ(done[0].Status, 0xC000009Au);
    // The count shows that every attempt tried anew: five lines, not one failure that ended the
    // request early.
    EXPECT_EQ(LoggedCount("Couldn't create socket: STATUS=0xC000009A"), DOWNLOAD_ATTEMPTS) << TraceLog();
    EXPECT_EQ(LoggedCount("Could not create socket to connect to server: STATUS=0xC000009A"),
              ByRelease(DOWNLOAD_ATTEMPTS, 0u));
    EXPECT_EQ(LoggedCount("Cannot connect to server: STATUS=0xC000009A"), DOWNLOAD_ATTEMPTS);
    // The file was on offer the whole time, so an empty list means that no attempt got as far as a
    // connection.
    EXPECT_TRUE(m_Server->Requests().empty());
}

TEST_F(DownloadTest, FiveFailuresReportTheCodeAndTextOnce)
{
    const Bytes content = ServeFile(kName, 100);
    // Exactly as many failures as there are attempts. A sixth attempt would be served the file and
    // show up as a success.
    m_Server->Script(std::vector<Reply>(5, DownloadServer::Failure(9, "try later")));
    Connected();
    Request(RequestFor(kName, content));
    std::vector<Completion> done = WaitForCompletions(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].Status, 0xE0020006u);
    // The status only says that the server refused; its own code and text travel in separate
    // fields.
    EXPECT_EQ(done[0].Code, 9u);
    EXPECT_EQ(done[0].Message, "try later");
    // The attempt cleans up after its completion event: the empty temporary file goes.
    const std::string temporary = TemporaryOf(ChannelFiles::Sha256(content));
    // Checking at once would race with the worker, so the file is polled for up to five seconds
    // and the loop ends as soon as it is gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (InstallFileExists(temporary) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(InstallFileExists(temporary)) << "nothing was written";
    // Leaves time for a wrong second completion to arrive before the count is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Completions().size(), 1u) << "the fifth failure reports once";
}

// The target's present content is compared with the expected hash first, and a match completes the
// request with success.
TEST_F(DownloadTest, ATargetThatHasTheHashNeedsNoConnection)
{
    const Bytes content = ServeFile(kName, 2000);
    WriteInstallFile(kName, content);
    Connected();
    Request(RequestFor(kName, content));
    const std::vector<Completion> done = WaitForCompletions(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].Status, 0u);
    // The server does offer the file, so a needless download would succeed too; only the missing
    // request tells the two apart.
    EXPECT_TRUE(m_Server->Requests().empty());
}

TEST_F(DownloadTest, TheLocalPolicyRefusesItsCompletionTypes)
{
    const uint8_t on = 1;
    UNICODE_STRING key = RtlConstantString(u"DCU");
    ASSERT_EQ(SetSimpleStoreValue(&key, &on, sizeof(on)), STATUS_SUCCESS);
    // The flag is read when the actor is made.
    StartBus();
    const Bytes content = ServeFile(kName, 100);
    // The same file and server as the second request, so the completion type alone decides which
    // one is refused.
    DownloadRequest refused = RequestFor(kName, content);
    refused.CompletionId = COMPLETION_POLICY;
    Connected();
    Request(refused);
    Request(RequestFor(kName, content));
    // The single worker takes requests in order, so the refused one has to complete first.
    const std::vector<Completion> done = WaitForCompletions(2);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].EventId, COMPLETION_POLICY);
    EXPECT_EQ(done[0].Status, 0xE0020037u);
    // This completion type carries the request's Id back, unlike the channel type.
    EXPECT_TRUE(done[0].HasId);
    EXPECT_EQ(done[0].Id, 77u);
    EXPECT_TRUE(Logged("Download prohibited by local policy"));
    EXPECT_EQ(done[1].EventId, COMPLETION_CHANNEL);
    EXPECT_EQ(done[1].Status, 0u) << "other completion types are not refused";
    // The one request belongs to the permitted download; the refused one ended before any
    // connection.
    EXPECT_EQ(m_Server->Requests().size(), 1u);
}

TEST_F(DownloadTest, ACompletionOfType1061PutsTheFileUnderRtr)
{
    const Bytes content = ServeFile("update.bin", 4096);
    DownloadRequest request = RequestFor("update.bin", content);
    // The test creates neither update nor Rtr/update, so the download has to provide the missing
    // directories itself.
    request.Target = "update/package.bin";
    request.CompletionId = COMPLETION_RTR;
    Connected();
    Request(request);
    const std::vector<Completion> done = WaitForCompletions(1);
    ASSERT_EQ(done.size(), 1u) << TraceLog();
    EXPECT_EQ(done[0].EventId, COMPLETION_RTR);
    EXPECT_EQ(done[0].Status, 0u);
    EXPECT_EQ(ReadInstallFile("Rtr/update/package.bin"), std::string(content.begin(), content.end()));
    // The prefix replaces the usual place: nothing may appear directly under the install directory
    // as well.
    EXPECT_FALSE(InstallFileExists("update"));
}

TEST_F(DownloadTest, TargetsOutsideTheInstallDirectoryAreRefused)
{
    const Bytes content = ServeFile(kName, 100);
    // The result is ignored because the directory may already exist. The link below must be new,
    // or its row would prove nothing.
    mkdir("/opt/elsewhere", 0770);
    ASSERT_EQ(symlink("/opt/elsewhere", "/opt/Veldmark/linked"), 0);
    Connected();
    // Four ways out of the install directory or a malformed path: climbing with "..", an absolute
    // path, an empty component, and a link inside that points outside. The first three can be told
    // from the text alone, the last only when the directory is opened.
    for (const char *target : {"../elsewhere/x", "/opt/elsewhere/x", "a//b", "linked/x"}) {
        SCOPED_TRACE(target);
        DownloadRequest request = RequestFor(kName, content);
        request.Target = target;
        Request(request);
    }
    const std::vector<Completion> done = WaitForCompletions(4);
    ASSERT_EQ(done.size(), 4u);
    for (const Completion &completion : done) {
        EXPECT_EQ(completion.Status, 0xC0000001u) << completion.Target;
    }
    EXPECT_TRUE(Logged("Unable to GetQvAbsolutePath for ../elsewhere/x"));
    EXPECT_NE(TraceLog().find("Could not open directory linked: ERRNO="), std::string::npos) << TraceLog();
    // Shows that the file did not slip through the link, whatever the completion said.
    EXPECT_EQ(access("/opt/elsewhere/x", F_OK), -1);
    // All five requests are the link target's attempts, each failing at the move; the other three
    // targets never led to a connection.
    EXPECT_EQ(m_Server->Requests().size(), 5u) << "only the link's target was fetched (and not moved)";
}

// Each row leaves one field out of an otherwise complete request. The first log line names what is
// missing and the second shows that the request was dropped with an invalid parameter status.
TEST_F(DownloadTest, RequestsWithoutTheirFieldsAreNotQueued)
{
    const struct {
        uint32_t Field;
        const char *Message;
    } cases[] = {{FIELD_ID_DOWNLOAD_HOST, "Missing required field"},
                 {FIELD_ID_REMOTE_FILE_NAME, "Missing required field"},
                 {FIELD_ID_TARGET_FILE_NAME, "Missing required field"},
                 {FIELD_ID_EXPECTED_SHA256, "Missing required field"},
                 {FIELD_ID_COMPLETION_EVENT_ID, "Missing required field"},
                 {FIELD_ID_DOWNLOAD_PORT, "Missing DownloadPort field"},
                 {FIELD_ID_REQUEST_ID, "Missing Id field"}};
    const Bytes content = ServeFile(kName, 100);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Field);
        ClearTraceLog();
        Request(RequestFor(kName, content), {c.Field});
        EXPECT_TRUE(Logged(c.Message)) << TraceLog();
        EXPECT_TRUE(Logged("Couldn't queue download record: STATUS=0xC000000D")) << TraceLog();
    }
    // Reported only after all rows: a request queued by mistake would be taken up now and show as
    // a completion or at the server.
    Connected();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(Completions().empty());
    EXPECT_TRUE(m_Server->Requests().empty());
}

// All the ids share the low part 0xAD, which is 173, the download request's type; only the high
// bits vary. From 0x300000AD, setting bit 23 (0x308000AD) or bit 24 (0x310000AD) alone turns the
// answer to yes. 0x040000AD needs an Id with neither of them set, so those two bits are not the
// whole rule.
TEST(DownloadRequestId, IsRequiredByTheRequestsAttributeBits)
{
    const struct {
        uint32_t EventId;
        bool Needed;
    } cases[] = {{0x308000AD, true},  {0x300000AD, false}, {0x310000AD, true},
                 {0x3E0000AD, false}, {0x3E8000AD, true},  {0x3F0000AD, true},
                 {0x3F8000AD, true},  {0x0E0000AD, false}, {0x040000AD, true}};
    for (const auto &c : cases) {
        EXPECT_EQ(RequestNeedsId(c.EventId), c.Needed) << std::hex << c.EventId;
    }
}

TEST_F(DownloadTest, AStopEndsAStalledDownloadAtOnce)
{
    // The default times have a 30-second receive timeout, so a stop that returns within five
    // seconds cannot have waited for it.
    SetDownloadTimes(DownloadTimes{});
    const Bytes content = ServeFile(kName, 5000);
    m_Server->Script({DownloadServer::Stall(100)});
    Connected();
    Request(RequestFor(kName, content));
    ASSERT_TRUE(m_Server->WaitForRequests(1));
    // The server has the request by now; the pause lets the worker take the 100 bytes and block in
    // the next receive, which is the state to be interrupted.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto before = std::chrono::steady_clock::now();
    // Destroying the bus takes the actor down with it, so the time measured includes ending the
    // blocked worker.
    m_Bus.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    // 0xC0000120 is the cancelled status; a timeout would have logged 0xC00000B5 instead.
    EXPECT_TRUE(Logged("Receive error: STATUS=0xC0000120")) << TraceLog();
}

TEST_F(DownloadTest, AStallTimesOutAfterThirtySeconds)
{
    SetDownloadTimes(DownloadTimes{});
    const Bytes content = ServeFile(kName, 5000);
    m_Server->Script({DownloadServer::Stall(100)});
    Connected();
    const auto before = std::chrono::steady_clock::now();
    Request(RequestFor(kName, content));
    // The longer limit leaves room for the full timeout and the attempt after it.
    const std::vector<Completion> done = WaitForCompletions(1, 60);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].Status, 0u) << "the second attempt resumed";
    const auto waited = std::chrono::steady_clock::now() - before;
    // The lower bound proves that the timeout ran its full length, the upper one that it ran only
    // once, as two would take 60 seconds.
    EXPECT_GE(waited, std::chrono::seconds(30));
    EXPECT_LT(waited, std::chrono::seconds(40));
    // The 100 bytes received before the stall were kept, so the second attempt asks only for the
    // rest.
    EXPECT_EQ(Offsets(*m_Server), (std::vector<uint32_t>{0, 100}));
}
} // namespace
