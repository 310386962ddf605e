// What guards one record of a model collection while the benchmark reads it, as it guards it for
// the model's queries: the collection handle's lock, held shared.
#pragma once

#include "SMCollectionLocks.h"
#include "StorageManager.h"

class RecordGuard {
public:
    RecordGuard(ICollection *, uint32_t handle, const RecordDescriptorEntry &) : m_Handle(handle)
    {
        LockCollectionHandleShared(m_Handle);
    }
    ~RecordGuard() { UnlockCollectionHandle(m_Handle); }
    RecordGuard(const RecordGuard &) = delete;
    RecordGuard &operator=(const RecordGuard &) = delete;

private:
    uint32_t m_Handle;
};
