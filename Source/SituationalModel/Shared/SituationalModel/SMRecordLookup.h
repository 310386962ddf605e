// Finding a record of a collection by its index value, for the model's receiver and queries.
#pragma once

#include <cstdint>

#include "StorageManager.h"

// The record whose index value is the key, with a reference for the caller; STATUS_NOT_FOUND, not
// logged, when there is none. Callers hold what guards the collection's records meanwhile.
STATUS FindRecordByKey(ICollection *collection, const void *key, uint32_t length, IRecord **record);
