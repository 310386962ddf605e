// Counted byte buffers and the byte comparison that generic tables keyed by raw bytes use.
#pragma once

#include <cstddef>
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

// memcmp in the generic-table order.
inline constexpr uint32_t COMPARE_MEMORY_LESS = 0;
inline constexpr uint32_t COMPARE_MEMORY_GREATER = 1;
inline constexpr uint32_t COMPARE_MEMORY_EQUAL = 2;
uint32_t CompareMemoryGeneric(const void *first, const void *second, size_t length);
