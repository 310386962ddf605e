// Writes to the `rules` file: any bytes, of any length, as the agent (or anyone with the file
// open) could write them. An accepted write must read back the same count, and the indexed
// match over the installed rules must give the answer of a plain walk of them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rule_builders.h"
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

    // Each installed rule's own fields, read as a packet with every choice of unread fields,
    // meet the lists it joined.
    std::vector<NfreIpRule> rules(count);
    if (count != 0) {
        std::memcpy(rules.data(), data + NFRE_RULES_HEADER_SIZE, size_t(count) * NFRE_RULE_SIZE);
    }
    for (uint32_t i = 0; i < count && i < 16; i++) {
        for (unsigned int unread = 0; unread <= (NFRE_UNREAD_PROTOCOL | NFRE_UNREAD_PORTS); unread++) {
            if (RuleEngine_MatchRules(&rules[i], unread) !=
                nfre_test::ReferenceMatch(rules, rules[i], unread)) {
                std::abort();
            }
        }
    }
    return 0;
}
