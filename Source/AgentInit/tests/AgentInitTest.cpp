// AgentStart and AgentStop, each sequence in a child process of its own (the started flag lives
// as long as the process), with the trace level at debug so every step of the other components
// shows in the trace file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unistd.h>
#include <vector>

#include "AgentInit.h"
#include "ComponentManager.h"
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
                           Step("OpenDefaultRegistryStore"),
                           Step("InitializeConfigurationManager"),
                           // the first stop
                           Step("FinalizeConfigurationManager"),
                           Step("CloseRegistryStore"),
                           Step("DestroyErrorManager"),
                           Step("DestroyHardwareInfoManager"),
                           // the second finds every handle cleared
                           Step("FinalizeConfigurationManager"),
                           Step("CloseRegistryStore"),
                       }));
}

// AgentStart makes the process's one component manager: another is refused while the agent
// runs, and the stop releases it with nothing left alive.
TEST_F(AgentInitTest, StartMakesTheComponentManagerAndStopReleasesIt)
{
    EXPECT_EXIT(
        {
            TraceEverything();
            int32_t live = GetLiveObjectCount();
            if (QV_FAILED(AgentStart())) {
                _exit(1);
            }
            IComponentManager *other = nullptr;
            ComponentToken token = nullptr;
            if (CreateComponentManager(&other, &token) != STATUS_ADDRESS_ALREADY_EXISTS) {
                _exit(2);
            }
            AgentStop();
            if (GetLiveObjectCount() != live) {
                _exit(3);
            }
            if (QV_FAILED(CreateComponentManager(&other, &token))) {
                _exit(4);
            }
            other->Release();
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::vector<std::string> trace = Trace();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "Component Manager already exists."), 1)
        << ::testing::PrintToString(trace);
}

} // namespace
