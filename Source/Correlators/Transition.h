// Transitions: one instance advanced by one event column. The cell of the instance's state and
// the column gives the next state, which is set before any action runs, and the action list,
// run in order. Every action is guarded by its accumulator, compared unsigned with the action's
// minimum and maximum: outside them the action is skipped (an informational status) and the list
// goes on; a failing action stops the list, and the caller ends the instance. Called with the
// instance's bucket locked exclusively.
#pragma once

#include "CorrelationContext.h"
#include "Correlator.h"

namespace Transition {
// 0, or the first failing action's status.
STATUS Activate(CorrelationContext *context, Correlator *instance);
// 0, 0x600A000D / 0x600A000E when the guard skips the action, or a failure.
STATUS ProcessAction(CorrelationContext *context, const Action &action, Correlator *instance);
// Fills the data slot from the event's data fields of the index being processed, unless the slot
// is filled and the container does not replace data; a timer expiry captures nothing.
STATUS Capture(CorrelationContext *context, Correlator *instance, uint16_t slot);
} // namespace Transition
