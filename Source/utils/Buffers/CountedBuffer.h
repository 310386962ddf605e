// Counted byte buffers: a length and the bytes, usually in one block.
// (CompareMemoryGeneric, the byte order of generic tables, lives with the AVL table.)
#pragma once

#include <cstdint>

#include "Pool.h"

struct CountedBuffer {
    uint32_t Length;
    uint8_t *Data;
};

inline constexpr uint32_t COUNTED_BUFFER_TAG = PoolTag("QVCb");

// One block holding the header followed by length bytes (free it with FreePool and the tag);
// null when the pool is exhausted.
CountedBuffer *AllocateCountedBuffer(uint32_t length);
bool EqualCountedBuffers(const CountedBuffer *first, const CountedBuffer *second);
// Frees the data of a buffer whose data was allocated on its own, and empties the buffer.
void FreeCountedBuffer(CountedBuffer *buffer);
