// A record's named values: a list of blocks of eight slots. Callers hold the storage manager's
// partition lock of the record (exclusive for changes).
#pragma once

#include <cstdint>

#include "ListEntry.h"
#include "RtlTypes.h"
#include "StorageDefinitions.h"

// Writes or replaces the value of that name. On failure the value list is as it was.
STATUS WriteValue(LIST_ENTRY *values, PCUNICODE_STRING name, const void *data, uint32_t length);
// STATUS_OBJECT_NAME_NOT_FOUND when absent. The stored length goes to entry->ValueLength;
// STATUS_BUFFER_TOO_SMALL, without copying, when entry->Length is below it.
STATUS ReadValue(LIST_ENTRY *values, PCUNICODE_STRING name, RecordDescriptorEntry *entry);
// Removes the value of that name if there is one; a block left empty is freed.
void DeleteValue(LIST_ENTRY *values, PCUNICODE_STRING name);
// Frees every value and block.
void FreeValues(LIST_ENTRY *values);
