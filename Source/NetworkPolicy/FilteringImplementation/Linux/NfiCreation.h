// The last steps of making a filtering implementation, whatever its form: the allocation checked,
// Initialize run, the object released again when that fails.
#pragma once

#include "Status.h"
#include "Trace.h"

template <class Made, class Interface> STATUS InitializeNewNfi(Made *made, Interface **nfi)
{
    *nfi = nullptr;
    if (made == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to allocate memory");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STATUS status = made->Initialize();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "NFI Initialize failed: %!STATUS!", status);
        made->Release();
        return status;
    }
    *nfi = made;
    return STATUS_SUCCESS;
}
