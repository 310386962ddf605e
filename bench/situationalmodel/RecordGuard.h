// What guards one record of a model collection while the benchmark reads it, as it guards it for
// the model's receiver: the lock of the record's partition.
#pragma once

#include "StorageManager.h"

class RecordGuard {
public:
    RecordGuard(ICollection *collection, uint32_t, const RecordDescriptorEntry &index)
        : m_Collection(collection)
    {
        m_Collection->LockPartitionShared(&index, &m_Location);
    }
    ~RecordGuard() { m_Collection->UnlockPartition(&m_Location); }
    RecordGuard(const RecordGuard &) = delete;
    RecordGuard &operator=(const RecordGuard &) = delete;

private:
    ICollection *m_Collection;
    RecordLocation m_Location;
};
