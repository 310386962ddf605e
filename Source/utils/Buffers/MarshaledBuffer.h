// Capture of a caller's buffer: a holder that points at the caller's bytes until Marshal makes
// a private copy, so the caller's memory may change or go away afterwards.
#pragma once

#include <cstdint>

#include "Status.h"

struct MarshaledBuffer {
    MarshaledBuffer(const void *data, uint32_t size) : CallerData(data), Size(size), Current(data) {}
    ~MarshaledBuffer();
    MarshaledBuffer(const MarshaledBuffer &) = delete;
    MarshaledBuffer &operator=(const MarshaledBuffer &) = delete;

    bool IsCopy() const { return Current != nullptr && Current != CallerData; }

    const void *CallerData;
    uint32_t Size;
    // The caller's data until captured, then the owned copy (null for a size of 0).
    const void *Current;
    STATUS Status = STATUS_SUCCESS;
};

// Copies the caller's bytes once; a failure is stored in the holder and returned again by
// every later call.
STATUS Marshal(MarshaledBuffer *holder);
// Frees the copy, if one was made.
void ReleaseMarshaledBuffer(MarshaledBuffer *holder);
