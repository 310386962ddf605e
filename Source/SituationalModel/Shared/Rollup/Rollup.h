// Rollups: a rollup builds a new event out of the event the model's receiver processes and out of
// records of the model: identifiers are copied or turned into tree ids, record attributes found by
// the model's rollup query are copied in, and constants are added. The specification lists
// (field, attribute, parameter) are shared with the model enhancer, which adds to the processed
// event itself; the helpers below are what both do alike.
#pragma once

#include <cstdint>
#include <span>

#include "IEvent.h"
#include "IEventBus.h"
#include "ISituationalModelQuery.h"
#include "SMConfigFormat.h"
#include "SituationalModel.h"
#include "UidState.h"

// What a rollup is built from: objects are made under the owner, field types come from the bus
// the processed event travels on.
struct RollupContext {
    ComponentContext *Owner;
    IEventBus *Bus;
    SituationalModel *Model;
    UidState *Uids; // may be null: tree ids cannot be had then
    IEvent *Event;
};

// The new event of the specification, completed, with one reference for the caller; a failing
// step fails the rollup (its log line names the step).
STATUS ProcessRollup(const RollupContext &context, const SMRollupSpecification &specification,
                     IEvent **event);

// A shared collection of the configured values, each zero-extended to an 8-byte tag ("Unexpected
// tag length :%u" and 0xE0000003 for a longer one); the caller releases it.
STATUS TranslateToCollection(ComponentContext *owner, std::span<const SMLiteral> values,
                             ITagCollection **collection);

// Whether a result-set cell may be copied into the field: a tags cell only into a tag-collection
// field and back. A cell that does not fit is logged and left out.
bool CellFitsField(IEventBus *bus, uint16_t fieldId, const ResultSetCell &cell);

// Whether a value of the source field can be read as a value of the target field: the same kind
// of value, a scalar no smaller. A copy that does not fit is logged and left out.
bool FieldCopyFits(IEventBus *bus, uint16_t sourceId, uint16_t targetId);

// Runs the model's rollup query of an attribute specification over the context's event into a new
// result set made under the owner (the caller releases it).
STATUS RunAttributeQuery(const RollupContext &context, const SMAttributeSpecification &specification,
                         IResultSet **result);
