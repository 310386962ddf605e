// What SIGHUP refreshes, called directly over a private install root and /var/log: the agent
// flags with their trace line, the trace level, the trace file (a rotated file is replaced),
// and the message-log flag.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "AgentFlags.h"
#include "AgentGlobals.h"
#include "FileReadBack.h"
#include "PrivateInstallRoot.h"
#include "PrivateMounts.h"
#include "Rtl.h"
#include "SignalLoop.h"
#include "SimpleStore.h"
#include "Trace.h"

namespace {

const UNICODE_STRING AFLAGS = RtlConstantString(u"AFLAGS");
const UNICODE_STRING MESSAGE_LOG = RtlConstantString(u"MessageLog");
const UNICODE_STRING TRACE = RtlConstantString(u"TRACE");

// Each test works with an open settings store and a trace file started afresh, and calls
// ReloadAgentSettings directly instead of sending a signal.
class ReloadSettingsTest : public PrivateMounts::PrivateInstallRootTest {
protected:
    static void SetUpTestSuite()
    {
        s_LogMounted = PrivateMounts::MountTmpfsOnce({"/var/log"});
        // Without the private mount the log would be opened in the machine's real /var/log.
        if (s_LogMounted) {
            OpenDebugLog();
        }
    }

    void SetUp() override
    {
        PrivateInstallRootTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be checked here
        // before going on.
        if (IsSkipped()) {
            return;
        }
        ASSERT_TRUE(s_LogMounted);
        ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
        // The level info lets the "AFLAGS updated to" line through, which is traced at TRACE_INFO.
        Set(TRACE, "info");
        // A fresh trace file, at the level info that the store now holds.
        std::remove(TRACE_AGENT_LOG_PATH);
        // Moves tracing from the removed file to a new one, so lines of an earlier test cannot
        // appear in Trace().
        ReopenDebugLog();
    }

    void TearDown() override { CloseSimpleStore(); }

    // A failed ASSERT here returns only from this helper; the calling test is marked failed but
    // runs on.
    static void Set(const UNICODE_STRING &name, const std::vector<uint8_t> &value)
    {
        ASSERT_EQ(SetSimpleStoreValue(&name, value.data(), uint32_t(value.size())), STATUS_SUCCESS);
    }

    // Stores the characters without a terminating null: "err" becomes 3 bytes.
    static void Set(const UNICODE_STRING &name, const std::string &text)
    {
        Set(name, std::vector<uint8_t>(text.begin(), text.end()));
    }

    // Returns the messages of the whole file, so comparing for equality also shows that nothing
    // else was logged.
    static std::vector<std::string> Trace() { return PrivateMounts::ReadTraceMessages(TRACE_AGENT_LOG_PATH); }

    static inline bool s_LogMounted = false;
};

// Stored is used only when Present is true. Word is the flag word expected after the reload, and
// Line the one trace message expected.
struct FlagsCase {
    const char *Name;
    bool Present;
    std::vector<uint8_t> Stored;
    uint32_t Word;
    const char *Line;
};

// The bytes are little-endian and only the low 16 bits are kept: 03 00 01 80 is 0x80010003, which
// becomes 3, and its set bit 0 gives ON. 02 01 00 00 is 0x102 with bit 0 clear, so OFF. Two bytes
// read as 0 without an error, while five bytes fail.
const FlagsCase FLAGS_CASES[] = {
    {"Absent", false, {}, 0, "AFLAGS updated with error STATUS=0xC0000225 to 0. error_log is now OFF"},
    {"Short", true, {0x01, 0x00}, 0, "AFLAGS updated to 0. error_log is now OFF"},
    {"TooLong",
     true,
     {0x01, 0, 0, 0, 0},
     0,
     "AFLAGS updated with error STATUS=0xC0000023 to 0. error_log is now OFF"},
    {"HighBitsDropped", true, {0x03, 0x00, 0x01, 0x80}, 3, "AFLAGS updated to 3. error_log is now ON"},
    {"LogBitClear", true, {0x02, 0x01, 0x00, 0x00}, 0x102, "AFLAGS updated to 102. error_log is now OFF"},
};

class FlagsOnReload : public ReloadSettingsTest, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(FlagsOnReload, ReReadsTheFlagWordAndSaysSo)
{
    const FlagsCase &c = GetParam();
    if (c.Present) {
        Set(AFLAGS, c.Stored);
    }
    // Differs from every expected word, so a reload that left the old flags in place would fail
    // the test.
    g_AgentFlags = 0xFFFF;
    ReloadAgentSettings();
    EXPECT_EQ(g_AgentFlags.load(), c.Word);
    EXPECT_EQ(Trace(), std::vector<std::string>{c.Line});
}

INSTANTIATE_TEST_SUITE_P(Cases, FlagsOnReload, ::testing::ValuesIn(FLAGS_CASES),
                         [](const auto &info) { return std::string(info.param.Name); });

struct MessageLogCase {
    const char *Name;
    bool Present;
    std::vector<uint8_t> Stored;
    uint8_t Flag;
};

// A value of the wrong length counts as off, even though its first byte is 1.
const MessageLogCase MESSAGE_LOG_CASES[] = {
    {"Absent", false, {}, 0},
    {"On", true, {0x01}, 1},
    {"Off", true, {0x00}, 0},
    {"TwoBytesCannotBeRead", true, {0x01, 0x01}, 0},
};

class MessageLogOnReload : public ReloadSettingsTest, public ::testing::WithParamInterface<MessageLogCase> {};

TEST_P(MessageLogOnReload, FollowsTheStoredByte)
{
    const MessageLogCase &c = GetParam();
    if (c.Present) {
        Set(MESSAGE_LOG, c.Stored);
    }
    // Neither 0 nor 1, so the absent case passes only if the reload really writes 0.
    g_MessageLogEnabled = 0xAA;
    ReloadAgentSettings();
    EXPECT_EQ(g_MessageLogEnabled.load(), c.Flag);
}

INSTANTIATE_TEST_SUITE_P(Cases, MessageLogOnReload, ::testing::ValuesIn(MESSAGE_LOG_CASES),
                         [](const auto &info) { return std::string(info.param.Name); });

TEST_F(ReloadSettingsTest, ReopensARotatedTraceFileAndRereadsTheLevel)
{
    Set(AFLAGS, std::vector<uint8_t>{1, 0, 0, 0});
    // Changes only the store. The running level stays info until the reload reopens the log, which
    // is why the info-level flags line still gets written.
    Set(TRACE, "err");
    // A rename does not affect the open file, so tracing continues into the renamed file until the
    // reload reopens the original path.
    ASSERT_EQ(std::rename(TRACE_AGENT_LOG_PATH, "/var/log/tavrin-sensor.log.1"), 0);
    ReloadAgentSettings();
    // The flags line went to the file that was open when the signal came; what follows goes to
    // a new file under the original name, at the new level.
    EXPECT_EQ(PrivateMounts::ReadTraceMessages("/var/log/tavrin-sensor.log.1"),
              std::vector<std::string>{"AFLAGS updated to 1. error_log is now ON"});
    EXPECT_EQ(g_TraceLevel.load(), uint32_t(TRACE_ERROR));
    // Filtered out at the new level, so the new file must hold only the error line that follows.
    QV_TRACE(TRACE_INFO, FAC_AGENT, "not at level err");
    QV_TRACE(TRACE_ERROR, FAC_AGENT, "after the rotation");
    EXPECT_EQ(Trace(), std::vector<std::string>{"after the rotation"});
    // SetUp removes only the file under the original name.
    std::remove("/var/log/tavrin-sensor.log.1");
}

} // namespace
