// Writing one record copied by a mirror into its target collection.
#pragma once

#include "SMCache.h"
#include "StorageManager.h"

// Writes the copy; the target's cached tags of that index go with it.
STATUS WriteCopy(ICollection *target, const GUID &targetGuid, RecordDescriptor *descriptor, SMCache &cache);
