/*
 * Wraps the caller's key in a descriptor entry on the stack and searches the collection's index by
 * it.
 */
#include "SMRecordLookup.h"

STATUS FindRecordByKey(ICollection *collection, const void *key, uint32_t length, IRecord **record)
{
    const RecordDescriptorEntry index{const_cast<void *>(key), length, 0, STATUS_SUCCESS};
    return collection->FindRecordByIndex(&index, record);
}
