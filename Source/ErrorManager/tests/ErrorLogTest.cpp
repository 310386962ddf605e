// The error log: repeated lines, the 300-second window, the 50-line limit and the syslog echo as
// the agent flags select it.
#include <syslog.h>

#include <string>

#include "ErrorManagerTestSupport.h"

namespace {

// Logs lines through the fixture's manager, then compares what reached the syslog recorder with
// what LogLines finds in the kept buffer. The two are checked apart because a line can be kept
// without an echo, or echoed without being kept, depending on the agent flags. The clock moves
// only when a test writes s_Now, so time windows are exact to one 100 ns tick.
constexpr Timestamp SECOND = 10000000;

TEST_F(ErrorManagerTest, RepeatsWithinThreeHundredSecondsAreCountedNotEchoed)
{
    // The fixture starts with all flags clear, and without this one no line would echo, so the
    // echoed column could not be tested.
    g_AgentFlags.store(AGENT_FLAG_ENABLE_LOG);
    // (time since the first line, 100 ns units; echoed again)
    const std::vector<std::pair<Timestamp, bool>> repeats = {{0, true}, {SECOND, false}, {2999999999, false}};
    Timestamp start = s_Now;
    for (const auto &[offset, echoed] : repeats) {
        size_t before = Syslog().size();
        // Offsets count from the first line, not from the previous call: the three calls come at 0
        // s, 1 s and 299.9999999 s.
        s_Now = start + offset;
        m_Manager->LogError(2, 7, "disk %s failed", "sda");
        EXPECT_EQ(Syslog().size(), before + (echoed ? 1 : 0)) << offset;
    }
    // Each repeat counted against the first line's time, which stays the one kept.
    EXPECT_EQ(LogLines(), (std::vector<Line>{{2, 7, 3, "disk sda failed"}}));

    // More than 299.9999999 s after the kept line: a new line, echoed again.
    s_Now = start + 3000000000;
    // This is one tick after the repeat at 2999999999. A window that restarted at each repeat
    // would still cover it and suppress the echo, so the test tells a fixed window from a sliding
    // one.
    m_Manager->LogError(2, 7, "disk %s failed", "sda");
    EXPECT_EQ(Syslog(),
              (std::vector<std::pair<int, std::string>>{{LOG_ERR, "Veldmark(7): disk sda failed\n"},
                                                        {LOG_ERR, "Veldmark(7): disk sda failed\n"}}));
    // The count went from 3 back to 1 and there is still one entry: the expired line was replaced,
    // not kept beside the new one.
    EXPECT_EQ(LogLines(), (std::vector<Line>{{2, 7, 1, "disk sda failed"}}));
}

TEST_F(ErrorManagerTest, LinesDifferingInLevelFacilityOrTextAreDistinct)
{
    m_Manager->LogError(2, 7, "line");
    m_Manager->LogError(3, 7, "line");
    m_Manager->LogError(2, 8, "line");
    m_Manager->LogError(2, 7, "line.");
    // The match is the oldest of four entries here, so the search has to go past the newest line.
    // Its count becomes 2 and it moves ahead of the other three.
    m_Manager->LogError(2, 7, "line");
    // The repeat moved to the front; nothing echoed without enableLog.
    EXPECT_EQ(LogLines(), (std::vector<Line>{
                              {2, 7, 2, "line"}, {2, 7, 1, "line."}, {2, 8, 1, "line"}, {3, 7, 1, "line"}}));
    EXPECT_TRUE(Syslog().empty());
}

TEST_F(ErrorManagerTest, TheFiftyFirstDistinctLineDropsTheOldest)
{
    for (int i = 0; i < 51; i++) {
        m_Manager->LogError(2, 7, "line %d", i);
    }
    std::vector<Line> lines = LogLines();
    ASSERT_EQ(lines.size(), 50u);
    EXPECT_EQ(lines.front().Text, "line 50");
    EXPECT_EQ(lines.back().Text, "line 1");
    // A repeat of a line still held is not a new line.
    m_Manager->LogError(2, 7, "line 1");
    lines = LogLines();
    ASSERT_EQ(lines.size(), 50u);
    EXPECT_EQ(lines.front(), (Line{2, 7, 2, "line 1"}));
    EXPECT_EQ(lines.back().Text, "line 2");
}

TEST_F(ErrorManagerTest, AgentFlagsSelectEchoAndBuffer)
{
    // Echoes and Kept are the totals expected after three identical calls. With the buffer
    // disabled there is no kept line to match a repeat against, so all three calls echo.
    struct Case {
        uint32_t Flags;
        size_t Echoes;
        size_t Kept;
    };
    // The same line three times under each flag combination.
    const std::vector<Case> cases = {
        {0, 0, 1},
        {AGENT_FLAG_ENABLE_LOG, 1, 1},
        {AGENT_FLAG_DISABLE_LOG_BUFFER, 0, 0},
        {AGENT_FLAG_ENABLE_LOG | AGENT_FLAG_DISABLE_LOG_BUFFER, 3, 0},
    };
    for (const Case &c : cases) {
        // A fresh manager for each case: a line kept from the previous case would turn the first
        // call into a repeat and hide its echo. The last one made is released by TearDown.
        m_Manager->Release();
        m_Manager = new ErrorManager(nullptr);
        s_Syslog.clear();
        g_AgentFlags.store(c.Flags);
        for (int i = 0; i < 3; i++) {
            m_Manager->LogError(4, 6, "same");
        }
        EXPECT_EQ(Syslog().size(), c.Echoes) << c.Flags;
        EXPECT_EQ(LogLines().size(), c.Kept) << c.Flags;
    }
}

TEST_F(ErrorManagerTest, EchoPriorityFollowsTheLevel)
{
    g_AgentFlags.store(AGENT_FLAG_ENABLE_LOG | AGENT_FLAG_DISABLE_LOG_BUFFER);
    // Levels 1 to 5 have their own priority. 0 and 9 probe both sides of that range and fall back
    // to LOG_NOTICE.
    const std::vector<std::pair<uint32_t, int>> levels = {{1, LOG_CRIT},  {2, LOG_ERR},   {3, LOG_WARNING},
                                                          {4, LOG_INFO},  {5, LOG_DEBUG}, {0, LOG_NOTICE},
                                                          {9, LOG_NOTICE}};
    for (const auto &[level, priority] : levels) {
        s_Syslog.clear();
        m_Manager->LogError(level, 31, "level %u", level);
        EXPECT_EQ(Syslog(), (std::vector<std::pair<int, std::string>>{
                                {priority, "Veldmark(31): level " + std::to_string(level) + "\n"}}));
    }
}

TEST_F(ErrorManagerTest, LongLinesAreCutAt1047Characters)
{
    std::string longText(3000, 'x');
    m_Manager->LogError(2, 7, "%s", longText.c_str());
    // The texts are 3000 and 3014 characters long and differ only past the cut, so they count as
    // one line: the comparison uses the text as stored.
    m_Manager->LogError(2, 7, "%s", (longText + "different tail").c_str());
    std::vector<Line> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Text, std::string(1047, 'x'));
    EXPECT_EQ(lines[0].Repeats, 2u);
}

TEST_F(ErrorManagerTest, ALineLoggedWhileLoggingReentersTheLog)
{
    g_AgentFlags.store(AGENT_FLAG_ENABLE_LOG);
    // RecordSyslog logs the nested line from inside the echo, which is why the flag above is
    // needed. It clears s_Nested first, so the nested line's own echo does not nest again.
    s_Nested = m_Manager;
    m_Manager->LogError(2, 7, "outer line");
    // The nested line is in front, so the outer line was already in the list when its echo ran.
    EXPECT_EQ(LogLines(), (std::vector<Line>{{2, 9, 1, "nested line"}, {2, 7, 1, "outer line"}}));
}

TEST_F(ErrorManagerTest, EntryAllocationFailureIsLogged)
{
    // Makes the allocation of the log entry fail. The line is then lost, and the trace message is
    // the only sign of it.
    PoolFaults::FailTag(PoolTag("QVEl"));
    m_Manager->LogError(2, 7, "lost");
    PoolFaults::Reset();
    EXPECT_TRUE(LogLines().empty());
    EXPECT_EQ(m_Trace.Count("OOM creating log entry"), 1u);
}

} // namespace
