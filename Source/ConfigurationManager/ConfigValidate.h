// Validation and pointer fix-up of a configuration blob, done once before anything reads it.
//
// Besides the header and the slot chain, the blob's structure is checked against its own size:
// every list a record points to must lie inside the blob and be reached through a slot of the
// chain, every index must name an element of its list, and every name must end with its zero.
// A blob that passes can be read through the accessors of ConfigBlob.h without leaving it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Pool.h"
#include "Status.h"

// Tag of configuration blobs that ReadEmbeddedConfig hands out; owners free them with it.
inline constexpr uint32_t CONFIG_BLOB_POOL_TAG = PoolTag("CfgB");
// Index of the embedded configuration.
inline constexpr uint32_t CONFIG_ZERO_INDEX = 1;

// Checks the blob and turns its slots into absolute pointers in place. 0, or
// STATUS_UNSUCCESSFUL after one log line naming the fault (STATUS_INSUFFICIENT_RESOURCES when the
// check's scratch memory cannot be had). A failed blob must not be used.
STATUS ValidateAndFixUpConfig(void *blob, size_t size);
