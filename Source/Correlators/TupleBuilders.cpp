/*
 * Turns event fields, or chosen dimensions of an existing tuple, into packed tuples that can be
 * compared and hashed. For an event, each field is first described as a length and a pointer into
 * memory owned elsewhere; the total length is then computed, one block is allocated, and the build
 * step copies the bytes, so the event must stay in place until then. Derived tuples skip that
 * unpacking and copy descriptors directly, moving only the values stored out of line. The output
 * pointer is written on success alone, and the caller frees the tuple by the route matching where
 * it was allocated.
 */
#include "TupleBuilders.h"

#include <cstring>

#include "EventManifestTypes.h"
#include "IEvent.h"
#include "IEventBus.h"
#include "RtlTypes.h"
#include "SafeInt.h"
#include "Trace.h"

namespace {
// The 4-byte length is followed by 4 bytes that are not read, which puts the data pointer at an
// 8-byte boundary of the field.
constexpr uint32_t BUFFER_DATA_OFFSET = 8;

// A named object rather than a literal, because ReadFields stores its address and the value is
// read later, in QvTupleBuild. Its low half 0x3D9B2468 has bit 31 clear, so it packs inline:
// Length becomes 0xBD9B2468 and Word 0xA5E17C0F, with nothing stored out of line.
const uint64_t ABSENT_VALUE = CORRELATOR_ABSENT_VALUE;

// The bytes a present field contributes, by the shape of its type's values.
QvUnpackedValue FieldValue(uint16_t fieldType, uint32_t baseSize, const void *field)
{
    const auto *bytes = static_cast<const uint8_t *>(field);
    if ((fieldType & FIELD_TYPE_BUFFER) != 0 || fieldType == FIELD_TYPE_BUFFER_16) {
        uint32_t length;
        const void *data;
        std::memcpy(&length, bytes, sizeof(length));
        std::memcpy(&data, bytes + BUFFER_DATA_OFFSET, sizeof(data));
        return {length, data};
    }
    if ((fieldType & FIELD_TYPE_STRING) != 0) {
        // UNICODE_STRING counts Length in bytes and without a terminator, so "ab" gives 4 bytes
        // and fits inline while "abc" gives 6 and goes out of line.
        const auto *text = static_cast<const UNICODE_STRING *>(field);
        return {text->Length, text->Buffer};
    }
    if ((fieldType & FIELD_TYPE_COLLECTION) != 0) {
        // A collection contributes the pointer-sized bytes found at the field itself; its elements
        // are not read, so equality rests on those bytes alone.
        return {sizeof(void *), field};
    }
    return {baseSize, field};
}

// One dimension per field id: 0, or the failure of the field, logged.
STATUS ReadFields(CorrelationContext *context, uint16_t fieldCount, const Le16 *fieldIds,
                  QvUnpackedValue *values)
{
    // The first failing field ends the loop and leaves the later slots unset, so the values may be
    // used only after success.
    for (uint16_t i = 0; i < fieldCount; i++) {
        uint16_t fieldId = fieldIds[i];
        uint16_t fieldType = 0;
        STATUS status = context->Bus->GetFieldTypeByFieldId(fieldId, &fieldType);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Unable to get field type from field id %u",
                     unsigned(fieldId));
            return status;
        }
        uint32_t baseSize = context->Bus->GetBaseFieldTypeSize(fieldType);
        if (baseSize == 0) {
            QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Unable to get field size for field type %u",
                     unsigned(fieldType));
            return STATUS_QV_INVALID_FIELD;
        }
        // An absent optional field still fills its slot, which keeps dimension i tied to
        // fieldIds[i] and keeps absence distinct from a present value of length 0.
        const void *field = context->Event->GetFieldPointer(fieldId);
        if (field != nullptr) {
            values[i] = FieldValue(fieldType, baseSize, field);
        } else if (context->Bus->IsOptionalField(context->Event, fieldId) != 0) {
            values[i] = {sizeof(ABSENT_VALUE), &ABSENT_VALUE};
        } else {
            QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Unable to get required field id %u from event",
                     unsigned(fieldId));
            return STATUS_QV_FIELD_ABSENT;
        }
    }
    return STATUS_SUCCESS;
}

// Memory for a tuple of that length, on the heap or in the pool; null (logged) when none.
QvTuple *AllocateTuple(CorrelationContext *context, bool onHeap, uint32_t length)
{
    void *memory = onHeap ? LocalHeapAllocate(&context->Heap, length)
                          : AllocatePool(NonPagedPool, length, POOL_TAG_EVENT_TUPLE);
    if (memory == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Allocation failed #2:%!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
    }
    return static_cast<QvTuple *>(memory);
}

} // namespace

STATUS CreateAndInitializeTupleByEvent(CorrelationContext *context, bool onHeap, uint16_t tableIndex,
                                       uint16_t fieldCount, const Le16 *fieldIds, QvTuple **tuple)
{
    auto *values = static_cast<QvUnpackedValue *>(
        LocalHeapAllocate(&context->Heap, sizeof(QvUnpackedValue) * (fieldCount != 0 ? fieldCount : 1)));
    if (values == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Allocation failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    uint32_t length = 0;
    STATUS status = ReadFields(context, fieldCount, fieldIds, values);
    if (QV_SUCCESS(status)) {
        status = QvTupleGetLength(fieldCount, values, &length);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "QvTupleGetLength failed: %08x", unsigned(status));
        }
    }
    if (QV_SUCCESS(status)) {
        QvTuple *built = AllocateTuple(context, onHeap, length);
        if (built == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            QvTupleBuild(built, length, tableIndex, fieldCount, values);
            *tuple = built;
        }
    }
    // The array can go on success too: the built tuple holds its own copies and no pointers into
    // it.
    LocalHeapFree(&context->Heap, values);
    return status;
}

STATUS CreateAndInitializeEmptyTuple(CorrelationContext *context, bool onHeap, uint16_t tableIndex,
                                     QvTuple **tuple)
{
    uint32_t length = 0;
    // With no dimensions the length is just the 8-byte header, so equality between empty tuples
    // comes down to TableIndex.
    STATUS status = QvTupleGetLength(0, nullptr, &length);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "QvTupleGetLength failed: %08x", unsigned(status));
        return status;
    }
    QvTuple *built = AllocateTuple(context, onHeap, length);
    if (built == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    QvTupleBuild(built, length, tableIndex, 0, nullptr);
    *tuple = built;
    return STATUS_SUCCESS;
}

STATUS PopulateTupleByDimensions(CorrelationContext *context, const QvTuple *source, uint16_t tableIndex,
                                 uint16_t dimensionCount, const Le16 *dimensions, QvTuple **tuple)
{
    // The configuration's list is unaligned; the work goes on over an aligned copy.
    auto *list = static_cast<uint16_t *>(
        LocalHeapAllocate(&context->Heap, sizeof(uint16_t) * (dimensionCount != 0 ? dimensionCount : 1)));
    if (list == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Allocation failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STATUS status = STATUS_SUCCESS;
    // Cannot overflow: even 65535 dimensions give 8 + 65535 * 8 = 524288 bytes. Only the
    // out-of-line lengths added below need the checked addition.
    uint32_t length = sizeof(QvTuple) + uint32_t(dimensionCount) * sizeof(QvTupleDescriptor);
    for (uint16_t i = 0; QV_SUCCESS(status) && i < dimensionCount; i++) {
        list[i] = dimensions[i];
        if (list[i] >= source->DimensionCount) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Invalid input dimesnion index:%lu, max:%lu",
                     unsigned(list[i]), unsigned(source->DimensionCount));
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        const QvTupleDescriptor &descriptor = source->Dimensions[list[i]];
        // Listing dimensions {1, 0} of a source whose dimension 0 is 4 bytes and dimension 1 is 10
        // bytes gives 8 + 16 + 10 = 34 bytes. A dimension listed twice is counted, and later
        // copied, twice.
        if (!QvTupleIsInline(descriptor)) {
            status = RtlULongAdd(length, descriptor.Length, &length);
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "QvTupleGetLength failed:%!STATUS!", status);
            }
        }
    }
    QvTuple *derived = nullptr;
    if (QV_SUCCESS(status)) {
        derived = static_cast<QvTuple *>(LocalHeapAllocate(&context->Heap, length));
        if (derived == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Tuple allocation failed:%!STATUS!", status);
        }
    }
    if (QV_SUCCESS(status)) {
        // Inline descriptors as they are; values out of line appended again at their new offsets.
        derived->TotalLength = length;
        derived->DimensionCount = dimensionCount;
        derived->TableIndex = tableIndex;
        uint32_t offset = sizeof(QvTuple) + uint32_t(dimensionCount) * sizeof(QvTupleDescriptor);
        for (uint16_t i = 0; i < dimensionCount; i++) {
            QvTupleDescriptor descriptor = source->Dimensions[list[i]];
            if (!QvTupleIsInline(descriptor)) {
                std::memcpy(reinterpret_cast<uint8_t *>(derived) + offset,
                            reinterpret_cast<const uint8_t *>(source) + descriptor.Word, descriptor.Length);
                // Word counts from the start of its own tuple, so the source's offset would be
                // wrong here. In the 34-byte example the 10-byte value lands at 24, and offset
                // ends at 34, equal to TotalLength.
                descriptor.Word = offset;
                offset += descriptor.Length;
            }
            derived->Dimensions[i] = descriptor;
        }
        *tuple = derived;
    }
    LocalHeapFree(&context->Heap, list);
    return status;
}

void FreeHeapTuple(CorrelationContext *context, QvTuple *tuple)
{
    LocalHeapFree(&context->Heap, tuple);
}

void FreePoolTuple(QvTuple *tuple)
{
    FreePool(tuple, POOL_TAG_EVENT_TUPLE);
}
