// Mirroring between collections: a collection that names a mirror target has its records copied
// into that collection when the target is empty as a configuration is prepared.
#pragma once

#include "SMCache.h"
#include "SMHandleTable.h"
#include "SMTranslation.h"

// For each handle-table entry with a mirror target in the table; the last failure, each logged.
// The target's cached tags of each copied record go from the cache.
STATUS MirrorTables(const SMTranslation &translation, const SMHandleTable &handles, SMCache &cache);
