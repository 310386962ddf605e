// Cache-line arithmetic for arrays of per-thread or per-bucket records: each element starts on
// its own 64-byte line, so locks and counters of neighbours never share a line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Pool.h"
#include "Status.h"

inline constexpr uint32_t CACHE_LINE_SIZE = 64;

// (length + 63) rounded down to a multiple of 64; 0xC0000095 when that overflows 32 bits.
STATUS QvGetCacheAlignedElementLength(uint32_t length, uint32_t *aligned);

// base + index x the aligned length of elementLength; null when the offset overflows 32 bits.
void *QvGetCacheAlignedElementAddress(void *base, uint32_t elementLength, uint32_t index);

// base + index x alignedLength for a length already aligned; null on 32-bit overflow.
void *QvGetCacheAlignedElementAddressUnsafe(void *base, uint32_t alignedLength, uint32_t index);

// aligned length x count; 0xC0000095 on overflow.
STATUS QvGetCacheBufferAlignedLength(uint32_t elementLength, uint32_t count, uint32_t *total);

// A pool block of at least length bytes whose start lies on a cache line; null on failure.
void *QvAllocateCacheAligned(POOL_TYPE type, size_t length, uint32_t tag);
void QvFreeCacheAligned(void *buffer, uint32_t tag);
