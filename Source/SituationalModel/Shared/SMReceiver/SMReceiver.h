// The model's receiver (class 0x3F3): events change records through it. The configuration routes
// an event to it with a route value that is the index of an event disposition of the model's
// committed configuration; the disposition lists which record of which collection the event
// creates, updates or deletes and how each attribute changes, and the rollup events built after.
#pragma once

#include <cstdint>

#include "ComponentModel.h"
#include "IEventBus.h"
#include "SituationalModel.h"
#include "UidState.h"

// An update disposition found no record: nothing was written.
inline constexpr STATUS STATUS_QV_SM_NO_RECORD = MakeStatus(0x600C0009);
// A value that a clear disposition meets has another length than its attribute.
inline constexpr STATUS STATUS_QV_SM_ATTRIBUTE_LENGTH = MakeStatus(0xE001001F);
// A decrement disposition meets no value.
inline constexpr STATUS STATUS_QV_SM_NO_ATTRIBUTE = MakeStatus(0xE0010004);

class SMReceiver : public Implements<IActor> {
public:
    // Finds the model instance of the owner's context (none: the receiver does nothing) and the Uid
    // service its rollups turn process ids into tree ids with.
    explicit SMReceiver(ComponentContext *owner);

    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;

protected:
    ~SMReceiver() override;

private:
    // Every record disposition in order; false when one ended the event (no rollup then).
    bool ApplyRecordDispositions(IEventBus *bus, IEvent *event, const SMState &state, uint32_t route);
    // The rollup events in order, or none when one cannot be built.
    void ThrowRollups(IEventBus *bus, IEvent *event, const SMEventDisposition &disposition);

    SituationalModel *m_Model;
    UidState *m_Uids;
};

// The class factory; 0xC000009A when the receiver cannot be allocated.
STATUS SMReceiverFactory(ComponentContext *owner, IObject **object);
