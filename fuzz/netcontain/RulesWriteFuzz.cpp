// Writes to the `rules` file: any bytes, of any length, as the agent (or anyone with the file
// open) could write them. An accepted write must read back the same count, and matching over
// the installed rules must stay within them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rule_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const int s_Initialized = RuleEngine_Initialize();
    (void)s_Initialized;

    ssize_t written = RuleEngine_WriteRules(data, size);
    if (written < 0) {
        return 0;
    }
    if (size_t(written) != size) {
        std::abort();
    }
    std::vector<uint8_t> readBack(size + NFRE_RULES_HEADER_SIZE);
    ssize_t read = RuleEngine_ReadRules(readBack.data(), readBack.size());
    uint32_t count;
    std::memcpy(&count, data + 4, sizeof(count));
    if (read < ssize_t(NFRE_RULES_HEADER_SIZE) || (count != 0 && size_t(read) != size)) {
        std::abort();
    }

    // Each installed rule's own fields, read as a packet, walk the lists it joined.
    for (uint32_t i = 0; i < count && i < 16; i++) {
        NfreIpRule descriptor;
        std::memcpy(&descriptor, data + NFRE_RULES_HEADER_SIZE + size_t(i) * NFRE_RULE_SIZE,
                    sizeof(descriptor));
        RuleEngine_MatchRules(&descriptor);
    }
    return 0;
}
