// The string substitution enhancer (class 0x080003FE): rewrites one text field of an event into
// another. Its content channel (format 12) delivers a list of substitutions, each a DFA with
// captures and one replacement text per capture; they apply in list order, each to the result of
// the ones before, every match replacing its captured spans. Before the first valid file the text
// is copied unchanged. Dispatch threads run it at once under the lock held shared; a new file is
// swapped in under the lock held exclusive, so a running substitution never sees a freed list.
#pragma once

#include <cstdint>

#include "ChannelFileHolder.h"
#include "ComponentContracts.h"
#include "ConfigBlockCheck.h"
#include "Dfa.h"
#include "IChannelNotification.h"
#include "IEvent.h"
#include "IEventBus.h"
#include "StringDfaUtils.h"
#include "UnalignedFields.h"

// The working text holds at most this many characters: the longest text an event record keeps
// (it stores texts terminated, in a counted string of at most 0xFFFE bytes).
inline constexpr uint32_t SUBSTITUTION_MAX_CHARACTERS = 0x7FFE;

#pragma pack(push, 1)
struct StringSubstitutionConfig {
    Le32 Version; // 1
    Le16 InputFieldId;
    Le16 OutputFieldId;
    Le32 ChannelId;
};
#pragma pack(pop)
static_assert(sizeof(StringSubstitutionConfig) == 12);

// The checks of a block, each logged: size, version 1, then the input and the output field
// (non-zero, described, a text).
STATUS CheckStringSubstitutionBlock(const void *config, size_t size,
                                    const BlockCheckEnvironment &environment);

// Replaces the code units [start, end) of the text by the replacement; 0xC0000001 ("Replacement
// string is longer than MaximumLength") when the result would not fit, the text unchanged.
STATUS SubstituteCapture(UNICODE_STRING *text, LONG start, LONG end,
                         const SubstitutionReplacement &replacement);
// Replaces each set capture by its replacement, from the last in the text to the first, so the
// positions of the others stay valid. 0xC0000001 ("Capture is out of bounds. Start,End: %d,%d.")
// for a capture with only one end set, reversed, past the text or overlapping the next one; the
// captures after it in the text are replaced by then.
STATUS SubstituteCaptures(UNICODE_STRING *text, const DfaCapture *captures,
                          const SubstitutionReplacement *replacements, uint32_t count);

class StringSubstitutionEnhancer : public Implements<IActor, IConfigurable2, IChannelFileConsumer> {
public:
    explicit StringSubstitutionEnhancer(ComponentContext *owner);

    // Gets the channel registry in the owner's context.
    STATUS Initialize();

    STATUS QueryInterface(uint32_t interfaceId, void **object) override;
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;
    // Checks the block, keeps it and registers for its channel.
    STATUS PrepareSetConfiguration(const void *config, size_t size, ComponentContext *context,
                                   IEventBus *bus) override;
    STATUS SetConfiguration(const void *config, size_t size, ComponentContext *context) override;
    STATUS AbortSetConfiguration() override;

    // A valid file of the channel replaces the list in force; any other leaves it.
    STATUS ProcessingChannelFile(IEventBus *bus, uint32_t channel, const void *data, size_t size) override;
    STATUS ChannelUpToDate(IEventBus *bus, uint32_t channel, uint32_t version) override;

protected:
    ~StringSubstitutionEnhancer() override = default;

private:
    // Applies the list in force to the text; false when a match failed (nothing is written then).
    bool Substitute(UNICODE_STRING *text);

    const StringSubstitutionConfig *m_Config = nullptr;
    bool m_LongInput = false;
    bool m_LongOutput = false;
    // The file in force: its root is the list.
    ChannelFileHolder m_Channel;
};
