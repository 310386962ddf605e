// MainEntry in a child process each time (it registers exit handlers and starts the agent once
// per process), over a private install root and /var/log. The child reports through its exit
// status, its standard error and the files it leaves behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "AgentFlags.h"
#include "AgentGlobals.h"
#include "DynamicLibraries.h"
#include "FileReadBack.h"
#include "MachineWithoutSmbios.h"
#include "PrivateInstallRoot.h"
#include "PrivateMounts.h"
#include "QvRwLock.h"
#include "Rtl.h"
#include "SimpleStore.h"
#include "Trace.h"
#include "entry.h"

namespace {

const UNICODE_STRING AFLAGS = RtlConstantString(u"AFLAGS");

class MainEntryTest : public PrivateMounts::PrivateInstallRootTest {
protected:
    static void SetUpTestSuite()
    {
        s_LogMounted = PrivateMounts::MountTmpfsOnce({"/var/log"});
        // The program loads OpenSSL before its entry, and the cloud link relies on it.
        ASSERT_EQ(InitializeDynamicLibraries(), STATUS_SUCCESS);
    }

    void SetUp() override
    {
        PrivateInstallRootTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_TRUE(s_LogMounted);
        unlink(TRACE_AGENT_LOG_PATH);
        GTEST_FLAG_SET(death_test_style, "fast");
    }

    // Stores the value (null: leaves AFLAGS absent) and closes the store again.
    static void StoreFlags(const std::vector<uint8_t> *value)
    {
        ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
        if (value != nullptr) {
            ASSERT_EQ(SetSimpleStoreValue(&AFLAGS, value->data(), uint32_t(value->size())), STATUS_SUCCESS);
        }
        CloseSimpleStore();
    }

    static std::vector<uint8_t> StoredFlags()
    {
        EXPECT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
        uint8_t bytes[256] = {};
        uint32_t length = sizeof(bytes);
        STATUS status = GetSimpleStoreValue(&AFLAGS, bytes, &length);
        CloseSimpleStore();
        return QV_SUCCESS(status) ? std::vector<uint8_t>(bytes, bytes + length) : std::vector<uint8_t>{};
    }

    static inline bool s_LogMounted = false;
};

struct FlagsCase {
    const char *Name;
    bool Present;
    std::vector<uint8_t> Stored;
    // The flag word the agent runs with and the value the store holds afterwards.
    const char *Word;
    std::vector<uint8_t> After;
};

const FlagsCase FLAGS_CASES[] = {
    {"Absent", false, {}, "0", {0, 0, 0, 0}},
    {"TwoBytes", true, {0x01, 0x00}, "0", {0, 0, 0, 0}},
    {"FiveBytes", true, {0x01, 0, 0, 0, 0}, "0", {0, 0, 0, 0}},
    {"HighBitsSet", true, {0x03, 0x00, 0xFF, 0xFF}, "3", {0x03, 0x00, 0xFF, 0xFF}},
    {"Plain", true, {0x02, 0x80, 0x00, 0x00}, "8002", {0x02, 0x80, 0x00, 0x00}},
};

class AgentFlagsAtStart : public MainEntryTest, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(AgentFlagsAtStart, KeepsTheLowHalfOrRewritesZero)
{
    const FlagsCase &c = GetParam();
    StoreFlags(c.Present ? &c.Stored : nullptr);
    EXPECT_EXIT(
        {
            STATUS status = MainEntry(getpid(), nullptr);
            std::fprintf(stderr, "status=%08x flags=%x main=%d\n", unsigned(status),
                         unsigned(g_AgentFlags.load()), int(g_MainThreadId.load() == QvCurrentThreadId()));
            _exit(0);
        },
        ::testing::ExitedWithCode(0), std::string("status=00000000 flags=") + c.Word + " main=1\n");
    EXPECT_EQ(StoredFlags(), c.After);
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentFlagsAtStart, ::testing::ValuesIn(FLAGS_CASES),
                         [](const auto &info) { return std::string(info.param.Name); });

TEST_F(MainEntryTest, StartsInOrderAndTheExitHandlerStopsInOrder)
{
    EXPECT_EXIT(
        {
            ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
            static constexpr UNICODE_STRING trace = RtlConstantString(u"TRACE");
            ASSERT_EQ(SetSimpleStoreValue(&trace, "debug", 5), STATUS_SUCCESS);
            CloseSimpleStore();
            OpenDebugLog();
            UseMachineWithoutSmbios();
            if (QV_FAILED(MainEntry(getpid(), nullptr))) {
                _exit(1);
            }
            // The trace level now comes from the store.
            if (g_TraceLevel != TRACE_DEBUG) {
                _exit(2);
            }
            std::exit(15);
        },
        ::testing::ExitedWithCode(15), "");
    // The first bus comes up from the embedded configuration; at exit ShutdownAgent releases the
    // component manager.
    std::vector<std::string> trace = PrivateMounts::ReadTraceMessages(TRACE_AGENT_LOG_PATH);
    EXPECT_TRUE(
        PrivateMounts::ContainsInOrder(trace,
                                       {
                                           "Channel 12 version 0 / 0",
                                           "Channel 212 version 0 / 0",
                                           "Module's 'tavrin-sensor' CanUnloadNow() has returned FALSE.",
                                       }))
        << ::testing::PrintToString(trace);
}

TEST_F(MainEntryTest, StoreFailureShutsDownOnceAndReturnsTheStatus)
{
    // A directory where the store file belongs cannot be opened read-write.
    ASSERT_EQ(mkdir("/opt/Veldmark/tavrinstore", 0755), 0);
    EXPECT_EXIT(
        {
            OpenDebugLog();
            // The store never supplies a level here; show every line all the same.
            g_TraceLevel = TRACE_DEBUG;
            STATUS status = MainEntry(getpid(), nullptr);
            // As main does: _exit, so the registered exit handler does not run a second stop.
            _exit(status);
        },
        ::testing::ExitedWithCode(0x22), "");
    std::vector<std::string> trace = PrivateMounts::ReadTraceMessages(TRACE_AGENT_LOG_PATH);
    // Nothing was started, so the stop has nothing to release and logs nothing.
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), "Failed simple store initialization: STATUS=0xC0000022");
}

} // namespace
