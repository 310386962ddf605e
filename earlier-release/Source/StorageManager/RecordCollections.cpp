// The sub-collections of a record: the collections its record definition names, kept under the
// record.
#include "StorageObjects.h"
#include "Trace.h"

namespace StorageManager {

// Scans the sub-collection definitions of this record's own definition; the loop ends at the first
// match, and a GUID that is not listed is refused before the provider is asked for anything.
STATUS Record::OpenCollection(const GUID *guid, ICollection **result)
{
    CollectionDefinition *definition = nullptr;
    for (uint32_t i = 0; i < m_Definition->SubCollectionCount && definition == nullptr; i++) {
        if (*m_Definition->SubCollections[i].Guid == *guid) {
            definition = &m_Definition->SubCollections[i];
        }
    }
    if (definition == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Unknown guid:%!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    // The record's own handle goes in as the parent, not the store's, which is what puts the
    // collection below this record.
    STATUS status =
        CreateAndInitializeCollection(m_Collection->OwningStore(), this, m_Handle, definition, result);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "CreateAndInitializeCollection failed:%!STATUS!", status);
    }
    return status;
}

} // namespace StorageManager
