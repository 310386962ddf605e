// The instance side of a container. An event's key and the keys its index's lookup chain derives
// from it are gathered into a lock array: the bucket of the event's own key is locked exclusively
// (its instance may be created or changed), the others shared (a related instance is only read).
// The lock state remembers the last lookup's table, hash and insertion point, so a new instance
// goes where the lookup found no instance.
//
// An instance lives in its table while its state is not 0 and is freed by the thread that ends it
// once that thread holds no bucket lock; one still marked new is freed by its creator, which alone
// settles its wildcard enlisting.
#pragma once

#include "CorrelationContext.h"
#include "Correlator.h"
#include "TupleTable.h"

// 1 plus the links of the index's lookup chain; 0xC0000095 beyond 65534 links.
STATUS GetLockArrayCount(const ContainerSpecification &specification, uint16_t index, uint32_t *count);
// Locks the event's key and its chain's keys; on failure nothing stays locked or allocated.
STATUS LockInstanceState(CorrelationContext *context, const QvTuple *key);
// The instance of the key in its table, or 0xC0000225 (the insertion point is remembered).
STATUS LookupCorrelatorByIndex(CorrelationContext *context, const QvTuple *key, Correlator **instance);
// The first instance found along the lookup chain, or 0xC0000225.
STATUS LookupCorrelatorByConfig(CorrelationContext *context, const QvTuple *key, Correlator **instance);
// A new instance of the key at the insertion point the lookup remembered (counted against the caps).
STATUS CreateAndEnlistCorrelator(CorrelationContext *context, const QvTuple *key, Correlator **instance);
// Takes an ended instance (state 0, its bucket locked exclusively) out of its table and, unless it
// is still new, queues it for freeing.
void RemoveEndedInstance(CorrelationContext *context, Correlator *instance);
// An instance reached through a wildcard: one transition under its own table and bucket. An
// instance already ended is left to the thread that ended it.
STATUS ProcessCorrelator(CorrelationContext *context, Correlator *instance);
// Settles a new instance once its enlisting is done: 0xE005001D (and queued for freeing) when
// another thread ended it meanwhile.
STATUS ValidateCorrelatorState(CorrelationContext *context, Correlator *instance);

// Frees an instance out of every table and list: its wildcard references, its pending timers
// (timer may be null once stopped), its data and itself.
void FreeInstance(Container *container, Timer *timer, CorrelatorLimits *limits, Correlator *instance);
// Frees the instances the context queued; no bucket lock may be held.
void FreeQueuedInstances(CorrelationContext *context);
// Container teardown: frees every instance of the table, then the table.
void DestroyInstanceTable(TupleTable *table, Container *container, Timer *timer, CorrelatorLimits *limits);
