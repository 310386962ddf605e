/*
 * Serves tagged blocks from the C heap, with two test facilities on the same path. AllocatePool
 * first asks ShouldInjectFailure whether to fail on purpose, and CountBlock then records a block
 * that was obtained; FreePool counts the block out before freeing it. The PoolNew functions and
 * PoolDelete go through these two with the object tag. The shared state is held in relaxed
 * atomics, so each counter is exact but several read together are not one snapshot.
 */
#include "Pool.h"

#include <atomic>
#include <malloc.h>

#include <cstdlib>

#include "Trace.h"

namespace {
std::atomic<uint64_t> g_FailCountdown{0};
std::atomic<uint32_t> g_FailTag{0};
std::atomic<uint64_t> g_Injected{0};

struct WatchedTag {
    // 0 marks a free slot.
    std::atomic<uint32_t> Tag{0};
    std::atomic<int64_t> Outstanding{0};
    std::atomic<int64_t> Peak{0};
    std::atomic<int64_t> Bytes{0};
};
WatchedTag g_Watched[4];
std::atomic<bool> g_Watching{false};

// change: +1 for an allocation, -1 for a free.
void CountBlock(uint32_t tag, void *block, int64_t change)
{
    if (!g_Watching.load(std::memory_order_relaxed)) {
        return;
    }
    for (WatchedTag &watched : g_Watched) {
        if (watched.Tag.load(std::memory_order_relaxed) == tag) {
            int64_t now = watched.Outstanding.fetch_add(change, std::memory_order_relaxed) + change;
            int64_t peak = watched.Peak.load(std::memory_order_relaxed);
            // A failed exchange reloads peak, so the loop ends once this count is stored or
            // another thread has stored one at least as high.
            while (now > peak && !watched.Peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
            }
            // The heap's usable size, which can exceed the requested one, is read for both
            // changes, so a block subtracts what it added.
            watched.Bytes.fetch_add(change * int64_t(malloc_usable_size(block)), std::memory_order_relaxed);
            return;
        }
    }
}

bool ShouldInjectFailure(uint32_t tag)
{
    uint32_t failTag = g_FailTag.load(std::memory_order_relaxed);
    // A tag match fails without using up the countdown.
    if (failTag != 0 && failTag == tag) {
        g_Injected.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    uint64_t countdown = g_FailCountdown.load(std::memory_order_relaxed);
    while (countdown != 0) {
        if (g_FailCountdown.compare_exchange_weak(countdown, countdown - 1, std::memory_order_relaxed)) {
            // Only the thread that moves 1 to 0 fails: after FailNth(3) two allocations take 3 to
            // 2 and 2 to 1, and the third is refused.
            if (countdown == 1) {
                g_Injected.fetch_add(1, std::memory_order_relaxed);
                return true;
            }
            return false;
        }
    }
    return false;
}
} // namespace

void *AllocatePool(POOL_TYPE, size_t size, uint32_t tag)
{
    void *block = nullptr;
    if (!ShouldInjectFailure(tag)) {
        // malloc(0) may return null, which would look like a failure, so an empty request takes
        // one byte.
        block = std::malloc(size == 0 ? 1 : size);
    }
    if (block == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Allocation failure.");
    } else {
        CountBlock(tag, block, 1);
    }
    return block;
}

void FreePool(void *block, uint32_t tag)
{
    if (block != nullptr) {
        // Done before the free, because CountBlock reads the block's usable size. The tag must be
        // the one used to allocate, or the counts drift.
        CountBlock(tag, block, -1);
    }
    std::free(block);
}

void *PoolNew(size_t size)
{
    return AllocatePool(NonPagedPool, size, POOL_TAG_OBJECT);
}

void *PoolNewPaged(size_t size, uintptr_t)
{
    return AllocatePool(PagedPool, size, POOL_TAG_OBJECT);
}

void *PoolNewArray(size_t size)
{
    return AllocatePool(NonPagedPool, size, POOL_TAG_OBJECT);
}

void *PlacementNew(size_t, void *address)
{
    return address;
}

void PoolDelete(void *block)
{
    FreePool(block, POOL_TAG_OBJECT);
}

namespace PoolFaults {
void FailNth(uint64_t n)
{
    g_FailCountdown.store(n, std::memory_order_relaxed);
}

void FailTag(uint32_t tag)
{
    g_FailTag.store(tag, std::memory_order_relaxed);
}

void Reset()
{
    g_FailCountdown.store(0, std::memory_order_relaxed);
    g_FailTag.store(0, std::memory_order_relaxed);
    g_Injected.store(0, std::memory_order_relaxed);
}

uint64_t InjectedFailures()
{
    return g_Injected.load(std::memory_order_relaxed);
}
} // namespace PoolFaults

namespace PoolTagCounts {
bool Watch(uint32_t tag)
{
    for (WatchedTag &watched : g_Watched) {
        // Set anew for each slot, since a failed exchange overwrites it with the tag found there.
        uint32_t free = 0;
        if (watched.Tag.load(std::memory_order_relaxed) == tag ||
            watched.Tag.compare_exchange_strong(free, tag, std::memory_order_relaxed)) {
            // Watching a tag again restarts its counts; blocks allocated earlier and freed later
            // can take Outstanding below 0.
            watched.Outstanding.store(0, std::memory_order_relaxed);
            watched.Peak.store(0, std::memory_order_relaxed);
            watched.Bytes.store(0, std::memory_order_relaxed);
            g_Watching.store(true, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

namespace {
// One of a watched tag's counts, 0 when the tag is not watched.
int64_t WatchedCount(uint32_t tag, std::atomic<int64_t> WatchedTag::*count)
{
    for (WatchedTag &watched : g_Watched) {
        if (watched.Tag.load(std::memory_order_relaxed) == tag) {
            return (watched.*count).load(std::memory_order_relaxed);
        }
    }
    return 0;
}
} // namespace

int64_t Outstanding(uint32_t tag)
{
    return WatchedCount(tag, &WatchedTag::Outstanding);
}

int64_t Peak(uint32_t tag)
{
    return WatchedCount(tag, &WatchedTag::Peak);
}

int64_t OutstandingBytes(uint32_t tag)
{
    return WatchedCount(tag, &WatchedTag::Bytes);
}

void Reset()
{
    // With this off, CountBlock returns before searching the slots.
    g_Watching.store(false, std::memory_order_relaxed);
    for (WatchedTag &watched : g_Watched) {
        watched.Tag.store(0, std::memory_order_relaxed);
        watched.Outstanding.store(0, std::memory_order_relaxed);
        watched.Peak.store(0, std::memory_order_relaxed);
        watched.Bytes.store(0, std::memory_order_relaxed);
    }
}
} // namespace PoolTagCounts
