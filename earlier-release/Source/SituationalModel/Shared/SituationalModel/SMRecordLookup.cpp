#include "SMRecordLookup.h"

#include "Trace.h"

// The collections look records up only through an enumeration: a temporary one, released after
// the look-up (it holds the collection's lock while it lives).
STATUS FindRecordByKey(ICollection *collection, const void *key, uint32_t length, IRecord **record)
{
    *record = nullptr;
    IEnumeration *enumeration = nullptr;
    STATUS status = collection->EnumerationOpen(&enumeration);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "EnumerationOpen failed with status %08x",
                 unsigned(status));
        return status;
    }
    // The key is the index entry as it stands: its length is also the buffer's capacity.
    const RecordDescriptorEntry index{const_cast<void *>(key), length, length, STATUS_SUCCESS};
    status = enumeration->FindByIndex(&index, record);
    enumeration->Release();
    return status;
}
