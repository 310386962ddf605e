/*
 * Reads the agent's flag word from the settings store as four little-endian bytes masked to the
 * low 16 bits; GetAgentFlags also publishes the result process-wide.
 */
#include "AgentFlags.h"

#include "Rtl.h"
#include "SimpleStore.h"

std::atomic<uint32_t> g_AgentFlags{0};

namespace {

constexpr uint32_t USED_FLAG_BITS = 0xFFFF;

} // namespace

STATUS ReadAgentFlagsSetting(uint32_t *flags, uint32_t *length)
{
    static constexpr UNICODE_STRING kName = RtlConstantString(AGENT_FLAGS_SETTING);
    uint8_t bytes[sizeof(uint32_t)] = {};
    *length = sizeof(bytes);
    STATUS status = GetSimpleStoreValue(&kName, bytes, length);
    uint32_t word = 0;
    if (QV_SUCCESS(status) && *length == sizeof(bytes)) {
        word = (uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                uint32_t(bytes[3]) << 24) &
               USED_FLAG_BITS;
    }
    *flags = word;
    return status;
}

STATUS GetAgentFlags(uint32_t *flags)
{
    uint32_t length = 0;
    STATUS status = ReadAgentFlagsSetting(flags, &length);
    // This runs after a failed read too, when *flags is 0, so a failure clears the flags published
    // before.
    g_AgentFlags.store(*flags);
    return status;
}
