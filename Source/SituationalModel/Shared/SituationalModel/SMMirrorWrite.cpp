#include "SMMirrorWrite.h"

#include "ISituationalModelQuery.h"

// Under the target partition's lock, so no reader caches the record's old tags meanwhile.
STATUS WriteCopy(ICollection *target, const GUID &targetGuid, RecordDescriptor *descriptor, SMCache &cache)
{
    const RecordDescriptorEntry &index = descriptor->Entries[0];
    RecordLocation location;
    target->LockPartitionExclusive(&index, &location);
    STATUS status = target->WriteRecord(descriptor, nullptr);
    SMCacheKey key;
    if (SMCache::MakeKey(targetGuid, TAGS_ATTRIBUTE_ID, index.Buffer, index.Length, &key)) {
        cache.Invalidate(key);
    }
    target->UnlockPartition(&location);
    return status;
}
