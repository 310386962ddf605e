/*
 * Fills mirror targets from their source collections. MirrorTables walks the handle table and, for
 * each entry whose definition names a second GUID that is also in the table, asks IsEmpty about
 * the target and lets PopulateCollection copy only into an empty one. Each record is read into a
 * descriptor, turned by ReadToWrite into one that can be written, and handed to WriteCopy, which
 * also drops the target's cached tags for that index. A failure ends the copy of that one
 * collection, not the walk.
 */
#include "SMMirror.h"

#include "ISituationalModelQuery.h"
#include "ITagSet.h"
#include "SMMirrorWrite.h"
#include "SMRecordRead.h"
#include "Trace.h"

namespace {

// The read values become the values to write: an attribute without a value is left out.
void ReadToWrite(RecordDescriptor *descriptor)
{
    for (uint32_t i = 0; i < descriptor->AttributeCount; i++) {
        RecordDescriptorEntry &entry = descriptor->Entries[i];
        // Entry 0 keeps its buffer even when its read failed or is empty, because WriteCopy locks
        // the partition and builds the cache key from it.
        if (entry.Buffer != nullptr && (QV_FAILED(entry.Status) || entry.ValueLength == 0) && i != 0) {
            FreePool(entry.Buffer, TAG_ATTRIBUTE_POOL_TAG);
            entry.Buffer = nullptr;
            // A failed read may leave a length behind; without this reset the assignment below
            // would pair it with a null buffer.
            entry.ValueLength = 0;
        }
        entry.Length = entry.ValueLength;
        entry.Status = STATUS_SUCCESS;
    }
}

STATUS PopulateCollection(ICollection *source, ICollection *target, const GUID &targetGuid, SMCache &cache)
{
    IEnumeration *enumeration = nullptr;
    STATUS status = source->EnumerationOpen(&enumeration);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "EnumerationOpen failed: %!STATUS!", status);
        return status;
    }
    const RecordDefinition &definition = *source->GetCollectionDefinition()->Record;
    IRecord *record = nullptr;
    for (status = enumeration->First(&record); QV_SUCCESS(status); status = enumeration->Next(&record)) {
        RecordDescriptor *descriptor = nullptr;
        status =
            GetReadDescriptorForRecord(definition, record, &descriptor, nullptr, definition.AttributeCount);
        // Released before the status is looked at, so that the failure path drops its reference
        // too.
        record->Release();
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "GetReadDescriptorForRecord failed: %!STATUS!",
                     status);
            break;
        }
        ReadToWrite(descriptor);
        status = WriteCopy(target, targetGuid, descriptor, cache);
        FreeRecordDescriptorAndBuffers(descriptor);
        // Leaves before the loop's step runs, since Next would overwrite the failed status.
        if (QV_FAILED(status)) {
            break;
        }
    }
    enumeration->Release();
    // STATUS_NOT_FOUND is how the enumeration ends, so an empty source also counts as a successful
    // copy.
    return status == STATUS_NOT_FOUND ? STATUS_SUCCESS : status;
}

// Whether the collection holds no record: 0xC0000225 from First.
STATUS IsEmpty(ICollection *collection, const GUID &guid, bool *empty)
{
    IEnumeration *enumeration = nullptr;
    STATUS status = collection->EnumerationOpen(&enumeration);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "EnumerationOpen failed (%!STATUS!) for %!GUID!", status,
                 &guid);
        return status;
    }
    IRecord *first = nullptr;
    status = enumeration->First(&first);
    enumeration->Release();
    if (first != nullptr) {
        first->Release();
    }
    *empty = status == STATUS_NOT_FOUND;
    if (QV_FAILED(status) && !*empty) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "First failed (%!STATUS!) for %!GUID!", status, &guid);
        return status;
    }
    return STATUS_SUCCESS;
}

} // namespace

STATUS MirrorTables(const SMTranslation &translation, const SMHandleTable &handles, SMCache &cache)
{
    STATUS last = STATUS_SUCCESS;
    // Handles are taken in ascending order: if handle 2 mirrors into 5 and 5 into 7, the records
    // copied into 5 are there when its own turn comes.
    for (uint32_t handle = 0; handle < handles.Count(); handle++) {
        const GUID &sourceGuid = *handles.CollectionGuid(handle);
        const CollectionDefinition *definition = translation.FindCollection(sourceGuid);
        if (definition == nullptr || definition->SecondGuid == nullptr) {
            continue;
        }
        const GUID &targetGuid = *definition->SecondGuid;
        uint32_t target = handles.GetCollectionHandle(targetGuid);
        if (target == SM_INVALID_HANDLE) {
            continue;
        }
        bool empty = false;
        STATUS status = IsEmpty(handles.Collection(target), targetGuid, &empty);
        if (QV_SUCCESS(status) && empty) {
            status =
                PopulateCollection(handles.Collection(handle), handles.Collection(target), targetGuid, cache);
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                         "PopulateTable failed (%!STATUS!) for src:%!GUID! to dst:%!GUID!", status,
                         &sourceGuid, &targetGuid);
            }
        }
        if (QV_FAILED(status)) {
            last = status;
        }
    }
    return last;
}
