/*
 * Builds the environment of a block check from a live bus, asking its configuration interface for
 * the blob's bounds and leaving field lookups to the bus.
 */
#include "ConfigBlockCheck.h"

#include "IEventBus.h"
#include "Trace.h"

STATUS BlockCheckEnvironment::OfBus(IEventBus *bus, BlockCheckEnvironment *environment)
{
    IEventBusConfiguration *configuration = nullptr;
    STATUS status = QueryInterfaceAs(bus, &configuration);
    const void *blob = nullptr;
    uint32_t size = 0;
    if (QV_SUCCESS(status)) {
        status = configuration->GetConfigurationBlob(&blob, &size);
        configuration->Release();
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Couldn't get the bus's configuration: %!STATUS!", status);
        return status;
    }
    environment->Blob = ConfigBlobRange(blob, size);
    // The lambda holds the bare bus pointer, with no reference, so the environment must not
    // outlive the bus.
    environment->FieldData = [bus](uint32_t fieldId) { return bus->GetFieldData(fieldId); };
    return STATUS_SUCCESS;
}
