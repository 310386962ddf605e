/*
 * Runs the trace log against its real file paths and checks what reaches the files and syslog.
 * Tests open a log, issue QV_TRACE or TraceMessage calls and read the file back; those about the
 * level call LogLevelUpdate, which asks the installed reader for a stored word. The fixture
 * installs a fake reader driven by g_StoredTrace and resets files, level and reader around each
 * test, since the whole process shares them. Opening a log leaves the level alone while reopening
 * reads it again, so a test that sets no level runs at the debug level from SetUp.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "FileReadBack.h"
#include "Pool.h"
#include "PrivateMounts.h"
#include "RtlTypes.h"
#include "SyslogCollector.h"
#include "Trace.h"

using PrivateMounts::ReadFile;
using PrivateMounts::ReadLines;
using PrivateMounts::SyslogMessage;

namespace {
// What the settings store would answer for TRACE; null means the value is absent.
const char *g_StoredTrace = nullptr;
uint32_t g_ReaderCapacity = 0;

// Copies the word without a terminator and reports its size through length, so the caller has to
// end the string itself. On both failures length is left untouched.
STATUS FakeTraceReader(char *buffer, uint32_t capacity, uint32_t *length)
{
    g_ReaderCapacity = capacity;
    if (g_StoredTrace == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    size_t size = std::strlen(g_StoredTrace);
    if (size > capacity) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, g_StoredTrace, size);
    *length = uint32_t(size);
    return STATUS_SUCCESS;
}

// A reader that fills every byte it is offered.
STATUS FillingReader(char *buffer, uint32_t capacity, uint32_t *length)
{
    g_ReaderCapacity = capacity;
    std::memset(buffer, 'e', capacity);
    *length = capacity;
    return STATUS_SUCCESS;
}

// Every test runs with /var/log and /dev as private tmpfs mounts, so the real log paths are used
// and syslog() lands in the collector.
class TraceLogTest : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(PrivateMounts::MountTmpfsOnce({"/var/log"}));
        ASSERT_TRUE(s_Syslog.Start());
    }
    static void TearDownTestSuite() { s_Syslog.Stop(); }

protected:
    void SetUp() override
    {
        // remove_all also clears a directory, which OpenFailureGoesToSyslogAndLinesAreDropped
        // leaves at both paths, and does not fail when nothing is there.
        std::filesystem::remove_all(TRACE_AGENT_LOG_PATH);
        std::filesystem::remove_all(TRACE_CONTROL_LOG_PATH);
        g_TraceLevel = TRACE_DEBUG;
        g_StoredTrace = nullptr;
        g_ReaderCapacity = 0;
        SetTraceSettingReader(FakeTraceReader);
        // Discards messages that are still queued, so that a test counts just its own.
        s_Syslog.Take();
    }
    // The reader, the pool faults and the level outlive the fixture, so they are reset here for
    // other tests in the same program.
    void TearDown() override
    {
        CloseDebugLog();
        SetTraceSettingReader(nullptr);
        PoolFaults::Reset();
        g_TraceLevel = TRACE_ERROR;
    }

    static std::vector<std::string> AgentLines() { return ReadLines(TRACE_AGENT_LOG_PATH); }
    static std::vector<SyslogMessage> Syslog() { return s_Syslog.Take(); }

    static PrivateMounts::SyslogCollector s_Syslog;
};
PrivateMounts::SyslogCollector TraceLogTest::s_Syslog;

// The descriptor this process holds on path, or -1.
int FindDescriptor(const char *path)
{
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // A renamed or deleted file no longer matches, because the link shows the file's current
        // name. With the error argument, a link that cannot be read yields an empty path instead
        // of an exception, and the search goes on.
        if (std::filesystem::read_symlink(entry.path(), error) == path) {
            return std::stoi(entry.path().filename());
        }
    }
    return -1;
}

TEST_F(TraceLogTest, AgentLogGetsWholeLines)
{
    OpenDebugLog();
    char text[] = "libssl";
    ANSI_STRING name = {6, 7, text};
    // The trace call must begin on the very next line, as its number is expected in the brackets;
    // nothing may be inserted between the two.
    int line = __LINE__ + 1;
    QV_TRACE(TRACE_ERROR, FAC_SHARED, "Cannot load module '%Z': %!STATUS!.", &name,
             STATUS_OBJECT_NAME_NOT_FOUND);

    int fd = FindDescriptor(TRACE_AGENT_LOG_PATH);
    ASSERT_GE(fd, 0);
    int flags = fcntl(fd, F_GETFL);
    // O_APPEND places each write at the current end of the file, even when something else has
    // written to it or truncated it meanwhile. FD_CLOEXEC keeps the descriptor out of programs
    // this process executes, and the mode must give group and others no access.
    EXPECT_TRUE(flags & O_APPEND);
    EXPECT_EQ(flags & O_ACCMODE, O_WRONLY);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    struct stat info;
    ASSERT_EQ(stat(TRACE_AGENT_LOG_PATH, &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u);

    CloseDebugLog();
    EXPECT_EQ(FindDescriptor(TRACE_AGENT_LOG_PATH), -1);
    std::string content = ReadFile(TRACE_AGENT_LOG_PATH);
    std::regex layout(
        R"(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} Cannot load module 'libssl': STATUS=0xC0000034\.)"
        R"(\t\()" +
        std::to_string(gettid()) + R"(\) \[)" + std::to_string(line) + R"(\]\x1b\[0m\n)");
    EXPECT_TRUE(std::regex_match(content, layout)) << content;
}

TEST_F(TraceLogTest, LinesAppendToAnExistingFile)
{
    // The temporary stream is destroyed at the end of this statement, so its text is in the file
    // before the log is opened.
    std::ofstream(TRACE_AGENT_LOG_PATH) << "earlier\n";
    OpenDebugLog();
    QV_TRACE(TRACE_ERROR, FAC_SHARED, "later");
    auto lines = AgentLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier");
    EXPECT_NE(lines[1].find(" later\t("), std::string::npos);
}

// A line is written when its call level is not above the trace level. Higher numbers mean more
// detail, so TRACE_ERROR admits critical lines but no warnings, and TRACE_NONE drops even critical
// ones.
struct LevelCase {
    uint32_t traceLevel;
    uint32_t callLevel;
    bool written;
};

TEST_F(TraceLogTest, LevelFiltering)
{
    const LevelCase cases[] = {
        {TRACE_NONE, TRACE_CRITICAL, false}, {TRACE_ERROR, TRACE_CRITICAL, true},
        {TRACE_ERROR, TRACE_ERROR, true},    {TRACE_ERROR, TRACE_WARNING, false},
        {TRACE_INFO, TRACE_DEBUG, false},    {TRACE_DEBUG, TRACE_DEBUG, true},
    };
    OpenDebugLog();
    for (const LevelCase &c : cases) {
        g_TraceLevel = c.traceLevel;
        TraceMessage(c.callLevel, FAC_SHARED, __FILE__, __func__, __LINE__, "direct %u at %u", c.callLevel,
                     c.traceLevel);
        QV_TRACE(c.callLevel, FAC_SHARED, "macro %u at %u", c.callLevel, c.traceLevel);
    }
    std::string content = ReadFile(TRACE_AGENT_LOG_PATH);
    for (const LevelCase &c : cases) {
        for (const char *form : {"direct", "macro"}) {
            // The closing tab, where the line's tail begins, ties the match to the end of the
            // message.
            std::string text = std::string(form) + " " + std::to_string(c.callLevel) + " at " +
                               std::to_string(c.traceLevel) + "\t";
            EXPECT_EQ(content.find(text) != std::string::npos, c.written) << text;
        }
    }
}

// The macro tests the level before it evaluates its arguments, so callers must not put needed side
// effects in them.
TEST_F(TraceLogTest, DisabledCallEvaluatesNoArgument)
{
    g_TraceLevel = TRACE_ERROR;
    int evaluated = 0;
    QV_TRACE(TRACE_WARNING, FAC_SHARED, "%d", ++evaluated);
    EXPECT_EQ(evaluated, 0);
    QV_TRACE(TRACE_ERROR, FAC_SHARED, "%d", ++evaluated);
    EXPECT_EQ(evaluated, 1);
}

TEST_F(TraceLogTest, OpenFailureGoesToSyslogAndLinesAreDropped)
{
    // A directory at the log path makes opening it for writing fail with EISDIR, the 21 in the
    // messages. The later trace call must add nothing to syslog, hence exactly one message.
    std::filesystem::create_directory(TRACE_AGENT_LOG_PATH);
    OpenDebugLog();
    QV_TRACE(TRACE_ERROR, FAC_SHARED, "dropped");
    auto messages = Syslog();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].severity, LOG_ERR);
    EXPECT_EQ(messages[0].text, "Unable to open debug log file /var/log/tavrin-sensor.log, errno = 21");

    std::filesystem::create_directory(TRACE_CONTROL_LOG_PATH);
    OpenControlLog();
    messages = Syslog();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Unable to open tavrinctl log file /var/log/tavrinctl.log, errno = 21");
}

TEST_F(TraceLogTest, ControlToolWritesItsOwnLog)
{
    OpenControlLog();
    QV_TRACE(TRACE_ERROR, FAC_SHARED, "from the control tool");
    CloseDebugLog();
    EXPECT_FALSE(std::filesystem::exists(TRACE_AGENT_LOG_PATH));
    auto lines = ReadLines(TRACE_CONTROL_LOG_PATH);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" from the control tool\t("), std::string::npos);
}

TEST_F(TraceLogTest, ReopenPicksUpARotatedFileAndRereadsTheLevel)
{
    OpenDebugLog();
    QV_TRACE(TRACE_ERROR, FAC_SHARED, "before rotation");
    std::string rotated = std::string(TRACE_AGENT_LOG_PATH) + ".1";
    // The open descriptor follows the renamed file, so lines would keep going to the rotated copy
    // until the log is reopened. The reopen also replaces the debug level with the stored "warn",
    // which is why the info line below is missing.
    std::filesystem::rename(TRACE_AGENT_LOG_PATH, rotated);
    g_StoredTrace = "warn";
    ReopenDebugLog();
    EXPECT_EQ(g_TraceLevel.load(), uint32_t(TRACE_WARNING));
    QV_TRACE(TRACE_WARNING, FAC_SHARED, "after rotation");
    QV_TRACE(TRACE_INFO, FAC_SHARED, "filtered");

    auto old = ReadLines(rotated);
    ASSERT_EQ(old.size(), 1u);
    EXPECT_NE(old[0].find("before rotation"), std::string::npos);
    auto lines = AgentLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("after rotation"), std::string::npos);
}

struct WordCase {
    const char *stored; // null: no value
    uint32_t level;
    std::vector<std::pair<int, std::string>> syslog;
};

// Words are compared with case and blanks intact: "Err" and "err " are unknown and give level 0
// with an error message. An absent value also gives 0, but is reported as information.
TEST_F(TraceLogTest, LogLevelUpdateTakesExactWordsOnly)
{
    const WordCase cases[] = {
        {"none", 0, {{LOG_INFO, "LogLevelUpdate: none = trace level 0."}}},
        {"err", 2, {{LOG_INFO, "LogLevelUpdate: err = trace level 2."}}},
        {"warn", 3, {{LOG_INFO, "LogLevelUpdate: warn = trace level 3."}}},
        {"info", 4, {{LOG_INFO, "LogLevelUpdate: info = trace level 4."}}},
        {"debug", 5, {{LOG_INFO, "LogLevelUpdate: debug = trace level 5."}}},
        {"Err",
         0,
         {{LOG_ERR, "Unknown log level Err (none|err|warn|info|debug). Defaulting to off"},
          {LOG_INFO, "LogLevelUpdate: Err = trace level 0."}}},
        {"err ",
         0,
         {{LOG_ERR, "Unknown log level err  (none|err|warn|info|debug). Defaulting to off"},
          {LOG_INFO, "LogLevelUpdate: err  = trace level 0."}}},
        {"",
         0,
         {{LOG_ERR, "Unknown log level  (none|err|warn|info|debug). Defaulting to off"},
          {LOG_INFO, "LogLevelUpdate:  = trace level 0."}}},
        {nullptr,
         0,
         {{LOG_INFO, "No traceLevel set via tavrinctl defaulting to none"},
          {LOG_INFO, "LogLevelUpdate: none = trace level 0."}}},
    };
    for (const WordCase &c : cases) {
        SCOPED_TRACE(c.stored ? std::string("'") + c.stored + "'" : "absent");
        // Starting from the debug level shows that a result of 0 was set by the call and not left
        // over.
        g_TraceLevel = TRACE_DEBUG;
        g_StoredTrace = c.stored;
        LogLevelUpdate();
        EXPECT_EQ(g_TraceLevel.load(), c.level);
        std::vector<std::pair<int, std::string>> seen;
        for (const SyslogMessage &m : Syslog()) {
            seen.emplace_back(m.severity, m.text);
        }
        EXPECT_EQ(seen, c.syslog);
    }
}

TEST_F(TraceLogTest, LogLevelUpdateWithoutReaderTurnsTracingOff)
{
    SetTraceSettingReader(nullptr);
    LogLevelUpdate();
    EXPECT_EQ(g_TraceLevel.load(), uint32_t(TRACE_NONE));
    auto messages = Syslog();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].text, "No traceLevel set via tavrinctl defaulting to none");
}

// The reader may fill all 98 bytes it is offered without adding a terminator, so LogLevelUpdate
// needs at least one more byte of its own. The 98 letters must come back complete in the message,
// with nothing after them.
TEST_F(TraceLogTest, LogLevelUpdateLeavesRoomForTheTerminator)
{
    SetTraceSettingReader(FillingReader);
    LogLevelUpdate();
    EXPECT_EQ(g_ReaderCapacity, 98u);
    EXPECT_EQ(g_TraceLevel.load(), uint32_t(TRACE_NONE));
    auto messages = Syslog();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].text,
              "Unknown log level " + std::string(98, 'e') + " (none|err|warn|info|debug). Defaulting to off");
}

TEST_F(TraceLogTest, AllocationFailureIsLogged)
{
    OpenDebugLog();
    // Armed after the log is open, so the failure falls on the PoolNew call below.
    PoolFaults::FailNth(1);
    EXPECT_EQ(PoolNew(32), nullptr);
    auto lines = AgentLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" Allocation failure.\t("), std::string::npos) << lines[0];
}
} // namespace
