// The wildcard side of a container: a new instance enlists under the partial keys its index
// specification derives from its key, and an event routed with a wildcard index reaches every
// instance enlisted under the event's key, most recently enlisted first. Buckets are locked
// exclusively while references are added or removed and shared while an event is delivered; an
// instance's own table and bucket are taken inside the wildcard bucket.
#pragma once

#include "CorrelationContext.h"
#include "Correlator.h"
#include "TupleTable.h"

// Run once by the thread that created the instance; on failure no reference and no empty entry
// is left behind.
STATUS EnlistCorrelator(CorrelationContext *context, Correlator *instance);
// Delivers the event to the instances enlisted under its key in the index's wildcard table; the
// status of the last one (0 when there are none).
STATUS ProcessIndex(CorrelationContext *context, const QvTuple *key);
// Takes the instance out of every wildcard entry it is enlisted in, freeing entries left empty.
// No bucket lock may be held.
void RemoveWildCardReferences(TupleTable *tables, Correlator *instance);
