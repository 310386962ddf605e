// Locks by collection handle, which guard the records of the model's collections: the storage's
// collections have one lock each that a look-up keeps only while its enumeration lives, so a
// receiver holds its collection's handle lock exclusively from the look-up to the write, and a
// query holds it shared while it reads. One process-wide array of read-write locks serves every
// instance: handle n takes entry min(n, 20), so handles above 20 share the last lock, and
// SM_INVALID_HANDLE takes none. The exclusive holder is recorded in the lock.
#pragma once

#include <cstdint>

#include "QvRwLock.h"

inline constexpr uint32_t SM_HANDLE_LOCK_COUNT = 21;

void LockCollectionHandleExclusive(uint32_t handle);
void LockCollectionHandleShared(uint32_t handle);
// Releases either form; the writer recorded by the exclusive form is cleared.
void UnlockCollectionHandle(uint32_t handle);

// The lock of a handle (null for SM_INVALID_HANDLE), for tests that look at its writer.
QvRwLock *CollectionHandleLock(uint32_t handle);
