// The Registry provider: a small tree of stores, collections, records and attributes kept in
// memory and persisted whole in the file Registry.bin of the install directory. It offers the
// provider table; the channel store calls it directly. Handles are the tree's nodes themselves:
// closing one writes the file and frees nothing, deleting one frees it with everything beneath.
//
// The file is a depth-first sequence of tagged nodes (little-endian, no header): 1 store {GUID},
// 2 collection {GUID}, 3 record {u16 name bytes, UTF-16 name}, 4 attribute {u16 name bytes,
// UTF-16 name, u32 data length, data}. Volatile collections and records, with all beneath them,
// are never written. A flush writes a new file beside the old one and renames it into place, so
// the file on disk is always a whole tree, the old or the new; the new one keeps the old one's
// owner and mode. Names are UTF-16: an odd byte length is refused. Closing the registry ends the
// enumerations still open on it; they are closed as usual afterwards.
#pragma once

#include "StmCallbacks.h"

// The provider table (RegistryTable.cpp). Records are created and enumerated on the collection
// handle itself; enumerations start with EnumerateNext.
const STM_CALLBACKS *GetRegistryProvider();

// Loads the file (created empty when absent) as the process's registry. STATUS_FAIL_CHECK when a
// registry is loaded already. Damage in the file ends the load at the damaged node; what came
// before it is kept.
STATUS OpenRegistryStore(PCUNICODE_STRING path);
// The same for Registry.bin in the install directory.
STATUS OpenDefaultRegistryStore();
// Writes the file, waits for operations in progress and frees the tree.
void CloseRegistryStore();
