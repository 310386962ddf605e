/*
 * Gives the caller its own fixed-up copy of the compiled-in configuration: the index is checked,
 * the bytes are copied into paged pool and fixed up there, and the copy is handed over only when
 * that succeeds.
 */
#include <cstddef>
#include <cstring>

#include "ConfigBlob.h"
#include "ConfigValidate.h"
#include "ConfigZero.h"
#include "Trace.h"

// The compiled configuration (generated at build time).
extern const uint8_t g_ConfigZero[];

STATUS ReadEmbeddedConfig(uint32_t index, void **blob)
{
    *blob = nullptr;
    if (index != CONFIG_ZERO_INDEX) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Bad embedded config index: %d", int(index));
        return STATUS_INVALID_PARAMETER;
    }
    // The copy's length comes from the stored header, so a slot value is not needed before the
    // fix-up.
    const uint32_t size = GetConfigHeader(g_ConfigZero)->TotalSize;
    void *copy = AllocatePool(PagedPool, size, CONFIG_BLOB_POOL_TAG);
    if (copy == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Couldn't allocate space for config");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(copy, g_ConfigZero, size);
    STATUS status = ValidateAndFixUpConfig(copy, size);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Couldn't validate / fixup config: %!STATUS!", status);
        FreePool(copy, CONFIG_BLOB_POOL_TAG);
        return status;
    }
    *blob = copy;
    return STATUS_SUCCESS;
}
