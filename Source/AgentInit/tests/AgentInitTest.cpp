// AgentStart and AgentStop, each sequence in a child process of its own (the started flag lives
// as long as the process), with the trace level at debug so every step of the other components
// shows in the trace file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "AgentInit.h"
#include "ComponentManager.h"
#include "DynamicLibraries.h"
#include "ErrorManager.h"
#include "FileReadBack.h"
#include "HardwareInfoManager.h"
#include "HostServices.h"
#include "MachineWithoutSmbios.h"
#include "PrivateInstallRoot.h"
#include "PrivateMounts.h"
#include "RegistryProvider.h"
#include "SimpleStore.h"
#include "StorageManager.h"
#include "Trace.h"

namespace {
class AgentInitTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_LogMounted =
            PrivateMounts::MountTmpfsOnce({"/var/log"}) && PrivateMounts::EnterPrivateInstallRoot();
        // The program loads OpenSSL before the start, and the cloud link relies on it.
        ASSERT_EQ(InitializeDynamicLibraries(), STATUS_SUCCESS);
    }

    void SetUp() override
    {
        if (!s_LogMounted) {
            GTEST_SKIP() << "needs root for a private /var/log and install root";
        }
        PrivateMounts::ClearPrivateInstallRoot();
        unlink(TRACE_AGENT_LOG_PATH);
        GTEST_FLAG_SET(death_test_style, "fast");
    }

    static std::vector<std::string> Trace() { return PrivateMounts::ReadTraceMessages(TRACE_AGENT_LOG_PATH); }

    static inline bool s_LogMounted = false;
};

// Prepares the child: the trace file at debug level, and a machine without SMBIOS (physical
// memory reads as zeros), so the hardware information manager starts without a trace line
// whatever this host offers.
void TraceEverything()
{
    OpenDebugLog();
    g_TraceLevel = TRACE_DEBUG;
    UseMachineWithoutSmbios();
}

// As the agent's entry does before it starts the agent: the settings store open (the Uid service
// keeps its watermarks there). A fresh install root has an empty store file.
const char *const FRESH_STORE = "Invalid file /opt/Veldmark/tavrinstore length: 0";
void PrepareStart()
{
    TraceEverything();
    InitializeSimpleStore();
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
            PrepareStart();
            if (QV_FAILED(AgentStart())) {
                _exit(1);
            }
            // The record store is loaded by the start and closed by the stop.
            if (OpenDefaultRegistryStore() != STATUS_FAIL_CHECK) {
                _exit(2);
            }
            AgentStop();
            AgentStop();
            if (QV_FAILED(OpenDefaultRegistryStore())) {
                _exit(3);
            }
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(access("/opt/Veldmark/Registry.bin", F_OK), 0);
    // The bus comes up from the embedded configuration and activates its channels, its components
    // start their own threads, and the stop releases the component manager; the second stop finds
    // every handle cleared.
    std::vector<std::string> trace = Trace();
    EXPECT_FALSE(trace.empty());
    EXPECT_EQ(trace.front(), FRESH_STORE);
    EXPECT_TRUE(
        PrivateMounts::ContainsInOrder(trace,
                                       {
                                           "Channel 12 version 0 / 0",
                                           "Channel 212 version 0 / 0",
                                           "Module's 'tavrin-sensor' CanUnloadNow() has returned FALSE.",
                                       }))
        << ::testing::PrintToString(trace);
}

// AgentStart makes the process's one component manager, error manager and hardware information
// manager: another is refused while the agent runs, and the stop releases them with nothing left
// alive.
TEST_F(AgentInitTest, StartMakesTheComponentManagerAndStopReleasesIt)
{
    EXPECT_EXIT(
        {
            PrepareStart();
            int32_t live = GetLiveObjectCount();
            if (QV_FAILED(AgentStart())) {
                _exit(1);
            }
            IComponentManager *other = nullptr;
            ComponentToken token = nullptr;
            if (CreateComponentManager(&other, &token) != STATUS_ADDRESS_ALREADY_EXISTS) {
                _exit(2);
            }
            HardwareInfoManager *hardware = nullptr;
            IObject *made = nullptr;
            if (CreateHardwareInfoManager(&hardware) != STATUS_UNSUCCESSFUL ||
                QV_FAILED(HardwareInfoManagerFactory(nullptr, &made))) {
                _exit(5);
            }
            made->Release();
            IErrorManager *errors = nullptr;
            if (HostServices::GetErrorManager(IID_IErrorManager) == nullptr ||
                CreateErrorManager(&errors) != STATUS_UNSUCCESSFUL) {
                _exit(6);
            }
            AgentStop();
            if (GetLiveObjectCount() != live ||
                HardwareInfoManagerFactory(nullptr, &made) != STATUS_UNSUCCESSFUL ||
                HostServices::GetErrorManager(IID_IErrorManager) != nullptr) {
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

// The exit handler stops the agent and closes the settings store. The storage manager goes with
// its last storage object, which the stop releases: whether the handler also shuts it down (the
// current release) or not (the earlier one), nothing of it is left.
TEST_F(AgentInitTest, ShutdownStopsTheAgentAndLeavesNoStorageBehind)
{
    EXPECT_EXIT(
        {
            PrepareStart();
            if (QV_FAILED(AgentStart())) {
                _exit(1);
            }
            if (!IsStorageManagerSetUp()) {
                _exit(2);
            }
            ShutdownAgent();
            // The stop released the component manager: a new one can be made.
            IComponentManager *other = nullptr;
            ComponentToken token = nullptr;
            if (QV_FAILED(CreateComponentManager(&other, &token))) {
                _exit(3);
            }
            other->Release();
            _exit(IsStorageManagerSetUp() ? 4 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(AgentInitTest, StartFailsWhenTheRecordStoreCannotBeOpened)
{
    // A directory where Registry.bin belongs cannot be opened for reading and writing.
    ASSERT_EQ(mkdir("/opt/Veldmark/Registry.bin", 0755), 0);
    EXPECT_EXIT(
        {
            TraceEverything();
            _exit(AgentStart() == STATUS_UNSUCCESSFUL ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    std::vector<std::string> trace = Trace();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), "Failed to open storage: STATUS=0xC0000001");
}

} // namespace
