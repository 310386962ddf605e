/*
 * Carves one arena into blocks linked in address order, and sends requests that do not fit to the
 * pool. A block's size is not stored but is the distance to the next header, so splitting and
 * merging are only a matter of relinking. Allocation takes the first free block that is large
 * enough; freeing joins a block to its free neighbours, so no two free blocks stay adjacent.
 * Nothing here takes a lock, so callers must serialise their use of a heap.
 */
#include "LocalHeap.h"

#include <algorithm>

namespace {
// Headers are expected on 16-byte boundaries, which leaves bit 0 of their addresses free for this
// flag.
constexpr uintptr_t IN_USE = 1;
constexpr size_t GRANULE = 16;
// A remainder must hold a header and at least one granule to become a block of its own.
constexpr size_t SMALLEST_SPLIT = 2 * GRANULE;

struct BlockHeader {
    uintptr_t Next; // address of the next block, bit 0 set while this block is in use
    BlockHeader *Previous;
};
static_assert(sizeof(BlockHeader) == GRANULE);

BlockHeader *NextOf(const BlockHeader *block)
{
    return reinterpret_cast<BlockHeader *>(block->Next & ~IN_USE);
}

bool InUse(const BlockHeader *block)
{
    return (block->Next & IN_USE) != 0;
}

size_t SizeOf(const BlockHeader *block)
{
    return reinterpret_cast<const uint8_t *>(NextOf(block)) - reinterpret_cast<const uint8_t *>(block);
}

void Link(BlockHeader *block, BlockHeader *next, bool inUse)
{
    // Both directions are written together, so the following block's Previous stays right after a
    // split or a merge.
    block->Next = reinterpret_cast<uintptr_t>(next) | (inUse ? IN_USE : 0);
    next->Previous = block;
}

size_t RoundUp(size_t value)
{
    return (value + GRANULE - 1) & ~(GRANULE - 1);
}

BlockHeader *Start(const LocalHeap *heap)
{
    return reinterpret_cast<BlockHeader *>(heap->ArenaStart);
}

BlockHeader *End(const LocalHeap *heap)
{
    return reinterpret_cast<BlockHeader *>(heap->EndBlock);
}

// Space a single allocation could use: the arena less the first header and the end block.
size_t UsableSize(const LocalHeap *heap)
{
    return heap->ArenaSize - 2 * sizeof(BlockHeader);
}
} // namespace

void LocalHeapClear(LocalHeap *heap)
{
    *heap = LocalHeap{};
}

STATUS LocalHeapCreate(LocalHeap *heap, LookasideList *lookaside, uint32_t size, uint8_t flag)
{
    // Cleared first, so a failed create leaves an empty heap for which LocalHeapAllocate still
    // turns to the pool.
    LocalHeapClear(heap);
    uint32_t arenaSize;
    void *arena;
    if (lookaside != nullptr) {
        arenaSize = lookaside->BlockSize & ~uint32_t(GRANULE - 1);
        arena = arenaSize >= SMALLEST_SPLIT ? QvAllocateFromLookasideList(lookaside) : nullptr;
    } else {
        // RoundUp works in size_t, so a size just below 4 GiB ends up above UINT32_MAX and is
        // refused instead of wrapping. A size of 5000 becomes 5008.
        size_t wanted = std::max<size_t>(LOCAL_HEAP_MINIMUM_ARENA, RoundUp(size));
        if (wanted > UINT32_MAX) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        arenaSize = uint32_t(wanted);
        arena = AllocatePool(NonPagedPool, arenaSize, LOCAL_HEAP_TAG);
    }
    if (arena == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    heap->ArenaStart = static_cast<uint8_t *>(arena);
    heap->ArenaSize = arenaSize;
    heap->EndBlock = heap->ArenaStart + arenaSize - sizeof(BlockHeader);
    heap->Flag = flag;
    heap->Lookaside = lookaside;
    // One free block spanning the arena, and the end block (always in use) pointing back to it.
    Link(Start(heap), End(heap), false);
    Link(End(heap), Start(heap), true);
    return STATUS_SUCCESS;
}

void *LocalHeapAllocate(LocalHeap *heap, size_t size)
{
    if (heap->ArenaStart != nullptr && size < UsableSize(heap)) {
        // For size 20, needed is 36 rounded up to 48. In a new 4096-byte arena the first block
        // spans 4080 bytes, so the remaining 4032 become a free block. The size test above also
        // keeps this sum from wrapping.
        size_t needed = RoundUp(size + sizeof(BlockHeader));
        for (BlockHeader *block = Start(heap); block != End(heap); block = NextOf(block)) {
            if (InUse(block) || SizeOf(block) < needed) {
                continue;
            }
            BlockHeader *next = NextOf(block);
            if (SizeOf(block) - needed >= SMALLEST_SPLIT) {
                auto *rest = reinterpret_cast<BlockHeader *>(reinterpret_cast<uint8_t *>(block) + needed);
                Link(rest, next, false);
                next = rest;
            }
            Link(block, next, true);
            return block + 1;
        }
    }
    return AllocatePool(NonPagedPool, size, LOCAL_HEAP_TAG);
}

void LocalHeapFree(LocalHeap *heap, void *pointer)
{
    if (!LocalHeapContains(heap, pointer)) {
        FreePool(pointer, LOCAL_HEAP_TAG);
        return;
    }
    // The header lies just before the payload, so pointer must be exactly what LocalHeapAllocate
    // returned.
    BlockHeader *block = static_cast<BlockHeader *>(pointer) - 1;
    Link(block, NextOf(block), false);
    // Merging backwards first moves block to the earlier header, which the forward merge below
    // then extends.
    if (block != Start(heap) && !InUse(block->Previous)) {
        BlockHeader *previous = block->Previous;
        Link(previous, NextOf(block), false);
        block = previous;
    }
    BlockHeader *next = NextOf(block);
    if (next != End(heap) && !InUse(next)) {
        Link(block, NextOf(next), false);
    }
}

bool LocalHeapContains(const LocalHeap *heap, const void *pointer)
{
    auto *address = static_cast<const uint8_t *>(pointer);
    return heap->ArenaStart != nullptr && address > heap->ArenaStart && address <= heap->EndBlock;
}

// Gives the arena back whole, whatever is still in use in it. Blocks that came from the pool are
// not tracked and need their own LocalHeapFree. Arena pointers must not be freed afterwards, as
// the cleared heap would pass them to FreePool.
void LocalHeapDestroy(LocalHeap *heap)
{
    if (heap->ArenaStart == nullptr) {
        return;
    }
    if (heap->Lookaside != nullptr) {
        QvFreeToLookasideList(heap->Lookaside, heap->ArenaStart);
    } else {
        FreePool(heap->ArenaStart, LOCAL_HEAP_TAG);
    }
    LocalHeapClear(heap);
}
