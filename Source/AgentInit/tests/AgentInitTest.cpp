// AgentStart and AgentStop, each sequence in a child process of its own (the started flag lives
// as long as the process), with the trace level at debug so every step of the other components
// shows in the trace file.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "AgentInit.h"
#include "FileReadBack.h"
#include "PrivateMounts.h"
#include "Trace.h"

namespace {

std::string Step(const char *name)
{
    return std::string(name) + ": placeholder, component not built yet";
}

class AgentInitTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_LogMounted = PrivateMounts::MountTmpfsOnce({"/var/log"}); }

    void SetUp() override
    {
        if (!s_LogMounted) {
            GTEST_SKIP() << "needs root for a private /var/log";
        }
        unlink(TRACE_AGENT_LOG_PATH);
        GTEST_FLAG_SET(death_test_style, "fast");
    }

    static std::vector<std::string> Trace() { return PrivateMounts::ReadTraceMessages(TRACE_AGENT_LOG_PATH); }

    static inline bool s_LogMounted = false;
};

// Prepares the child: the trace file at debug level.
void TraceEverything()
{
    OpenDebugLog();
    g_TraceLevel = TRACE_DEBUG;
}

TEST_F(AgentInitTest, StopBeforeAnyStartDoesNothing)
{
    EXPECT_EXIT(
        {
            TraceEverything();
            AgentStop();
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(Trace(), std::vector<std::string>{});
}

TEST_F(AgentInitTest, StartCreatesInOrderAndStopReleasesEachHandleOnce)
{
    EXPECT_EXIT(
        {
            TraceEverything();
            if (QV_FAILED(AgentStart())) {
                _exit(1);
            }
            AgentStop();
            AgentStop();
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(Trace(), (std::vector<std::string>{
                           Step("CreateErrorManager"),
                           Step("CreateHardwareInfoManager"),
                           Step("CreateComponentManager"),
                           Step("OpenDefaultRegistryStore"),
                           Step("InitializeConfigurationManager"),
                           // the first stop
                           Step("FinalizeConfigurationManager"),
                           Step("ReleaseComponentManager"),
                           Step("CloseRegistryStore"),
                           Step("DestroyErrorManager"),
                           Step("DestroyHardwareInfoManager"),
                           // the second finds every handle cleared
                           Step("FinalizeConfigurationManager"),
                           Step("CloseRegistryStore"),
                       }));
}

} // namespace
