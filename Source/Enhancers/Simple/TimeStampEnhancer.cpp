/*
 * Writes the current time into the configured field of each event. SetConfiguration checks the
 * block and keeps only the field id; ProcessEvent reads the clock afresh per event.
 */
#include "EnhanceOneField.h"
#include "QvFile.h"
#include "SimpleEnhancers.h"

STATUS CheckTimeStampEnhancerBlock(const void *config, size_t size)
{
    if (config == nullptr || size < sizeof(TimeStampEnhancerConfig)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "TimeStampEnhancer config of %Iu bytes holds no field id", size);
        return STATUS_QV_INVALID_CONTENT;
    }
    return STATUS_SUCCESS;
}

STATUS TimeStampEnhancer::QueryInterface(uint32_t interfaceId, void **object)
{
    return FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED);
}

STATUS TimeStampEnhancer::SetConfiguration(const void *config, size_t size)
{
    STATUS status = CheckTimeStampEnhancerBlock(config, size);
    if (QV_SUCCESS(status)) {
        // Copied by value, so the block is not needed afterwards; a refused block leaves the
        // earlier field id in place.
        m_FieldId = static_cast<const TimeStampEnhancerConfig *>(config)->FieldId;
    }
    return status;
}

STATUS TimeStampEnhancer::ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG)
{
    Timestamp now;
    EnhanceOneField(dispatch, event, m_FieldId, [&](const void **value) {
        // Read only after the event has answered IEnhanceEvent; now lives outside the lambda
        // because the write follows its return.
        now = QvCurrentTime();
        *value = &now;
        return STATUS_SUCCESS;
    });
    return STATUS_SUCCESS;
}
