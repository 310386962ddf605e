#include "entry.h"

#include <cstdlib>

#include "AgentFlags.h"
#include "AgentGlobals.h"
#include "AgentInit.h"
#include "AgentSteps.h"
#include "Lookaside.h"
#include "QvRwLock.h"
#include "Rtl.h"
#include "SimpleStore.h"
#include "Trace.h"

namespace {

// This platform keeps no per-thread throw contexts: nothing to set up.
STATUS InitializeQvContexts()
{
    return STATUS_SUCCESS;
}

// Every Linux system is supported; a non-zero answer would refuse the start.
int CheckOperatingSystem()
{
    return 0;
}

// Nothing runs after a successful start on this platform.
void AfterAgentStarted() {}

// Reads AFLAGS into the agent flag word. A value that is absent or not 4 bytes long counts as 0
// and is written back as the 4-byte value 0; a failed write is logged and start goes on.
void LoadAgentFlags()
{
    uint32_t flags = 0;
    uint32_t length = 0;
    STATUS status = ReadAgentFlagsSetting(&flags, &length);
    g_AgentFlags = flags;
    if (QV_SUCCESS(status) && length == sizeof(uint32_t)) {
        return;
    }
    static constexpr UNICODE_STRING kName = RtlConstantString(AGENT_FLAGS_SETTING);
    const uint8_t zero[sizeof(uint32_t)] = {};
    status = SetSimpleStoreValue(&kName, zero, sizeof(zero));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Could not set AgentFlags in simple store %!STATUS!", status);
    }
}

STATUS StartFailed(STATUS status)
{
    AgentSteps::OnAgentStartFailed();
    ShutdownAgent();
    return status;
}

} // namespace

void AgentExitHandler()
{
    ShutdownAgent();
    TerminateLookasideLists();
}

STATUS MainEntry(pid_t, void *)
{
    STATUS status = InitializeQvContexts();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Failed QV Contexts initialization: %!STATUS!", status);
        return StartFailed(status);
    }
    std::atexit(AgentExitHandler);

    status = InitializeSimpleStore();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Failed simple store initialization: %!STATUS!", status);
        return StartFailed(status);
    }
    LogLevelUpdate();

    g_MainThreadId = QvCurrentThreadId();
    LoadAgentFlags();

    int system = CheckOperatingSystem();
    if (system != 0) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Agent cannot load on an unsupported operating system: %i", system);
        return StartFailed(STATUS_UNSUPPORTED_REVISION);
    }

    status = AgentStart();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Failed Agent Start: %!STATUS!", status);
        return StartFailed(status);
    }
    AfterAgentStarted();
    AgentSteps::OnAgentStarted();
    return STATUS_SUCCESS;
}
