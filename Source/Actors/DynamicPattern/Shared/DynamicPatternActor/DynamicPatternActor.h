// The dynamic-pattern actor: the cloud's dynamic-pattern channel (21) carries tag records, each a
// pattern id and the tags that go with it. Every version of the channel that arrives is published
// again, one event per record in file order, on the bus of the actor's own configuration; the
// configuration routes the events to the components that keep the tags.
#pragma once

#include <cstdint>

#include "ComponentModel.h"
#include "ConfigValueList.h"
#include "IChannelNotification.h"
#include "IEventBus.h"
#include "UnalignedFields.h"

inline constexpr uint32_t DYNAMIC_PATTERN_CHANNEL = 21;
inline constexpr uint32_t EVENT_ID_DYNAMIC_PATTERN_TAGS = 0x3080023D;

enum DynamicPatternFieldId : uint32_t {
    DYNP_FIELD_MARKER = 497, // always 1
    DYNP_FIELD_PATTERN_ID = 74,
    DYNP_FIELD_TAGS = 337, // a tag collection
};

// The content after the fix-ups: the root {count, first record}, then consecutive records.
#pragma pack(push, 1)
struct DynamicPatternRecord {
    Le32 PatternId;
    uint8_t Unused[4];
    ConfigValueList Tags; // entries of type 3, 8 bytes each
};
struct DynamicPatternRoot {
    Le32 Count;
    ConfigPointer<DynamicPatternRecord> Records;
};
#pragma pack(pop)
static_assert(sizeof(DynamicPatternRecord) == 18 && sizeof(DynamicPatternRoot) == 12);

class DynamicPatternActor : public Implements<IActor, IChannelFileConsumer> {
public:
    explicit DynamicPatternActor(ComponentContext *owner) : ObjectBase(owner) {}

    // Registers for channel 21 with the channel processor, until the destructor.
    STATUS Initialize();
    // 1000, 1004 and 2202; any other id 0xC00000BB.
    STATUS QueryInterface(uint32_t interfaceId, void **object) override;
    // Nothing is routed to the actor: every event is accepted and left alone.
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;

    // Channel 21 on the actor's own bus only (each configuration's actor is told of every file):
    // a private copy is fixed up and checked, then each record becomes one event. The first
    // failure is logged and ends the walk; events already thrown stay.
    STATUS ProcessingChannelFile(IEventBus *bus, uint32_t channel, const void *data, size_t size) override;
    STATUS ChannelUpToDate(IEventBus *bus, uint32_t channel, uint32_t version) override;

protected:
    ~DynamicPatternActor() override;

private:
    IChannelNotificationReg *m_Registry = nullptr;
    ChannelRegistration *m_Registration = nullptr;
};

// The class table's factory: a new actor, registered; a failing Initialize releases it.
STATUS DynamicPatternActorFactory(ComponentContext *owner, IObject **object);
