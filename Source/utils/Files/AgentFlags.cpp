#include "AgentFlags.h"

#include "Rtl.h"
#include "SimpleStore.h"

std::atomic<uint32_t> g_AgentFlags{0};

namespace {

constexpr uint32_t USED_FLAG_BITS = 0xFFFF;

} // namespace

STATUS GetAgentFlags(uint32_t *flags)
{
    static constexpr UNICODE_STRING kName = RtlConstantString(u"AFLAGS");
    uint8_t bytes[sizeof(uint32_t)] = {};
    uint32_t length = sizeof(bytes);
    STATUS status = GetSimpleStoreValue(&kName, bytes, &length);
    uint32_t word = 0;
    if (QV_SUCCESS(status) && length == sizeof(bytes)) {
        word = (uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                uint32_t(bytes[3]) << 24) &
               USED_FLAG_BITS;
    }
    g_AgentFlags.store(word);
    *flags = word;
    return status;
}
