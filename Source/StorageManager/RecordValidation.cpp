/*
 * Checks a descriptor entry by entry against the definition and stops at the first failure. Both
 * entry points compare the counts first, because their loops use one index for both arrays.
 * Writing checks the lengths of values, reading checks the room in the caller's buffers. The
 * numbers from 5 up depend on the direction: 5 is an empty first entry when writing but a short
 * fixed-size buffer when reading.
 */
#include "RecordValidation.h"

#include "Trace.h"

namespace {

STATUS Fail(int check)
{
    QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Consistency check(%d) failed:%!STATUS!", check,
             STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
}

STATUS CheckCounts(const RecordDescriptor *descriptor, const RecordDefinition *definition)
{
    if (descriptor->AttributeCount != definition->AttributeCount) {
        return Fail(1);
    }
    // The counts are equal by now, so this one test covers both.
    if (descriptor->AttributeCount == 0) {
        return Fail(2);
    }
    return STATUS_SUCCESS;
}

// The length check of one written value against its attribute's type; 0 when it passes.
int WriteLengthCheck(const AttributeDefinition &attribute, uint32_t length)
{
    // With a Size of 8, a fixed value of 4 bytes gives 6, while a limited one passes at 4 and
    // gives 7 at 9.
    switch (attribute.Type) {
    case ATTRIBUTE_TYPE_FIXED:
        return length != attribute.Size ? 6 : 0;
    case ATTRIBUTE_TYPE_VARIABLE_LIMIT:
        return length > attribute.Size ? 7 : 0;
    case ATTRIBUTE_TYPE_GUID:
        return length != sizeof(GUID) ? 8 : 0;
    case ATTRIBUTE_TYPE_VARIABLE:
        return length > attribute.Size ? 9 : 0;
    default:
        return 0;
    }
}

} // namespace

STATUS ValidateRecordDescriptorForWrite(const RecordDescriptor *descriptor,
                                        const RecordDefinition *definition)
{
    STATUS status = CheckCounts(descriptor, definition);
    if (QV_FAILED(status)) {
        return status;
    }
    for (uint32_t i = 0; i < descriptor->AttributeCount; i++) {
        const RecordDescriptorEntry &entry = descriptor->Entries[i];
        // An empty value passes with or without a buffer, unlike on the read side.
        if (entry.Length != 0 && entry.Buffer == nullptr) {
            return Fail(3);
        }
        if (i == 0 && entry.Length == 0) {
            return Fail(5);
        }
        // Skipped before the type check, so a later fixed-size attribute may be written empty
        // although 0 differs from its Size.
        if (entry.Length == 0) {
            continue;
        }
        if (int check = WriteLengthCheck(definition->Attributes[i], entry.Length); check != 0) {
            return Fail(check);
        }
    }
    return STATUS_SUCCESS;
}

STATUS ValidateRecordDescriptorForRead(const RecordDescriptor *descriptor, const RecordDefinition *definition)
{
    STATUS status = CheckCounts(descriptor, definition);
    if (QV_FAILED(status)) {
        return status;
    }
    for (uint32_t i = 0; i < descriptor->AttributeCount; i++) {
        const RecordDescriptorEntry &entry = descriptor->Entries[i];
        // Buffer and length come together or not at all; a buffer of length 0 fails too.
        if ((entry.Buffer == nullptr) != (entry.Length == 0)) {
            return Fail(3);
        }
        // Tested before entries without a buffer are skipped, so those must also arrive with
        // ValueLength 0.
        if (entry.ValueLength != 0) {
            return Fail(4);
        }
        if (entry.Buffer == nullptr) {
            continue;
        }
        // Only a minimum applies here: a GUID buffer of 15 bytes fails, 16 or 20 pass. Variable
        // types have no minimum.
        const AttributeDefinition &attribute = definition->Attributes[i];
        if (attribute.Type == ATTRIBUTE_TYPE_FIXED && entry.Length < attribute.Size) {
            return Fail(5);
        }
        if (attribute.Type == ATTRIBUTE_TYPE_GUID && entry.Length < sizeof(GUID)) {
            return Fail(6);
        }
    }
    return STATUS_SUCCESS;
}
