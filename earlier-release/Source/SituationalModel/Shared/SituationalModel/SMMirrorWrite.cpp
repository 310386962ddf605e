#include "SMMirrorWrite.h"

#include "ISituationalModelQuery.h"

// The collection orders the write itself; the cached tags of the index go after it.
STATUS WriteCopy(ICollection *target, const GUID &targetGuid, RecordDescriptor *descriptor, SMCache &cache)
{
    const RecordDescriptorEntry &index = descriptor->Entries[0];
    STATUS status = target->WriteRecord(descriptor, nullptr);
    SMCacheKey key;
    if (SMCache::MakeKey(targetGuid, TAGS_ATTRIBUTE_ID, index.Buffer, index.Length, &key)) {
        cache.Invalidate(key);
    }
    return status;
}
