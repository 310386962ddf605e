// The raw message log in a private install root: while the flag is on every dispatched message of
// at least four bytes, malformed ones too, is appended as {0, length, payload} to
// "message.log.<time>" before it is decoded; the flag turned off closes the file, and a log that
// cannot be opened does not stop the dispatch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>

#include "AgentGlobals.h"
#include "KernelEventThrowers.h"
#include "KernelLinkTestSupport.h"
#include "KernelMessageLog.h"
#include "PrivateInstallRoot.h"
#include "TraceLogCapture.h"

namespace KernelLinkTest {
namespace {

namespace fs = std::filesystem;

// Runs the real dispatch with the message log switched on and compares the files it leaves in the
// install root with records built by hand. Each test sends payloads through Dispatch, which passes
// the same m_Log every time, so the log's open or closed state carries over from one message to
// the next. The helpers then find the log files and read them back as bytes, while m_Link collects
// the thrown events and m_Trace the log lines. The flag is a global, so TearDown clears it after
// closing the log.
class KernelMessageLogTest : public PrivateMounts::PrivateInstallRootTest {
protected:
    void SetUp() override
    {
        PrivateInstallRootTest::SetUp();
        // A skip in the base SetUp only returns from that function, so without this check the rest
        // would run without the private root.
        if (IsSkipped()) {
            return;
        }
        m_Trace.emplace(TRACE_DEBUG);
        m_Link.emplace();
        g_MessageLogEnabled.store(1);
    }
    void TearDown() override
    {
        CloseMessageLog(&m_Log);
        g_MessageLogEnabled.store(0);
        // The services go before the trace capture, the reverse of how SetUp made them. After a
        // skipped SetUp both are empty and the resets do nothing.
        m_Link.reset();
        m_Trace.reset();
    }

    STATUS Dispatch(Bytes payload)
    {
        // The message points into the by-value parameter, so its buffer lives only as long as this
        // call.
        QvKernelMessage message = {0, uint32_t(payload.size()), payload.data()};
        return DeserializeAndDispatchKernelMessage(&message, &m_Log, &m_Link->Uid);
    }

    static std::vector<fs::path> Logs()
    {
        std::vector<fs::path> logs;
        for (const auto &entry : fs::directory_iterator(PrivateMounts::kInstallRoot)) {
            // rfind with position 0 matches at the start only, a prefix test. Directory order is
            // unspecified, so the tests index the result only after checking that it holds one
            // file.
            if (entry.path().filename().string().rfind("message.log.", 0) == 0) {
                logs.push_back(entry.path());
            }
        }
        return logs;
    }

    static Bytes Content(const fs::path &path)
    {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    static uint64_t UnitsSince1970()
    {
        // Nanoseconds divided by 100 give units of 100 ns, the scale of the number in the log's
        // file name: one second is 10,000,000 units.
        return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count()) /
               100;
    }

    static void PutRecord(Bytes &out, const Bytes &payload)
    {
        // Two 32-bit words in host byte order, then the payload without padding: a payload of 5
        // bytes makes a record of 13.
        const uint32_t header[2] = {0, uint32_t(payload.size())};
        const auto *bytes = reinterpret_cast<const uint8_t *>(header);
        out.insert(out.end(), bytes, bytes + sizeof(header));
        out.insert(out.end(), payload.begin(), payload.end());
    }

    KernelMessageLog m_Log;
    std::optional<TraceLogCapture> m_Trace;
    std::optional<KernelLinkServices> m_Link;
};

TEST_F(KernelMessageLogTest, EveryMessageIsRecordedBeforeItIsDecoded)
{
    const Bytes exit = ExitPayload(5, 41, 4242);
    const Bytes malformed = {2, 0, 0, 0, 9};
    const Bytes exec = ExecPayload().Build();
    // The first dispatch opens the log, so the time in its name must lie between the readings
    // taken on either side of that call.
    const uint64_t before = UnitsSince1970();
    EXPECT_EQ(Dispatch(exit), STATUS_SUCCESS);
    const uint64_t after = UnitsSince1970();
    EXPECT_EQ(Dispatch(malformed), STATUS_SUCCESS);
    EXPECT_EQ(Dispatch(Bytes{1, 0, 0}), STATUS_SUCCESS); // too short to be a message: not recorded
    EXPECT_EQ(Dispatch(exec), STATUS_SUCCESS);
    CloseMessageLog(&m_Log);

    std::vector<fs::path> logs = Logs();
    ASSERT_EQ(logs.size(), 1u);
    const uint64_t opened = std::stoull(logs[0].filename().string().substr(strlen("message.log.")));
    EXPECT_GE(opened, before);
    EXPECT_LE(opened, after);
    struct stat status;
    ASSERT_EQ(stat(logs[0].c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0660u);
    Bytes expected;
    PutRecord(expected, exit);
    PutRecord(expected, malformed);
    PutRecord(expected, exec);
    EXPECT_EQ(Content(logs[0]), expected);
    // The list is exact and in order: the malformed and the short message return success but add
    // no event.
    EXPECT_EQ(m_Link->Bus.ThrownIds(),
              (std::vector<uint32_t>{EVENT_TERMINATE_PROCESS, EVENT_CREATE_PROCESS, EVENT_IMAGE_HASH}));
}

TEST_F(KernelMessageLogTest, TheFlagTurnedOffClosesTheLogAndOnAgainOpensANewOne)
{
    g_MessageLogEnabled.store(0);
    EXPECT_EQ(Dispatch(ExitPayload(5, 41, 4242)), STATUS_SUCCESS);
    EXPECT_TRUE(Logs().empty());
    g_MessageLogEnabled.store(1);
    EXPECT_EQ(Dispatch(ExitPayload(5, 41, 4242)), STATUS_SUCCESS);
    EXPECT_NE(m_Log.Handle, QV_INVALID_FILE_HANDLE);
    g_MessageLogEnabled.store(0);
    // Storing 0 in the flag closes nothing by itself; the next dispatch sees it and closes the
    // handle.
    EXPECT_EQ(Dispatch(ExitPayload(5, 41, 4242)), STATUS_SUCCESS);
    EXPECT_EQ(m_Log.Handle, QV_INVALID_FILE_HANDLE);
    std::vector<fs::path> logs = Logs();
    ASSERT_EQ(logs.size(), 1u);
    // One record, its 8-byte header and one exit message: what was sent while the flag was off
    // left no bytes.
    EXPECT_EQ(Content(logs[0]).size(), 8 + EXIT_MESSAGE_SIZE);
    g_MessageLogEnabled.store(1);
    EXPECT_EQ(Dispatch(ExitPayload(5, 41, 4242)), STATUS_SUCCESS);
    EXPECT_EQ(Logs().size(), 2u);
}

TEST_F(KernelMessageLogTest, ALogThatCannotBeOpenedDoesNotStopTheDispatch)
{
    // On a read-only mount the log file cannot be created. The checks up to the remount are
    // EXPECTs, so a failed one does not leave the root read-only.
    ASSERT_EQ(mount(nullptr, PrivateMounts::kInstallRoot, nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << strerror(errno);
    EXPECT_EQ(Dispatch(ExitPayload(5, 41, 4242)), STATUS_SUCCESS);
    EXPECT_EQ(mount(nullptr, PrivateMounts::kInstallRoot, nullptr, MS_REMOUNT, nullptr), 0)
        << strerror(errno);
    const std::string log = m_Trace->Text();
    EXPECT_NE(log.find("Could not open message log file: STATUS="), std::string::npos) << log;
    EXPECT_NE(log.find("Could not write message to log file: STATUS="), std::string::npos) << log;
    EXPECT_EQ(m_Link->Bus.ThrownIds(), (std::vector<uint32_t>{EVENT_TERMINATE_PROCESS}));
    EXPECT_TRUE(Logs().empty());
}

} // namespace
} // namespace KernelLinkTest
