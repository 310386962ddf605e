// Reported errors against the error-action table, table updates, and the process's one error
// manager as the host services hand it out.
#include <syslog.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>

#include "ErrorManagerTestSupport.h"
#include "HostServices.h"

namespace {

// Loads binary action tables into the manager and checks the action mask ReportError returns,
// together with the trace and syslog text it leaves. Table lays a blob out as 32-bit words, which
// a test may then spoil by hand or pass with a wrong size. These checks use the fixture's own
// manager, made with new. The test of the process-wide manager instead works on the one that
// CreateErrorManager publishes through the host services until DestroyErrorManager withdraws it.
std::string PointerText(const void *pointer)
{
    char text[32];
    snprintf(text, sizeof(text), "%p", pointer);
    return text;
}

// A table blob: version, count, then (status, facility, minimum severity, actions) per entry.
std::vector<uint8_t> Table(const std::vector<std::array<uint32_t, 4>> &entries, uint32_t version = 1)
{
    // Two header words and then four words an entry, so two entries make 10 words, or 40 bytes.
    // That is the size the refusal test expects to see required.
    std::vector<uint32_t> words = {version, uint32_t(entries.size())};
    for (const auto &entry : entries) {
        words.insert(words.end(), entry.begin(), entry.end());
    }
    std::vector<uint8_t> blob(words.size() * 4);
    std::memcpy(blob.data(), words.data(), blob.size());
    return blob;
}

TEST_F(ErrorManagerTest, WithoutATableAReportOnlyWritesItsTraceLine)
{
    // The returned value is the mask of the matching entry's actions. With no table nothing
    // matches and it is 0, though the report is still traced.
    EXPECT_EQ(m_Manager->ReportError(7, STATUS_UNSUCCESSFUL, 3, 99, 1, 2, 3), 0u);
    // One trace line that spans several lines of the file; the message's last line feed gives way
    // to the line's own end, so the thread id follows the parameters.
    EXPECT_THAT(m_Trace.Text(),
                ::testing::HasSubstr("ErrorMgr: Facility: 7\nStatus: 0xc0000001\nFile: 3\nLine: 99\n"
                                     "Parameters: 0x0x1\t0x0x2\t0x0x3\t("));
    EXPECT_TRUE(Syslog().empty());
}

TEST_F(ErrorManagerTest, TheFirstMatchingEntryGivesTheActions)
{
    // A zero status or facility in an entry matches any. Order matters: an error status from
    // facility 1094 fits both the second and third entries and has to yield 0x200, not 0x12.
    auto blob = Table({{0xE0120000, 0, 0, 0x100}, {0, 1094, 2, 0x200}, {0, 0, 3, 0x12}});
    ASSERT_EQ(m_Manager->SetConfiguration(blob.data(), blob.size()), STATUS_SUCCESS);
    struct Case {
        uint32_t Facility;
        STATUS Status;
        uint32_t Actions;
    };
    // Severity is the top two bits of the status: 0xC0000001 gives 3, 0x80000005 gives 2,
    // 0x60110015 gives 1 and success gives 0. The third entry asks for at least 3, so of the
    // facility 7 rows only the first matches.
    const std::vector<Case> cases = {
        {5, MakeStatus(0xE0120000), 0x100},    // status named exactly
        {1094, MakeStatus(0x80000005), 0x200}, // a warning meets severity 2
        {1094, STATUS_UNSUCCESSFUL, 0x200},
        {7, STATUS_UNSUCCESSFUL, 0x12}, // any error
        {7, MakeStatus(0x80000005), 0}, // a warning is below severity 3
        {7, MakeStatus(0x60110015), 0}, // informational
        {7, STATUS_SUCCESS, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(m_Manager->ReportError(c.Facility, c.Status, 0, 1, 0, 0, 0), c.Actions)
            << c.Facility << " " << std::hex << uint32_t(c.Status);
    }
    // The 0x10 action echoed nothing: enableLog is clear.
    EXPECT_TRUE(Syslog().empty());
}

TEST_F(ErrorManagerTest, SyslogActionEchoesTheReportWhenEnableLogIsSet)
{
    auto blob = Table({{0, 0, 3, 0x12}});
    ASSERT_EQ(m_Manager->SetConfiguration(blob.data(), blob.size()), STATUS_SUCCESS);
    g_AgentFlags.store(AGENT_FLAG_ENABLE_LOG);
    EXPECT_EQ(m_Manager->ReportError(7, STATUS_UNSUCCESSFUL, 3, 99, 0, 0, 0), 0x12u);
    EXPECT_EQ(Syslog(),
              (std::vector<std::pair<int, std::string>>{
                  {LOG_ERR, "Veldmark(20): Error Manager reported error in 7: 3:99 - 0xc0000001\n"}}));
}

TEST_F(ErrorManagerTest, BadTablesAreRefusedAndThePreviousOneStays)
{
    // This entry accepts any status, facility and severity, so even STATUS_SUCCESS returns 0x10
    // while it is in force. The check after the refusals relies on that.
    auto good = Table({{0, 0, 0, 0x10}});
    ASSERT_EQ(m_Manager->SetConfiguration(good.data(), good.size()), STATUS_SUCCESS);
    auto twoEntries = Table({{0, 0, 0, 1}, {0, 0, 0, 2}});
    auto tooMany = Table({});
    uint32_t count = 10001;
    // Only the count word is overwritten and the blob stays 8 bytes long. The expected message is
    // about the count, so the count has to be judged before the size it implies.
    std::memcpy(tooMany.data() + 4, &count, 4);
    auto version2 = Table({}, 2);
    struct Case {
        const void *Blob;
        size_t Size;
        std::string Message;
    };
    // 7 bytes is one short of the 8-byte header. 24 bytes hold the header and one entry while the
    // count says two, which needs 8 + 2 * 16 = 40.
    const std::vector<Case> cases = {
        {nullptr, 8, "Invalid parameter: ConfigPointer = (nil), ConfigSize = 8."},
        {good.data(), 7,
         "Invalid parameter: ConfigPointer = " + PointerText(good.data()) + ", ConfigSize = 7."},
        {version2.data(), version2.size(), "Invalid config version: 2, required 1."},
        {tooMany.data(), tooMany.size(), "Too many entries: 10001."},
        {twoEntries.data(), 24, "Invalid config size: 24, required 40."},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(m_Manager->SetConfiguration(c.Blob, c.Size), STATUS_INVALID_PARAMETER) << c.Message;
        EXPECT_EQ(m_Trace.Count(c.Message), 1u) << m_Trace.Text();
    }
    PoolFaults::FailTag(PoolTag("QVEa"));
    // The blob itself is valid here, so the call gets past the checks and fails at the allocation,
    // which must also leave the old table in place.
    EXPECT_EQ(m_Manager->SetConfiguration(twoEntries.data(), twoEntries.size()),
              STATUS_INSUFFICIENT_RESOURCES);
    PoolFaults::Reset();
    EXPECT_EQ(m_Trace.Count("Failed to allocate a new configuration (size 40)."), 1u) << m_Trace.Text();
    // Five refusals and one failed allocation later, the first table still answers.
    EXPECT_EQ(m_Manager->ReportError(7, STATUS_SUCCESS, 0, 0, 0, 0, 0), 0x10u);
    // Also through IConfigurable; an empty table matches nothing.
    IConfigurable *configurable = nullptr;
    ASSERT_EQ(QueryInterfaceAs(m_Manager, &configurable), STATUS_SUCCESS);
    auto empty = Table({});
    EXPECT_EQ(configurable->SetConfiguration(empty.data(), empty.size()), STATUS_SUCCESS);
    // QueryInterfaceAs added a reference. It has to go back, as TearDown expects its own Release
    // to return 0.
    configurable->Release();
    EXPECT_EQ(m_Manager->ReportError(7, STATUS_SUCCESS, 0, 0, 0, 0, 0), 0u);
}

TEST_F(ErrorManagerTest, TheProcessHasOneErrorManagerBetweenCreateAndDestroy)
{
    IErrorManager *created = nullptr;
    ASSERT_EQ(CreateErrorManager(&created), STATUS_SUCCESS);
    IErrorManager *second = nullptr;
    EXPECT_EQ(CreateErrorManager(&second), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(HostServices::GetErrorManager(IID_IErrorManager), created);
    // The manager does implement IConfigurable, as the previous test shows, but the host services
    // do not hand it out under that id.
    EXPECT_EQ(HostServices::GetErrorManager(IID_IConfigurable), nullptr);
    void *found = nullptr;
    EXPECT_EQ(created->QueryInterface(IID_IEventBus, &found), STATUS_NOT_SUPPORTED);
    // No manager is passed: the line goes to the published one, where the walk below finds it.
    ErrorLogPrintf(2, 7, "through %s", "the host services");

    IObject *fromFactory = nullptr;
    ASSERT_EQ(ErrorManagerFactory(nullptr, &fromFactory), STATUS_SUCCESS);
    // The factory creates nothing; it returns the existing manager with a reference added. Both
    // sides are compared as IObject because a pointer to another base may hold a different
    // address.
    EXPECT_EQ(fromFactory, static_cast<IObject *>(created));
    fromFactory->Release();
    size_t lines = 0;
    static_cast<ErrorManager *>(created)->ForEachLogEntry(
        [&](uint32_t, uint32_t, uint32_t, const char *text) {
            EXPECT_STREQ(text, "through the host services");
            lines++;
        });
    EXPECT_EQ(lines, 1u);

    DestroyErrorManager();
    EXPECT_EQ(HostServices::GetErrorManager(IID_IErrorManager), nullptr);
    // A count of 1 means the message came from the request just made, and that the refused
    // IConfigurable request earlier did not log it.
    EXPECT_EQ(m_Trace.Count("GetErrorManager is not initialized yet."), 1u);
    ErrorLogPrintf(2, 7, "nowhere");
    EXPECT_EQ(ErrorManagerFactory(nullptr, &fromFactory), STATUS_UNSUCCESSFUL);
    // fromFactory still held the old manager's address, so this shows that a failing factory call
    // clears its output.
    EXPECT_EQ(fromFactory, nullptr);
    // A new one can be made after the old one is gone.
    ASSERT_EQ(CreateErrorManager(&created), STATUS_SUCCESS);
    DestroyErrorManager();
}

TEST_F(ErrorManagerTest, ReportsAndLinesFromManyThreadsWhileTablesChange)
{
    g_AgentFlags.store(AGENT_FLAG_ENABLE_LOG);
    std::atomic<bool> stop = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; !stop; i++) {
                uint32_t actions = m_Manager->ReportError(7, STATUS_UNSUCCESSFUL, 0, 0, 0, 0, 0);
                // 0 is possible only until the first table is in place. After that the tables
                // alternate between 0x1 and 0x2, and any other value would mean a report had read
                // a table while it was being replaced.
                EXPECT_TRUE(actions == 0 || actions == 0x1 || actions == 0x2) << actions;
                // Four threads with 60 texts each make 240 distinct lines, well over the limit of
                // 50, so repeats and evictions happen while other threads log.
                m_Manager->LogError(2, 7, "thread %d line %d", t, i % 60);
            }
        });
    }
    for (int i = 0; i < 300; i++) {
        auto blob = Table({{0, 0, 0, uint32_t(1 + i % 2)}});
        ASSERT_EQ(m_Manager->SetConfiguration(blob.data(), blob.size()), STATUS_SUCCESS);
    }
    stop = true;
    for (std::thread &thread : threads) {
        thread.join();
    }
    // How many lines were logged depends on scheduling, so only the upper limit can be checked.
    EXPECT_LE(LogLines().size(), 50u);
}

} // namespace
