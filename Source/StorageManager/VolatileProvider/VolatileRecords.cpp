// Records, values and enumerations of the volatile provider. A partition's mutex guards its record
// table, every record's references and deleted flag, and the cursors of enumerations over it, so
// a record is never taken out of the table while another thread looks it up or steps past it.
#include <cstring>

#include "Trace.h"
#include "ValueList.h"
#include "VolatileNodes.h"
#include "VolatileOperations.h"

namespace {

// A name this long or longer is refused, because the copy's MaximumLength, Length plus two bytes
// for the terminating zero, has to fit a USHORT: 0xFFFC gives 0xFFFE, while 0xFFFE would give
// 0x10000 and wrap to 0.
constexpr USHORT MAXIMUM_RECORD_NAME_BYTES = 0xFFFE;

VolatilePartition *AsPartition(STM_HANDLE handle)
{
    return AsNode<VolatilePartition>(handle, NODE_KIND_PARTITION);
}

VolatileRecord *AsRecord(STM_HANDLE handle)
{
    return AsNode<VolatileRecord>(handle, NODE_KIND_RECORD);
}

VolatileEnumeration *AsEnumeration(STM_HANDLE handle)
{
    return AsNode<VolatileEnumeration>(handle, NODE_KIND_ENUMERATION);
}

// Under the partition's mutex.
void FreeRecordNode(VolatilePartition *partition, VolatileRecord *record)
{
    FreeValues(&record->Values);
    record->Header.MarkFreed();
    // The name's address is saved because the table removal frees the node that holds it. The text
    // itself must outlive the removal, which compares names to find the element, so it is freed
    // last.
    WCHAR *name = record->Name.Buffer;
    RtlDeleteElementGenericTableAvl(&partition->Records, &record->Name);
    StmPoolFree(name, VOLATILE_NAME_TAG);
}

// Under the partition's mutex: one reference less; a deleted record goes with its last one.
void ReleaseRecordLocked(VolatilePartition *partition, VolatileRecord *record)
{
    if (--record->References == 0 && record->Header.IsDeleted()) {
        FreeRecordNode(partition, record);
    }
}

// Under the partition's mutex: a new record of that name in the table, with one reference.
STATUS PtnInitializeRecord(VolatilePartition *partition, VolatileRecord *record, PCUNICODE_STRING name)
{
    // The record is already in the table here, its Name still pointing at the caller's text. Only
    // the partition's mutex keeps other threads from seeing it half built, so it must be completed
    // or removed before returning.
    STATUS status = STATUS_SUCCESS;
    WCHAR *copy = nullptr;
    if (name->Length >= MAXIMUM_RECORD_NAME_BYTES) {
        status = STATUS_INTEGER_OVERFLOW;
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Record name is too large:%!STATUS!", status);
    } else {
        copy = static_cast<WCHAR *>(StmPoolAlloc(size_t(name->Length) + sizeof(WCHAR), VOLATILE_NAME_TAG));
        if (copy == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            QV_TRACE(TRACE_ERROR, FAC_STORAGE, "StmPoolAlloc failed:%!STATUS!", status);
        }
    }
    if (QV_FAILED(status)) {
        // The node was inserted under the caller's name, so that name finds it; without the
        // removal a record whose header was never started would stay in the table.
        RtlDeleteElementGenericTableAvl(&partition->Records, name);
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "PtnInitializeRecord failed:%!STATUS!", status);
        return status;
    }
    std::memcpy(copy, name->Buffer, name->Length);
    copy[name->Length / sizeof(WCHAR)] = 0;
    record->Name = {name->Length, USHORT(name->Length + sizeof(WCHAR)), copy};
    record->Header.Start(NODE_KIND_RECORD, partition->Header.IsVolatile());
    record->Partition = partition;
    record->References = 1;
    InitializeListHead(&record->Values);
    return STATUS_SUCCESS;
}

// One insertion serves as both lookup and creation: it returns the existing record with isNew
// false, or a new node. On failure neither output is written. The caller holds the partition's
// mutex.
STATUS PtnCreateRecord(VolatilePartition *partition, PCUNICODE_STRING name, STM_HANDLE *handle,
                       uint8_t *created)
{
    // A partition handle can still be in use after its collection is deleted, so new records are
    // refused here. The check runs under the mutex DeletePartitionRecords also takes: a record
    // created before the mark is still found and marked by that pass.
    if (partition->Collection->Header.IsDeleted()) {
        return STATUS_KEY_DELETED;
    }
    VolatileRecord key{};
    key.Name = *name;
    bool isNew = false;
    auto *record = static_cast<VolatileRecord *>(
        RtlInsertElementGenericTableAvl(&partition->Records, &key, sizeof(key), &isNew));
    if (record == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Allocation failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!isNew) {
        // A deleted record keeps its name until its last reference goes, so the name can be
        // neither reopened nor created anew before then.
        if (record->Header.IsDeleted()) {
            return STATUS_KEY_DELETED;
        }
        record->References++;
        *created = 0;
        *handle = record;
        return STATUS_SUCCESS;
    }
    STATUS status = PtnInitializeRecord(partition, record, name);
    if (QV_SUCCESS(status)) {
        *created = 1;
        *handle = record;
    }
    return status;
}

} // namespace

// Frees the records whatever their references, so it is for a collection no one uses any more; no
// mutex is taken. The true restarts the walk at the first element each time, as the previous one
// has just been removed.
void FreePartitionRecords(VolatilePartition *partition)
{
    while (void *element = RtlEnumerateGenericTableAvl(&partition->Records, true)) {
        FreeRecordNode(partition, static_cast<VolatileRecord *>(element));
    }
}

// Marks the partition's records deleted and frees those without references. The others, held by a
// handle or an enumeration's cursor, stay in the table until ReleaseRecordLocked drops their last
// reference.
void DeletePartitionRecords(VolatilePartition *partition)
{
    AcquireOwnedMutex(&partition->Mutex);
    void *cursor = nullptr;
    void *element = RtlEnumerateGenericTableWithoutSplayingAvl(&partition->Records, &cursor);
    while (element != nullptr) {
        // Step past the record before it may be freed.
        void *next = RtlEnumerateGenericTableWithoutSplayingAvl(&partition->Records, &cursor);
        auto *record = static_cast<VolatileRecord *>(element);
        record->Header.MarkDeleted();
        if (record->References == 0) {
            FreeRecordNode(partition, record);
        }
        element = next;
    }
    ReleaseOwnedMutex(&partition->Mutex);
}

STATUS VolatileCreateRecord(STM_HANDLE handle, PCUNICODE_STRING name, uint8_t isVolatile, STM_HANDLE *record,
                            uint8_t *created)
{
    VolatilePartition *partition = AsPartition(handle);
    if (partition == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    STATUS status = RefuseNonVolatile(isVolatile, STATUS_INVALID_PARAMETER_3);
    if (QV_FAILED(status)) {
        return status;
    }
    AcquireOwnedMutex(&partition->Mutex);
    status = PtnCreateRecord(partition, name, record, created);
    ReleaseOwnedMutex(&partition->Mutex);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "PtnCreateRecord failed:%!STATUS!", status);
    }
    return status;
}

// Lookup, deleted check and the new reference happen under one hold of the mutex, so a concurrent
// last close cannot free the record in between. On failure the result is left unwritten.
STATUS VolatileOpenRecord(STM_HANDLE handle, PCUNICODE_STRING name, STM_HANDLE *result)
{
    VolatilePartition *partition = AsPartition(handle);
    if (partition == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    STATUS status = STATUS_SUCCESS;
    AcquireOwnedMutex(&partition->Mutex);
    auto *record = static_cast<VolatileRecord *>(RtlLookupElementGenericTableAvl(&partition->Records, name));
    if (record == nullptr) {
        status = STATUS_OBJECT_NAME_NOT_FOUND;
    } else if (record->Header.IsDeleted()) {
        status = STATUS_KEY_DELETED;
    } else {
        record->References++;
        *result = record;
    }
    ReleaseOwnedMutex(&partition->Mutex);
    if (status == STATUS_KEY_DELETED) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "PtnOpenRecord failed:%!STATUS!", status);
    }
    return status;
}

STATUS VolatileCloseRecord(STM_HANDLE handle)
{
    VolatileRecord *record = AsRecord(handle);
    if (record == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // Read before the release, which may free the record; the mutex is released through the
    // partition afterwards.
    VolatilePartition *partition = record->Partition;
    AcquireOwnedMutex(&partition->Mutex);
    ReleaseRecordLocked(partition, record);
    ReleaseOwnedMutex(&partition->Mutex);
    return STATUS_SUCCESS;
}

// Only sets the mark: the caller's handle still holds a reference, so the record and its values
// stay until a close or a cursor gives up the last one. That reference also keeps the record valid
// for the release of the mutex.
STATUS VolatileDeleteRecord(STM_HANDLE handle)
{
    VolatileRecord *record = AsRecord(handle);
    if (record == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    AcquireOwnedMutex(&record->Partition->Mutex);
    record->Header.MarkDeleted();
    ReleaseOwnedMutex(&record->Partition->Mutex);
    return STATUS_SUCCESS;
}

STATUS VolatileWriteAttribute(STM_HANDLE handle, PCUNICODE_STRING name, const RecordDescriptorEntry *entry)
{
    VolatileRecord *record = AsRecord(handle);
    if (record == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // Changes to a deleted record are refused, while VolatileReadAttribute has no such check and
    // goes on reading through an open handle.
    if (record->Header.IsDeleted()) {
        return STATUS_KEY_DELETED;
    }
    return WriteValue(&record->Values, name, entry->Buffer, entry->Length);
}

STATUS VolatileReadAttribute(STM_HANDLE handle, PCUNICODE_STRING name, RecordDescriptorEntry *entry)
{
    VolatileRecord *record = AsRecord(handle);
    if (record == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    return ReadValue(&record->Values, name, entry);
}

STATUS VolatileDeleteAttribute(STM_HANDLE handle, PCUNICODE_STRING name)
{
    VolatileRecord *record = AsRecord(handle);
    if (record == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (record->Header.IsDeleted()) {
        return STATUS_KEY_DELETED;
    }
    DeleteValue(&record->Values, name);
    return STATUS_SUCCESS;
}

// Needs no mutex, as it only records where to start: a null Cursor with Done unset means before
// the first record. The unnamed number is not used.
STATUS VolatileOpenEnumeration(STM_HANDLE handle, uint32_t, STM_HANDLE *result)
{
    VolatilePartition *partition = AsPartition(handle);
    if (partition == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    auto *enumeration = static_cast<VolatileEnumeration *>(
        StmPoolAlloc(sizeof(VolatileEnumeration), VOLATILE_ENUMERATION_TAG));
    if (enumeration == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Context allocation failed:%!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    enumeration->Header.Start(NODE_KIND_ENUMERATION, partition->Header.IsVolatile());
    enumeration->Partition = partition;
    enumeration->Cursor = nullptr;
    enumeration->Done = false;
    enumeration->LastStatus = STATUS_SUCCESS;
    *result = enumeration;
    return STATUS_SUCCESS;
}

STATUS VolatileCloseEnumeration(STM_HANDLE handle)
{
    VolatileEnumeration *enumeration = AsEnumeration(handle);
    if (enumeration == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    VolatilePartition *partition = enumeration->Partition;
    AcquireOwnedMutex(&partition->Mutex);
    // The cursor's reference may be the last on a deleted record, which is then freed here, so the
    // mutex is needed. A null Cursor means nothing was handed out yet or the end was reached.
    if (enumeration->Cursor != nullptr) {
        ReleaseRecordLocked(partition, enumeration->Cursor);
    }
    ReleaseOwnedMutex(&partition->Mutex);
    enumeration->Header.MarkFreed();
    StmPoolFree(enumeration, VOLATILE_ENUMERATION_TAG);
    return STATUS_SUCCESS;
}

// The next live record in name order after the one the enumeration last handed out. Each
// enumeration keeps its own place, so enumerations of one partition do not disturb each other,
// and deleting the record it stands on neither ends nor repeats it.
STATUS VolatileEnumerate(STM_HANDLE handle, STM_HANDLE *result)
{
    VolatileEnumeration *enumeration = AsEnumeration(handle);
    if (enumeration == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    VolatilePartition *partition = enumeration->Partition;
    AcquireOwnedMutex(&partition->Mutex);
    VolatileRecord *previous = enumeration->Cursor;
    VolatileRecord *found = nullptr;
    if (!enumeration->Done) {
        // The cursor's reference kept previous in the table even if it was deleted meanwhile, so
        // its element is still a valid place to go on from; null starts at the first record.
        void *cursor = previous != nullptr ? RestartKeyOfElement(previous) : nullptr;
        while (void *element = RtlEnumerateGenericTableWithoutSplayingAvl(&partition->Records, &cursor)) {
            auto *record = static_cast<VolatileRecord *>(element);
            if (!record->Header.IsDeleted()) {
                found = record;
                break;
            }
        }
    }
    if (found != nullptr) {
        // A record nobody holds goes from 0 to 2; the caller's close brings it to 1, and the
        // enumeration's next step or close to 0.
        found->References += 2; // the caller's and the cursor's
        *result = found;
        enumeration->LastStatus = STATUS_SUCCESS;
    } else {
        // The end is final. Without Done the null Cursor set below would start the next call at
        // the first record again.
        enumeration->Done = true;
        enumeration->LastStatus = STATUS_NOT_FOUND;
    }
    enumeration->Cursor = found;
    // Released only after the search, which started from this record; if this was its last
    // reference and it is deleted, it is freed here.
    if (previous != nullptr) {
        ReleaseRecordLocked(partition, previous);
    }
    STATUS status = enumeration->LastStatus;
    ReleaseOwnedMutex(&partition->Mutex);
    return status;
}
