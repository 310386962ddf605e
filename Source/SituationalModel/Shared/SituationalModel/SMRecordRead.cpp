/*
 * Reads a record into pool buffers whose final sizes are known only after the record has been
 * asked. A descriptor entry with a nonzero Length is selected, and that mark steers both the
 * buffer setup and the repeated reads. Each round prepares the buffers, reads, and goes again
 * while the record reports that one was too small. The caller owns a descriptor that is returned
 * and frees it together with its buffers.
 */
#include "SMRecordRead.h"

#include "ITagSet.h"
#include "Trace.h"

namespace {
constexpr uint32_t SMALL_VARIABLE_READ = 64;
// A record does not change while its partition is locked; a provider that keeps asking for more
// is not followed for ever.
constexpr uint32_t MAXIMUM_READS = 8;

// A first guess that spares small values a second read: a variable attribute with Size 20 starts
// at 20 bytes, one with Size 0x7FFFFFFF at 64.
uint32_t InitialLength(const AttributeDefinition &attribute)
{
    switch (attribute.Type) {
    case ATTRIBUTE_TYPE_VARIABLE:
    case ATTRIBUTE_TYPE_VARIABLE_LIMIT:
        return attribute.Size < SMALL_VARIABLE_READ ? attribute.Size : SMALL_VARIABLE_READ;
    case ATTRIBUTE_TYPE_GUID:
    case ATTRIBUTE_TYPE_FIXED:
        return attribute.Size;
    default:
        return SMALL_VARIABLE_READ;
    }
}

// Gives every selected entry a buffer of at least the length last asked for, and clears what the
// previous read returned.
STATUS InitializeRecordDescriptor(RecordDescriptor *descriptor)
{
    for (uint32_t i = 0; i < descriptor->AttributeCount; i++) {
        RecordDescriptorEntry &entry = descriptor->Entries[i];
        // Length 0 means the attribute was not selected, so it gets no buffer.
        if (entry.Length == 0) {
            continue;
        }
        // The first round allocates because Buffer is null; later rounds replace only buffers that
        // proved short. With Length 64 and ValueLength 200 the new buffer has 200 bytes.
        if (entry.Buffer == nullptr || entry.ValueLength > entry.Length) {
            uint32_t length = entry.ValueLength > entry.Length ? entry.ValueLength : entry.Length;
            FreePool(entry.Buffer, TAG_ATTRIBUTE_POOL_TAG);
            entry.Buffer = AllocateAttributeBuffer(length);
            if (entry.Buffer == nullptr) {
                entry.Length = 0;
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Allocating data descriptor failed: %!STATUS!",
                         STATUS_INSUFFICIENT_RESOURCES);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            entry.Length = length;
        }
        // A length left from the previous read would otherwise be taken for a new request in the
        // next round.
        entry.ValueLength = 0;
        entry.Status = STATUS_SUCCESS;
    }
    return STATUS_SUCCESS;
}
} // namespace

void *AllocateAttributeBuffer(uint32_t length)
{
    return AllocatePool(PagedPool, length == 0 ? 1 : length, TAG_ATTRIBUTE_POOL_TAG);
}

void FreeRecordDescriptorAndBuffers(RecordDescriptor *descriptor)
{
    if (descriptor == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < descriptor->AttributeCount; i++) {
        if (descriptor->Entries[i].Buffer != nullptr) {
            FreePool(descriptor->Entries[i].Buffer, TAG_ATTRIBUTE_POOL_TAG);
        }
    }
    FreeRecordDescriptor(descriptor);
}

STATUS GetReadDescriptorForRecord(const RecordDefinition &definition, IRecord *record,
                                  RecordDescriptor **result, const uint32_t *indexes, uint32_t count)
{
    *result = nullptr;
    RecordDescriptor *descriptor = AllocateRecordDescriptor(definition.AttributeCount);
    if (descriptor == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "Failed to allocate record descriptor with %lu attributes",
                 (unsigned long)definition.AttributeCount);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // With a full count the index list is not read at all, so it may then be null.
    const bool all = count == definition.AttributeCount;
    for (uint32_t i = 0; i < (all ? definition.AttributeCount : count); i++) {
        const uint32_t index = all ? i : indexes[i];
        // Positions past the definition, SM_NO_ATTRIBUTE among them, are skipped rather than
        // refused.
        if (index < definition.AttributeCount) {
            descriptor->Entries[index].Length = InitialLength(definition.Attributes[index]);
        }
    }
    // Starting from this status lets the loop run its first read; if it is still the status after
    // the last permitted read, the failure path below frees everything.
    STATUS status = STATUS_BUFFER_TOO_SMALL;
    for (uint32_t read = 0; read < MAXIMUM_READS && status == STATUS_BUFFER_TOO_SMALL; read++) {
        status = InitializeRecordDescriptor(descriptor);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "InitializeRecordDescriptor failed with status %08x",
                     unsigned(status));
            FreeRecordDescriptorAndBuffers(descriptor);
            return status;
        }
        status = record->Read(descriptor);
    }
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        status = STATUS_SUCCESS;
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Failed to read record:  0x%x", unsigned(status));
        FreeRecordDescriptorAndBuffers(descriptor);
        return status;
    }
    *result = descriptor;
    return STATUS_SUCCESS;
}
