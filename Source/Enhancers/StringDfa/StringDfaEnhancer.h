// The string DFA enhancer (class 0x080003E9, listed twice in the class table): joins up to eight
// fields of an event (texts, and 32-bit integers as decimal text) into one string list, matches it
// against the DFA its configuration block carries, and writes the match value (0 without a match)
// and up to five captured substrings into other fields. The captures point into the event's own
// input texts. It keeps only its block, which lives as long as its bus, so dispatch threads may
// run it at once without a lock.
#pragma once

#include <cstdint>

#include "ComponentContracts.h"
#include "ConfigBlockCheck.h"
#include "Dfa.h"
#include "IEvent.h"
#include "IEventBus.h"
#include "UnalignedFields.h"

inline constexpr uint32_t STRING_DFA_MAX_INPUTS = 8;
inline constexpr uint32_t STRING_DFA_MAX_OUTPUTS = 6;

#pragma pack(push, 1)
struct StringDfaConfig {
    Le32 Version; // 4
    uint8_t InputFieldCount;
    ConfigPointer<Le16> InputFieldIds;
    uint8_t OutputFieldCount;
    // Element 0 receives the match value (0: not written); element k + 1 receives capture k.
    ConfigPointer<Le16> OutputFieldIds;
    Le32 DfaSize;
    ConfigPointer<DfaHeader> Dfa;
};
#pragma pack(pop)
static_assert(sizeof(StringDfaConfig) == 34);

// The checks of a block, in order, each logged: size and version, DfaSize, the field counts, each
// input field (described, a 32-bit integer or a text), each capture field (described, a text), a
// place for the match value when there are no captures, the id arrays and the DFA inside the
// configuration, the value field (described and a number), and the DFA itself with exactly one
// capture per capture field.
STATUS CheckStringDfaBlock(const void *config, size_t size, const BlockCheckEnvironment &environment);

class StringDfaEnhancer : public Implements<IActor, IConfigurable2> {
public:
    explicit StringDfaEnhancer(ComponentContext *owner) : ObjectBase(owner) {}

    STATUS QueryInterface(uint32_t interfaceId, void **object) override;
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;
    // Checks the block and keeps it at once; a refused block leaves no configuration in force.
    STATUS PrepareSetConfiguration(const void *config, size_t size, ComponentContext *context,
                                   IEventBus *bus) override;
    STATUS SetConfiguration(const void *config, size_t size, ComponentContext *context) override;
    STATUS AbortSetConfiguration() override;

protected:
    ~StringDfaEnhancer() override = default;

private:
    // Writes capture field k; false with the failure logged.
    bool WriteCapture(IEnhanceEvent *enhance, IEventBus *bus, uint32_t k, bool matched,
                      const DfaCapture &capture, const DfaLargeString *const *inputs);

    const StringDfaConfig *m_Config = nullptr;
    // Per capture field: the field holds a long string (0xC02A) rather than a counted one.
    bool m_LongOutput[STRING_DFA_MAX_OUTPUTS] = {};
};
