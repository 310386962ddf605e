/*
 * Gives each event its own new 16-byte id, made only once the event has proved that it can be
 * enhanced.
 */
#include "EnhanceOneField.h"
#include "HostIds.h"
#include "SimpleEnhancers.h"

namespace {
constexpr uint32_t REQUEST_ID_BYTES = 16;
}

STATUS SensorRequestIdEnhancer::QueryInterface(uint32_t interfaceId, void **object)
{
    return FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED);
}

STATUS SensorRequestIdEnhancer::ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG)
{
    // The buffer refers to id, so filling id fills the value; both outlive the write inside
    // EnhanceOneField.
    uint8_t id[REQUEST_ID_BYTES];
    FieldBuffer buffer = {REQUEST_ID_BYTES, id};
    EnhanceOneField(dispatch, event, FIELD_ID_SENSOR_REQUEST_ID, [&](const void **value) {
        STATUS status = QvCreateUuid(id);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "QvCreateUuid failed with %!STATUS!", status);
            return status;
        }
        *value = &buffer;
        return STATUS_SUCCESS;
    });
    return STATUS_SUCCESS;
}
