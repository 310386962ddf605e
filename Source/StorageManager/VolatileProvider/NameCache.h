// The process-wide cache of attribute names: every value slot bearing the same name shares one
// counted entry, so each name is stored once however many records carry it.
#pragma once

#include <cstdint>

#include "RtlTypes.h"

struct NameEntry {
    UNICODE_STRING Name; // own terminated copy; the table's key
    int32_t References;
};

STATUS NameCacheInitialize();
void NameCacheDestroy();

// The entry of that name with one more reference, created when absent.
STATUS NameCacheAddEntry(PCUNICODE_STRING name, NameEntry **entry);
// Gives back one reference; the last one removes the entry.
void NameCacheReleaseEntry(NameEntry *entry);
// Number of distinct names held.
uint32_t NameCacheEntryCount();
