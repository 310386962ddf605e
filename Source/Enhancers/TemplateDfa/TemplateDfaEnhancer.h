// The template DFA enhancer (class 0x080003EF): joins up to twelve fields of an event (texts, and
// unsigned integers as decimal text) into one string list, matches it against the DFA its content
// channel delivers (a string DFA set, versions 5, 4 and 3 in that order of preference) and writes
// the 64-bit match value in three parts: bits 0-31, 32-39 and 40-63. Until the first valid file,
// and without a match, the three parts are 0. Dispatch threads match under the lock held shared;
// a new file is swapped in under the lock held exclusive.
#pragma once

#include <atomic>
#include <cstdint>

#include "ChannelFileHolder.h"
#include "ComponentContracts.h"
#include "ConfigBlockCheck.h"
#include "IChannelNotification.h"
#include "IEventBus.h"
#include "UnalignedFields.h"

inline constexpr uint32_t TEMPLATE_DFA_MAX_INPUTS = 12;

#pragma pack(push, 1)
struct TemplateDfaConfig {
    Le32 Version; // 1
    Le16 InputFieldCount;
    ConfigPointer<Le16> InputFieldIds;
    Le16 ValueFieldId; // bits 0-31, as a u32 (0: not written)
    Le16 ByteFieldId;  // bits 32-39, as a u16
    Le16 HighFieldId;  // bits 40-63, as a u32
    Le32 ChannelId;
};
#pragma pack(pop)
static_assert(sizeof(TemplateDfaConfig) == 24);

// The checks of a block, each logged: size, version 1, the input count (1 to 12), the id array
// inside the configuration, each input (non-zero, described, a text or an unsigned integer), and
// each output that is set (described, a number no wider than the part written to it).
STATUS CheckTemplateDfaBlock(const void *config, size_t size, const BlockCheckEnvironment &environment);

class TemplateDfaEnhancer : public Implements<IActor, IConfigurable2, IChannelFileConsumer> {
public:
    explicit TemplateDfaEnhancer(ComponentContext *owner);

    STATUS QueryInterface(uint32_t interfaceId, void **object) override;
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;
    // Checks the block, keeps it and registers for its channel.
    STATUS PrepareSetConfiguration(const void *config, size_t size, ComponentContext *context,
                                   IEventBus *bus) override;
    STATUS SetConfiguration(const void *config, size_t size, ComponentContext *context) override;
    // Unregisters.
    STATUS AbortSetConfiguration() override;

    // A file with a valid DFA replaces the one in force; any other leaves it.
    STATUS ProcessingChannelFile(IEventBus *bus, uint32_t channel, const void *data, size_t size) override;
    STATUS ChannelUpToDate(IEventBus *bus, uint32_t channel, uint32_t version) override;

protected:
    ~TemplateDfaEnhancer() override;

private:
    // Drops the registration and the registry.
    void Unregister();
    // The match value of the event's inputs (0 without a match or a DFA); false when it failed.
    bool Match(IEventBus *bus, IEvent *event, uint64_t *value);

    const TemplateDfaConfig *m_Config = nullptr;
    std::atomic<bool> m_Initialized = false;
    // The file in force: its root is the DFA.
    ChannelFileHolder m_Channel;
};
