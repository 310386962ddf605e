// Lookaside lists: caches of freed blocks of one fixed size, so hot paths allocate and free
// without the heap. A list keeps at most its depth of blocks; a process-wide tuning thread
// moves each list's depth with its recent allocation and miss counts, so busy lists cache more
// and idle ones give memory back. Lists live on one of two chains (non-paged, paged).
#pragma once

#include <atomic>
#include <cstdint>

#include "ListEntry.h"
#include "OwnedMutex.h"
#include "Pool.h"
#include "Status.h"

struct LookasideList;

typedef void *(*LookasideAllocateFunction)(POOL_TYPE poolType, size_t size, uint32_t tag,
                                           LookasideList *list);
typedef void (*LookasideFreeFunction)(void *block, LookasideList *list);

inline constexpr uint16_t LOOKASIDE_MINIMUM_DEPTH = 4;
inline constexpr uint16_t LOOKASIDE_DEFAULT_MAXIMUM_DEPTH = 256;
inline constexpr uint16_t LOOKASIDE_MAXIMUM_DEPTH_LIMIT = 1024;
// Every block holds the link to the next cached block while it is cached.
inline constexpr uint32_t LOOKASIDE_MINIMUM_BLOCK_SIZE = 8;

struct LookasideList {
    void *FreeListHead;
    uint16_t CachedCount;
    OwnedMutex Mutex;
    // Written by the tuning thread, read by freeing threads without the mutex.
    std::atomic<uint16_t> Depth;
    uint16_t MaximumDepth;
    uint32_t PoolType;
    uint32_t Tag;
    uint32_t BlockSize;
    LookasideAllocateFunction Allocate;
    LookasideFreeFunction Free;
    LIST_ENTRY ChainLink;
    // Estimates: bumped without a lock, so a lost increment only shifts one tuning decision.
    std::atomic<uint32_t> TotalAllocations;
    std::atomic<uint32_t> AllocateMisses;
    std::atomic<uint32_t> TotalFrees;
    std::atomic<uint32_t> FreeMisses;
    uint32_t LastTotalAllocations;
    uint32_t LastAllocateMisses;
};

// Starts the tuning thread; called once by main before anything allocates from a list.
STATUS InitializeLookasideLists();
// STATUS_UNSUCCESSFUL (logged) when the thread cannot start; lists then stay at depth 4.
STATUS QvCreateLookasideThread();
// Stops and joins the tuning thread when it was started.
void TerminateLookasideLists();

// A maximum depth above 1024 gives STATUS_INVALID_PARAMETER_8 and leaves the list alone;
// 0 means 256. The depth is taken whole (32 bits), so a large one cannot wrap into the range.
// Null functions select AllocatePool/FreePool with the list's pool type and tag.
STATUS QvInitializeLookasideList(LookasideList *list, LookasideAllocateFunction allocate,
                                 LookasideFreeFunction free, uint32_t poolType, uint32_t reserved,
                                 uint32_t blockSize, uint32_t tag, uint32_t maximumDepth);
// Unlinks the list and hands every cached block to its free function.
void QvDeleteLookasideList(LookasideList *list);

// An uninitialised block, or null when the allocate function fails.
void *QvAllocateFromLookasideList(LookasideList *list);
// The block must come from the same list.
void QvFreeToLookasideList(LookasideList *list, void *block);

// One tuning step for one list (the tuning thread runs it for every list every three seconds).
void QvTuneLookasideList(LookasideList *list);
