// Reading a record of the model into a descriptor of pool buffers sized to the stored values, and
// freeing such a descriptor. Every buffer of the descriptors the model and its receiver build comes
// from the pool under TAG_ATTRIBUTE_POOL_TAG, the tag a tag set uses for the buffers it puts in.
#pragma once

#include <cstdint>

#include "StorageManager.h"

// A descriptor for every attribute of the definition with the listed ones selected (all of them
// when count is the attribute count, none for 0), read from the record. An attribute the record
// lacks (STATUS_OBJECT_NAME_NOT_FOUND in its entry) is no failure. On failure nothing is left.
STATUS GetReadDescriptorForRecord(const RecordDefinition &definition, IRecord *record,
                                  RecordDescriptor **descriptor, const uint32_t *indexes, uint32_t count);

// A pool copy of the bytes for a descriptor entry; null when the pool has none.
void *AllocateAttributeBuffer(uint32_t length);
// Frees every entry's buffer, then the descriptor; null does nothing.
void FreeRecordDescriptorAndBuffers(RecordDescriptor *descriptor);
