// The checks the DFA enhancers make of the fields their blocks name.
#include "ConfigBlockCheck.h"
#include "EventManifest.h"
#include "EventManifestTypes.h"
#include "StringDfaUtils.h"
#include "Trace.h"

// Sets *status on every path, so callers can return it as it is when the result is null. The index
// only serves the log line for an id of 0, where the id itself would not tell which field is
// wrong.
const FIELD_DATA *DfaConfigField(const BlockCheckEnvironment &environment, uint16_t fieldId, uint32_t index,
                                 STATUS *status)
{
    *status = STATUS_QV_UNSUPPORTED_LENGTH;
    if (fieldId == 0) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Config field id %u is set to invalid.", unsigned(index));
        return nullptr;
    }
    const FIELD_DATA *data = environment.FieldData(fieldId);
    if (data == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Bus has no field data for FieldId: %u", unsigned(fieldId));
        return nullptr;
    }
    *status = STATUS_SUCCESS;
    return data;
}

// Logs and returns the error in one step, so a check can end with a call to it.
STATUS DfaInvalidFieldType(uint16_t fieldType, uint16_t fieldId)
{
    QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Invalid type (%u) for FieldId: %u", unsigned(fieldType),
             unsigned(fieldId));
    return STATUS_QV_INVALID_FIELD;
}

bool IsDfaTextFieldType(uint16_t fieldType)
{
    // The string type is a flag tested by its bit, so other bits may be set beside it, while the
    // large string type must match as a whole value.
    return (fieldType & FIELD_TYPE_STRING) != 0 || fieldType == FIELD_TYPE_LARGE_STRING;
}

STATUS DfaConfigTextField(const BlockCheckEnvironment &environment, uint16_t fieldId, uint32_t index,
                          bool *isLong)
{
    STATUS status = STATUS_SUCCESS;
    const FIELD_DATA *data = DfaConfigField(environment, fieldId, index, &status);
    if (data == nullptr) {
        return status;
    }
    // *isLong is written only once the type has passed; on failure the caller's value stays as it
    // was.
    if (!IsDfaTextFieldType(data->FieldType)) {
        return DfaInvalidFieldType(data->FieldType, fieldId);
    }
    *isLong = data->FieldType == FIELD_TYPE_LARGE_STRING;
    return STATUS_SUCCESS;
}

STATUS DfaConfigNumberField(const BlockCheckEnvironment &environment, uint16_t fieldId, uint32_t index,
                            uint32_t valueBytes)
{
    STATUS status = STATUS_SUCCESS;
    const FIELD_DATA *data = DfaConfigField(environment, fieldId, index, &status);
    if (data == nullptr) {
        return status;
    }
    // Types above 50 are never looked up and count as size 0, which is refused like an unknown
    // size. With valueBytes 4, a field of 2 or 4 bytes passes and one of 8 fails.
    const uint32_t typeSize = data->FieldType <= 50 ? GetBaseFieldTypeSize(data->FieldType) : 0;
    return typeSize != 0 && typeSize <= valueBytes ? STATUS_SUCCESS
                                                   : DfaInvalidFieldType(data->FieldType, fieldId);
}
