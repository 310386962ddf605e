// The effect of one record disposition on one record: delete it, or build the record's new values
// from its current ones and the event through the field dispositions, and write it (part of the
// receiver; called with the record's key guarded exclusively).
#pragma once

#include <cstdint>
#include <span>

#include "IEvent.h"
#include "IEventBus.h"
#include "SMConfigFormat.h"
#include "SMState.h"
#include "StorageManager.h"

struct DispositionTarget {
    IEventBus *Bus;
    IEvent *Event;
    ComponentContext *Owner; // tag sets are made under it
    ICollection *Collection;
    GUID CollectionGuid;
    IRecord *Record; // null when no record has the key
    const void *Key;
    uint32_t KeyLength;
};

// layout: where the disposition's attributes sit (SMState::Layout).
STATUS ApplyRecordDisposition(const DispositionTarget &target, uint16_t type, const SMRecordLayout &layout,
                              std::span<const SMFieldDisposition> fields);

// ApplyRecordDisposition with its failure logged; the target's record is released after.
void ApplyAndReleaseRecord(DispositionTarget &target, uint16_t type, const SMRecordLayout &layout,
                           std::span<const SMFieldDisposition> fields);
