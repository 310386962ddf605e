#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Lookaside.h"

namespace {
constexpr uint32_t TEST_TAG = PoolTag("LaTs");

// Counts what reaches the list's backing functions.
struct Backing {
    int Allocated = 0;
    int Freed = 0;
};
Backing g_Backing;

void *CountingAllocate(POOL_TYPE type, size_t size, uint32_t tag, LookasideList *)
{
    g_Backing.Allocated++;
    return AllocatePool(type, size, tag);
}

void CountingFree(void *block, LookasideList *list)
{
    g_Backing.Freed++;
    FreePool(block, list->Tag);
}

class LookasideTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_Backing = {};
        ASSERT_EQ(QvInitializeLookasideList(&m_List, CountingAllocate, CountingFree, NonPagedPool, 0, 32,
                                            TEST_TAG, 0),
                  STATUS_SUCCESS);
    }
    void TearDown() override
    {
        QvDeleteLookasideList(&m_List);
        EXPECT_EQ(g_Backing.Allocated, g_Backing.Freed);
        PoolFaults::Reset();
    }

    // Allocates count blocks and frees them all again.
    void Cycle(int count)
    {
        std::vector<void *> blocks;
        for (int i = 0; i < count; i++) {
            blocks.push_back(QvAllocateFromLookasideList(&m_List));
            ASSERT_NE(blocks.back(), nullptr);
        }
        for (void *block : blocks) {
            QvFreeToLookasideList(&m_List, block);
        }
    }

    // Sets the statistics as if these had happened since the last tuning, then tunes.
    void TuneAfter(uint32_t allocations, uint32_t misses)
    {
        m_List.TotalAllocations.store(m_List.LastTotalAllocations + allocations);
        m_List.AllocateMisses.store(m_List.LastAllocateMisses + misses);
        QvTuneLookasideList(&m_List);
    }

    LookasideList m_List;
};

TEST_F(LookasideTest, InitialisationDefaultsAndLimits)
{
    EXPECT_EQ(m_List.Depth.load(), 4u);
    EXPECT_EQ(m_List.MaximumDepth, 256u);

    struct Case {
        uint32_t MaximumDepth;
        uint32_t BlockSize;
        STATUS Status;
        uint16_t StoredMaximum;
        uint32_t StoredSize;
    };
    const Case cases[] = {
        {0, 3, STATUS_SUCCESS, 256, 8},
        {1024, 100, STATUS_SUCCESS, 1024, 100},
        {1025, 100, STATUS_INVALID_PARAMETER_8, 0, 0},
        // 66,000 is 464 in 16 bits: taken whole it is refused.
        {66000, 100, STATUS_INVALID_PARAMETER_8, 0, 0},
        {65536, 100, STATUS_INVALID_PARAMETER_8, 0, 0},
    };
    for (const Case &c : cases) {
        LookasideList list{};
        EXPECT_EQ(QvInitializeLookasideList(&list, nullptr, nullptr, PagedPool, 0, c.BlockSize, TEST_TAG,
                                            c.MaximumDepth),
                  c.Status);
        if (QV_SUCCESS(c.Status)) {
            EXPECT_EQ(list.MaximumDepth, c.StoredMaximum);
            EXPECT_EQ(list.BlockSize, c.StoredSize);
            void *block = QvAllocateFromLookasideList(&list);
            ASSERT_NE(block, nullptr);
            QvFreeToLookasideList(&list, block);
            QvDeleteLookasideList(&list);
            EXPECT_EQ(list.ChainLink.Flink, reinterpret_cast<LIST_ENTRY *>(uintptr_t(0xBADB0D00)));
        } else {
            EXPECT_EQ(list.MaximumDepth, 0u);
        }
    }
}

TEST_F(LookasideTest, CachesUpToItsDepthAndCountsMisses)
{
    Cycle(6);
    EXPECT_EQ(g_Backing.Allocated, 6);
    // Depth 4: two of the six frees found the cache full.
    EXPECT_EQ(g_Backing.Freed, 2);
    EXPECT_EQ(m_List.CachedCount, 4u);
    EXPECT_EQ(m_List.FreeMisses.load(), 2u);
    EXPECT_EQ(m_List.AllocateMisses.load(), 6u);

    Cycle(4);
    EXPECT_EQ(g_Backing.Allocated, 6) << "four allocations served from the cache";
    EXPECT_EQ(m_List.TotalAllocations.load(), 10u);
    EXPECT_EQ(m_List.TotalFrees.load(), 10u);
}

TEST_F(LookasideTest, AllocateFailureReachesTheCaller)
{
    PoolFaults::FailTag(TEST_TAG);
    EXPECT_EQ(QvAllocateFromLookasideList(&m_List), nullptr);
    g_Backing.Allocated--;
}

TEST_F(LookasideTest, TuningSteps)
{
    struct Case {
        const char *Name;
        uint16_t DepthBefore;
        uint16_t Maximum;
        uint32_t Allocations;
        uint32_t Misses;
        uint16_t DepthAfter;
    };
    const Case cases[] = {
        {"rate 10 grows by 10 x 252 / 2000 + 5", 4, 256, 1000, 10, 10},
        {"rate 4 shrinks by 1", 20, 256, 1000, 4, 19},
        {"74 allocations shrink by 10", 20, 256, 74, 74, 10},
        {"never below 4", 8, 256, 0, 0, 4},
        {"idle at 4 stays at 4", 4, 256, 0, 0, 4},
        {"every allocation missed: step capped at 30", 4, 1024, 1000, 1000, 34},
        {"never above the maximum", 250, 256, 1000, 1000, 256},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        m_List.MaximumDepth = c.Maximum;
        m_List.Depth.store(c.DepthBefore);
        TuneAfter(c.Allocations, c.Misses);
        EXPECT_EQ(m_List.Depth.load(), c.DepthAfter);
    }
}

// A busy list whose allocations miss grows its depth step by step; once the load stops, the
// depth falls back to 4 and stays there instead of wrapping to the maximum.
TEST_F(LookasideTest, DepthFollowsTheLoadAndReturnsToFourWhenIdle)
{
    uint16_t previous = m_List.Depth.load();
    for (int round = 0; round < 5; round++) {
        Cycle(200 + 40 * round);
        QvTuneLookasideList(&m_List);
        EXPECT_GT(m_List.Depth.load(), previous) << "round " << round;
        previous = m_List.Depth.load();
    }
    EXPECT_GT(previous, 40u);

    for (int idle = 0; idle < 40; idle++) {
        QvTuneLookasideList(&m_List);
        EXPECT_LE(m_List.Depth.load(), previous);
        previous = m_List.Depth.load();
    }
    EXPECT_EQ(m_List.Depth.load(), 4u);

    // Lowering the depth frees nothing at once; frees simply stop caching while the count is
    // at or above the new depth.
    ASSERT_GT(m_List.CachedCount, 4u);
    int allocatedBefore = g_Backing.Allocated;
    int freedBefore = g_Backing.Freed;
    Cycle(1);
    EXPECT_EQ(g_Backing.Allocated, allocatedBefore) << "served from the cache";
    EXPECT_EQ(g_Backing.Freed, freedBefore + 1) << "returned to the heap";
}

TEST(LookasideThread, StartsAndStops)
{
    ASSERT_EQ(InitializeLookasideLists(), STATUS_SUCCESS);
    TerminateLookasideLists();
    // A second terminate has nothing left to stop.
    TerminateLookasideLists();
}

// The thread's first step tunes the non-paged chain at once, so a busy list on it grows without
// the test waiting out a cycle.
TEST(LookasideThread, TunesTheListsOnItsChains)
{
    LookasideList list;
    ASSERT_EQ(QvInitializeLookasideList(&list, nullptr, nullptr, NonPagedPool, 0, 16, TEST_TAG, 0),
              STATUS_SUCCESS);
    std::vector<void *> blocks;
    for (int i = 0; i < 500; i++) {
        blocks.push_back(QvAllocateFromLookasideList(&list));
    }
    for (void *block : blocks) {
        QvFreeToLookasideList(&list, block);
    }
    ASSERT_EQ(InitializeLookasideLists(), STATUS_SUCCESS);
    for (int wait = 0; wait < 2000 && list.Depth.load() == LOOKASIDE_MINIMUM_DEPTH; wait++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    TerminateLookasideLists();
    EXPECT_EQ(list.Depth.load(), LOOKASIDE_MINIMUM_DEPTH + 30) << "every allocation missed: the capped step";
    QvDeleteLookasideList(&list);
}

TEST(LookasideThread, FailedStartIsReportedAndLeavesNothingToStop)
{
    // Starting a thread allocates its start block first; that allocation fails.
    PoolFaults::FailNth(1);
    EXPECT_EQ(QvCreateLookasideThread(), STATUS_UNSUCCESSFUL);
    PoolFaults::Reset();
    TerminateLookasideLists();
}
} // namespace

// Threads allocate and free while the depth is tuned under them: a block is never handed to two
// holders at once (each holder stamps its block and checks the stamp before freeing it).
TEST(LookasideConcurrency, SharedListUnderTuning)
{
    LookasideList list;
    ASSERT_EQ(QvInitializeLookasideList(&list, nullptr, nullptr, PagedPool, 0, 64, TEST_TAG, 64),
              STATUS_SUCCESS);
    std::atomic<bool> stop{false};
    std::atomic<int> collisions{0};
    std::thread tuner([&] {
        while (!stop.load()) {
            QvTuneLookasideList(&list);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (uint64_t t = 1; t <= 4; t++) {
        workers.emplace_back([&, t] {
            std::vector<uint64_t *> held;
            for (int i = 0; i < 3000; i++) {
                auto *block = static_cast<uint64_t *>(QvAllocateFromLookasideList(&list));
                block[1] = t;
                held.push_back(block);
                if (held.size() == 8 || i % 3 == 0) {
                    for (uint64_t *mine : held) {
                        collisions += mine[1] != t;
                        QvFreeToLookasideList(&list, mine);
                    }
                    held.clear();
                }
            }
            for (uint64_t *mine : held) {
                QvFreeToLookasideList(&list, mine);
            }
        });
    }
    for (auto &worker : workers) {
        worker.join();
    }
    stop = true;
    tuner.join();
    EXPECT_EQ(collisions.load(), 0);
    EXPECT_LE(list.CachedCount, list.MaximumDepth);
    QvDeleteLookasideList(&list);
}
