// Records, values and enumerations of the volatile provider: records are subkeys of their
// collection's key, attributes the values of a record's key.
#include "KeyTree.h"
#include "Trace.h"
#include "VolatileNodes.h"
#include "VolatileOperations.h"

namespace {

// The cast checks nothing: an enumeration's handle passed here would be read as a key.
VolatileKey *AsKey(STM_HANDLE handle)
{
    return static_cast<VolatileKey *>(handle);
}

KeyEnumeration *AsEnumeration(STM_HANDLE handle)
{
    return static_cast<KeyEnumeration *>(handle);
}

} // namespace

STATUS VolatileCloseKey(STM_HANDLE key)
{
    // KeyClose logs its own refusal (a root key is no collection or record).
    return KeyClose(AsKey(key));
}

STATUS VolatileCreateRecord(STM_HANDLE collection, PCUNICODE_STRING name, uint8_t isVolatile,
                            STM_HANDLE *record, uint8_t *created)
{
    // The status gives the position of isVolatile in this call, the third parameter.
    // VolatileCreateCollection has it second and so passes STATUS_INVALID_PARAMETER_2.
    STATUS status = RefuseNonVolatile(isVolatile, STATUS_INVALID_PARAMETER_3);
    if (QV_FAILED(status)) {
        return status;
    }
    VolatileKey *key = nullptr;
    // A name already present opens that record and sets created to 0, so success alone does not
    // mean a new record.
    status = KeyCreate(AsKey(collection), name, &key, created);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "KeyCreate failed:%!STATUS!", status);
        return status;
    }
    *record = key;
    return STATUS_SUCCESS;
}

STATUS VolatileOpenRecord(STM_HANDLE collection, PCUNICODE_STRING name, STM_HANDLE *record)
{
    VolatileKey *key = nullptr;
    STATUS status = KeyOpen(AsKey(collection), name, &key);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "KeyCreate failed:%!STATUS!", status);
        return status;
    }
    *record = key;
    return STATUS_SUCCESS;
}

// Serves collections and records alike. A store's root is refused with STATUS_ACCESS_DENIED.
STATUS VolatileDelete(STM_HANDLE key)
{
    STATUS status = KeyDelete(AsKey(key));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "KeyDelete failed:%!STATUS!", status);
    }
    return status;
}

STATUS VolatileWriteAttribute(STM_HANDLE record, PCUNICODE_STRING name, const RecordDescriptorEntry *entry)
{
    return KeySetValue(AsKey(record), name, entry->Buffer, entry->Length);
}

// A buffer that is too small gives STATUS_BUFFER_TOO_SMALL with the needed size in the entry's
// ValueLength, so a caller can retry with a larger one.
STATUS VolatileReadAttribute(STM_HANDLE record, PCUNICODE_STRING name, RecordDescriptorEntry *entry)
{
    return KeyQueryValue(AsKey(record), name, entry);
}

STATUS VolatileDeleteAttribute(STM_HANDLE record, PCUNICODE_STRING name)
{
    STATUS status = KeyDeleteValue(AsKey(record), name);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "KeyDeleteValue failed:%!STATUS!", status);
    }
    return status;
}

STATUS VolatileOpenEnumeration(STM_HANDLE collection, PCUNICODE_STRING index, uint8_t unique,
                               STM_HANDLE *enumeration)
{
    KeyEnumeration *opened = nullptr;
    STATUS status = KeyOpenEnumeration(AsKey(collection), index, unique, &opened);
    if (QV_SUCCESS(status)) {
        *enumeration = opened;
    }
    return status;
}

STATUS VolatileCloseEnumeration(STM_HANDLE enumeration)
{
    return KeyCloseEnumeration(AsEnumeration(enumeration));
}

// The record whose name is the enumeration's index value.
STATUS VolatileFindByIndex(STM_HANDLE handle, STM_HANDLE *record)
{
    KeyEnumeration *enumeration = AsEnumeration(handle);
    // A null buffer marks an enumeration opened without an index. Without this test the lookup
    // below would go on with an empty name.
    if (enumeration->Index.Buffer == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Enumeration without an index:%!STATUS!",
                 STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    VolatileKey *key = nullptr;
    // Looks the name up directly and leaves the cursor alone, so it does not disturb
    // VolatileEnumerateNext. Each call opens the record once more, and each of these opens needs a
    // close.
    STATUS status = KeyOpen(enumeration->Key, &enumeration->Index, &key);
    if (QV_FAILED(status)) {
        // An index value that names no record is an ordinary answer to a lookup and is not logged.
        // A deleted record that is still open gives STATUS_KEY_DELETED, which is.
        if (status != STATUS_NOT_FOUND) {
            QV_TRACE(TRACE_ERROR, FAC_STORAGE, "KeyOpen failed:%!STATUS!", status);
        }
        return status;
    }
    *record = key;
    return STATUS_SUCCESS;
}

// Records are found by index only through a unique index, whose value names the record.
STATUS VolatileFindFirstByIndex(STM_HANDLE, STM_HANDLE *)
{
    return STATUS_NOT_IMPLEMENTED;
}

// Hands out an open of the caller's own, separate from the one the enumeration keeps on its
// cursor. At the end, STATUS_NOT_FOUND comes back and the output is left as it was.
STATUS VolatileEnumerateNext(STM_HANDLE enumeration, STM_HANDLE *record)
{
    VolatileKey *key = nullptr;
    STATUS status = KeyEnumerateNext(AsEnumeration(enumeration), &key);
    if (QV_SUCCESS(status)) {
        *record = key;
    }
    return status;
}
