/*
 * Holds process-wide agent state and refreshes the message-log flag from the settings store, where
 * a failed read replaces an earlier non-zero flag.
 */
#include "AgentGlobals.h"

#include "Rtl.h"
#include "SimpleStore.h"

std::atomic<pid_t> g_MainThreadId{0};
std::atomic<uint8_t> g_MessageLogEnabled{0};

void ReadMessageLogFlag()
{
    static constexpr UNICODE_STRING kName = RtlConstantString(u"MessageLog");
    uint8_t value = 0;
    uint32_t length = sizeof(value);
    if (QV_FAILED(GetSimpleStoreValue(&kName, &value, &length))) {
        value = 0;
    }
    g_MessageLogEnabled.store(value);
}
