/*
 * Serves fixed-size blocks from a per-list stack of freed ones and falls back to the list's
 * allocate and free functions when the stack is empty or full. Initialising a list puts it on one
 * of two global chains, which a background thread walks to adjust how many blocks each list may
 * keep. Allocation and free feed the counters that the tuning step compares with its previous
 * readings. A list's own mutex guards its stack and a chain's mutex guards membership, while depth
 * and counters are relaxed atomics. A list must be deleted before its memory goes away, because
 * the chain points into it.
 */
#include "Lookaside.h"

#include <algorithm>
#include <cstddef>

#include "QvEvent.h"
#include "QvThread.h"
#include "Trace.h"

namespace {
// Written into a deleted list's chain link so a use after delete faults recognisably.
LIST_ENTRY *const DELETED_CHAIN_LINK = reinterpret_cast<LIST_ENTRY *>(uintptr_t(0xBADB0D00));

// The mutex is held for a whole tuning pass too, so a list cannot be unlinked while the tuning
// thread is looking at it.
struct LookasideChain {
    LIST_ENTRY Head;
    OwnedMutex Mutex;
};

// Usable before InitializeLookasideLists, so lists set up by static objects are chained too.
LookasideChain g_Chains[2] = {
    {{&g_Chains[0].Head, &g_Chains[0].Head}, OWNED_MUTEX_INITIALIZER},
    {{&g_Chains[1].Head, &g_Chains[1].Head}, OWNED_MUTEX_INITIALIZER},
};

// Deletion works out the chain again from the stored pool type, so PoolType must not change while
// a list is chained.
LookasideChain &ChainOf(uint32_t poolType)
{
    return g_Chains[poolType == NonPagedPool ? 0 : 1];
}

// A separate load and store avoids the cost of an atomic increment. Two threads can both read 7
// and both store 8, losing one count.
void BumpEstimate(std::atomic<uint32_t> &counter)
{
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void *DefaultAllocate(POOL_TYPE poolType, size_t size, uint32_t tag, LookasideList *)
{
    return AllocatePool(poolType, size, tag);
}

void DefaultFree(void *block, LookasideList *list)
{
    FreePool(block, list->Tag);
}

// The link occupies the first bytes of the cached block itself, so it must be read before the
// block is freed or handed out.
void *NextCached(void *block)
{
    return *static_cast<void **>(block);
}
} // namespace

STATUS QvInitializeLookasideList(LookasideList *list, LookasideAllocateFunction allocate,
                                 LookasideFreeFunction free, uint32_t poolType, uint32_t, uint32_t blockSize,
                                 uint32_t tag, uint32_t maximumDepth)
{
    // The check precedes every write, so a refused list is on no chain and must not be passed to
    // QvDeleteLookasideList.
    if (maximumDepth > LOOKASIDE_MAXIMUM_DEPTH_LIMIT) {
        return STATUS_INVALID_PARAMETER_8;
    }
    list->FreeListHead = nullptr;
    list->CachedCount = 0;
    InitializeOwnedMutex(&list->Mutex);
    list->Depth.store(LOOKASIDE_MINIMUM_DEPTH, std::memory_order_relaxed);
    list->MaximumDepth = maximumDepth == 0 ? LOOKASIDE_DEFAULT_MAXIMUM_DEPTH : uint16_t(maximumDepth);
    list->PoolType = poolType;
    list->Tag = tag;
    list->BlockSize = std::max(blockSize, LOOKASIDE_MINIMUM_BLOCK_SIZE);
    list->Allocate = allocate != nullptr ? allocate : DefaultAllocate;
    list->Free = free != nullptr ? free : DefaultFree;
    list->TotalAllocations.store(0, std::memory_order_relaxed);
    list->AllocateMisses.store(0, std::memory_order_relaxed);
    list->TotalFrees.store(0, std::memory_order_relaxed);
    list->FreeMisses.store(0, std::memory_order_relaxed);
    list->LastTotalAllocations = 0;
    list->LastAllocateMisses = 0;
    // Chaining comes last because the tuning thread may read the list as soon as the chain mutex
    // is released.
    LookasideChain &chain = ChainOf(poolType);
    AcquireOwnedMutex(&chain.Mutex);
    InsertTailList(&chain.Head, &list->ChainLink);
    ReleaseOwnedMutex(&chain.Mutex);
    return STATUS_SUCCESS;
}

void QvDeleteLookasideList(LookasideList *list)
{
    // Unlinking comes first: a tuning pass after the depth is zeroed would raise it to the minimum
    // again.
    LookasideChain &chain = ChainOf(list->PoolType);
    AcquireOwnedMutex(&chain.Mutex);
    RemoveEntryList(&list->ChainLink);
    ReleaseOwnedMutex(&chain.Mutex);
    list->Depth.store(0, std::memory_order_relaxed);
    list->ChainLink.Flink = DELETED_CHAIN_LINK;
    list->ChainLink.Blink = DELETED_CHAIN_LINK;

    // The whole stack is detached under the mutex and freed afterwards, so the free function never
    // runs with the list locked.
    AcquireOwnedMutex(&list->Mutex);
    void *block = list->FreeListHead;
    list->FreeListHead = nullptr;
    list->CachedCount = 0;
    ReleaseOwnedMutex(&list->Mutex);
    while (block != nullptr) {
        // Must be read before Free, after which the block's memory may no longer be touched.
        void *next = NextCached(block);
        list->Free(block, list);
        block = next;
    }
    DestroyOwnedMutex(&list->Mutex);
}

// Takes the most recently freed block first. A cached block comes back with its old contents,
// apart from the link that overwrote its start.
void *QvAllocateFromLookasideList(LookasideList *list)
{
    BumpEstimate(list->TotalAllocations);
    AcquireOwnedMutex(&list->Mutex);
    void *block = list->FreeListHead;
    if (block != nullptr) {
        list->FreeListHead = NextCached(block);
        list->CachedCount--;
    }
    ReleaseOwnedMutex(&list->Mutex);
    if (block != nullptr) {
        return block;
    }
    // Counted before the call, so an allocation that then fails is still a miss. The mutex is
    // already released, so a slow allocate function does not hold up other threads.
    BumpEstimate(list->AllocateMisses);
    POOL_TYPE poolType = list->PoolType == PagedPool ? PagedPool : NonPagedPool;
    return list->Allocate(poolType, list->BlockSize, list->Tag, list);
}

void QvFreeToLookasideList(LookasideList *list, void *block)
{
    BumpEstimate(list->TotalFrees);
    AcquireOwnedMutex(&list->Mutex);
    // Tuning can push the depth below the current count. With 50 blocks cached and a depth of 4,
    // frees bypass the cache until allocations have drained it below 4.
    if (list->CachedCount < list->Depth.load(std::memory_order_relaxed)) {
        *static_cast<void **>(block) = list->FreeListHead;
        list->FreeListHead = block;
        list->CachedCount++;
        ReleaseOwnedMutex(&list->Mutex);
        return;
    }
    ReleaseOwnedMutex(&list->Mutex);
    BumpEstimate(list->FreeMisses);
    list->Free(block, list);
}

// The change is signed: an idle list must shrink toward the minimum, not wrap past the maximum.
void QvTuneLookasideList(LookasideList *list)
{
    constexpr uint32_t BUSY_ALLOCATIONS = 75;
    constexpr int32_t IDLE_STEP = -10;
    constexpr int32_t QUIET_STEP = -1;
    constexpr uint64_t QUIET_MISSES_PER_THOUSAND = 4;
    constexpr int64_t GROWTH_DIVISOR = 2000;
    constexpr int64_t GROWTH_BASE = 5;
    constexpr int64_t GROWTH_CAP = 30;

    uint32_t total = list->TotalAllocations.load(std::memory_order_relaxed);
    uint32_t misses = list->AllocateMisses.load(std::memory_order_relaxed);
    // Unsigned subtraction stays right when a counter wraps: from 0xFFFFFFF0 to 0x10 is 32
    // allocations.
    uint32_t allocations = total - list->LastTotalAllocations;
    uint32_t missed = misses - list->LastAllocateMisses;
    list->LastTotalAllocations = total;
    list->LastAllocateMisses = misses;

    int32_t depth = list->Depth.load(std::memory_order_relaxed);
    int32_t maximum = list->MaximumDepth;
    int64_t change;
    // Too few allocations make the miss rate meaningless. This branch also keeps the division
    // below from ever seeing zero.
    if (allocations < BUSY_ALLOCATIONS) {
        change = IDLE_STEP;
    } else {
        // Misses per thousand, rounded down, so 9 misses in 2000 count as 4 and are still quiet.
        // The product needs 64 bits once misses exceed about 4.29 million.
        uint64_t rate = uint64_t(missed) * 1000 / allocations;
        if (rate > QUIET_MISSES_PER_THOUSAND) {
            // The step grows with the miss rate and the room left. Rate 100 at depth 56 of 256
            // gives 100 x 200 / 2000 + 5 = 15, so depth 71. The base keeps a nearly full list
            // moving.
            change = std::min<int64_t>(int64_t(rate) * (maximum - depth) / GROWTH_DIVISOR + GROWTH_BASE,
                                       GROWTH_CAP);
        } else {
            change = QUIET_STEP;
        }
    }
    // Depth 8 less 10 is -2 and is lifted to 4. The maximum is applied last, so a list whose
    // maximum is 2 gets 2. The result then always fits 16 bits.
    int64_t updated = std::min<int64_t>(std::max<int64_t>(depth + change, LOOKASIDE_MINIMUM_DEPTH), maximum);
    if (updated != depth) {
        list->Depth.store(uint16_t(updated), std::memory_order_relaxed);
    }
}

namespace {
void TuneLookasideChain(uint32_t poolType)
{
    LookasideChain &chain = ChainOf(poolType);
    AcquireOwnedMutex(&chain.Mutex);
    // The chain runs through the ChainLink members, so each link is moved back by that member's
    // offset to reach its list.
    for (LIST_ENTRY *link = chain.Head.Flink; link != &chain.Head; link = link->Flink) {
        QvTuneLookasideList(reinterpret_cast<LookasideList *>(reinterpret_cast<uint8_t *>(link) -
                                                              offsetof(LookasideList, ChainLink)));
    }
    ReleaseOwnedMutex(&chain.Mutex);
}

// The stop flag is an event so that termination does not wait out the current second.
QvEvent g_StopTuning;
QvThreadHandle g_TuningThread;
// A plain flag without synchronisation, so starting and terminating must not run at the same time.
bool g_TuningThreadStarted = false;

// Three one-second steps: the non-paged chain, the paged chain, a rest. Each chain is thus
// tuned every three seconds.
void TuningThread(void *)
{
    constexpr uint32_t STEP_MILLISECONDS = 1000;
    constexpr uint32_t STEPS = 3;
    for (uint32_t step = 0;; step = (step + 1) % STEPS) {
        if (step == 0) {
            TuneLookasideChain(NonPagedPool);
        } else if (step == 1) {
            TuneLookasideChain(PagedPool);
        }
        // The wait is also the pause between steps. Success means the stop event was set, and
        // other results, such as a timeout, go on to the next step.
        if (QvWaitForEvent(&g_StopTuning, STEP_MILLISECONDS) == STATUS_SUCCESS) {
            return;
        }
    }
}
} // namespace

STATUS InitializeLookasideLists()
{
    return QvCreateLookasideThread();
}

STATUS QvCreateLookasideThread()
{
    // The event must exist before the thread does, because the thread waits on it right after its
    // first pass.
    QvInitializeEvent(&g_StopTuning, true, false);
    STATUS status = QvCreateThread(&g_TuningThread, nullptr, TuningThread, nullptr);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Cannot create lookaside thread:%d.", status);
        QvDestroyEvent(&g_StopTuning);
        g_TuningThread = QvThreadHandle();
        // Keeps a later TerminateLookasideLists from waiting for a thread that never started.
        g_TuningThreadStarted = false;
        return STATUS_UNSUCCESSFUL;
    }
    g_TuningThreadStarted = true;
    return STATUS_SUCCESS;
}

void TerminateLookasideLists()
{
    if (!g_TuningThreadStarted) {
        return;
    }
    // The order matters: the thread uses the event until it exits, so the event is destroyed only
    // after the join. Lists stay usable afterwards with their depths no longer adjusted.
    QvSetEvent(&g_StopTuning);
    QvWaitForThread(&g_TuningThread, nullptr);
    QvDestroyEvent(&g_StopTuning);
    g_TuningThreadStarted = false;
}
