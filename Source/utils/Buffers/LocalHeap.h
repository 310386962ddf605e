// The local heap: a first-fit allocator inside one arena for short-lived records of one owner
// (the correlators), falling back to the general pool when the arena is full. The arena may
// come from a lookaside list so that heaps of many owners recycle their arenas.
//
// Arena layout: blocks, each starting with a 16-byte header {next block address, bit 0 set while
// in use; previous block address}; the last 16 bytes are an end block closing the circle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Lookaside.h"
#include "Status.h"

struct LocalHeap {
    uint8_t *ArenaStart;
    uint8_t *EndBlock;
    uint32_t ArenaSize;
    uint8_t Flag;
    LookasideList *Lookaside;
};

inline constexpr uint32_t LOCAL_HEAP_MINIMUM_ARENA = 4096;
inline constexpr uint32_t LOCAL_HEAP_TAG = PoolTag("QVLh");

void LocalHeapClear(LocalHeap *heap);
// The arena is a block of the lookaside list when one is given (the list's block size), else
// max(4096, size rounded up to 16) bytes from the pool. 0xC000009A when none can be had.
STATUS LocalHeapCreate(LocalHeap *heap, LookasideList *lookaside, uint32_t size, uint8_t flag);
// First fit inside the arena, else the pool; null only when both fail.
void *LocalHeapAllocate(LocalHeap *heap, size_t size);
// Returns a block to the arena (merging free neighbours) or to the pool.
void LocalHeapFree(LocalHeap *heap, void *pointer);
bool LocalHeapContains(const LocalHeap *heap, const void *pointer);
void LocalHeapDestroy(LocalHeap *heap);
