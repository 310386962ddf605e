/*
 * Turns the pointer a property lookup yields into a copy in the caller's own variable, made only
 * after an exact size match.
 */
#include "HardwarePropertyRead.h"

#include <cstring>

#include "Trace.h"

bool ReadHardwareProperty(IHardwareProperty *hardware, uint32_t key, void *value, uint64_t size,
                          const char *message)
{
    const void *stored = nullptr;
    uint64_t got = size;
    STATUS status = hardware->GetProperty(key, &stored, &got);
    // A success with a null value or another size becomes a failure here, before memcpy can run.
    if (QV_SUCCESS(status) && (stored == nullptr || got != size)) {
        status = STATUS_INFO_LENGTH_MISMATCH;
    }
    if (QV_FAILED(status)) {
        if (message != nullptr) {
            QV_TRACE(TRACE_WARNING, FAC_ACTORS, message, status);
        }
        return false;
    }
    std::memcpy(value, stored, size_t(size));
    return true;
}
