/*
 * Tests that ReentrantMutex lets its owner nest, frees the lock at the outermost release, and
 * keeps other threads out meanwhile.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "ReentrantMutex.h"

namespace {
// Whether another thread could take the mutex right now.
bool FreeForOtherThreads(ReentrantMutex *mutex)
{
    bool free = false;
    std::thread([&] {
        // Probes the underlying pthread mutex directly, so the probe leaves Owner and Recursion
        // untouched.
        int result = pthread_mutex_trylock(&mutex->Lock.Mutex);
        free = result == 0;
        if (free) {
            pthread_mutex_unlock(&mutex->Lock.Mutex);
        }
    }).join();
    return free;
}

TEST(ReentrantMutexTest, TheOwnerReentersAndOnlyTheOutermostReleaseFreesIt)
{
    ReentrantMutex mutex;
    InitializeReentrantMutex(&mutex);
    AcquireReentrantMutex(&mutex);
    AcquireReentrantMutex(&mutex);
    {
        ReentrantMutexHolder third(&mutex);
        EXPECT_EQ(mutex.Recursion, 3u);
        EXPECT_EQ(mutex.Lock.Owner.load(), QvCurrentThreadId());
    }
    // The holder's end brought the count from 3 to 2; this release makes it 1, so the mutex stays
    // held until the next one.
    ReleaseReentrantMutex(&mutex);
    EXPECT_FALSE(FreeForOtherThreads(&mutex));
    EXPECT_EQ(mutex.Lock.Owner.load(), QvCurrentThreadId());
    ReleaseReentrantMutex(&mutex);
    EXPECT_EQ(mutex.Lock.Owner.load(), 0);
    EXPECT_TRUE(FreeForOtherThreads(&mutex));
    DestroyReentrantMutex(&mutex);
}

// Threads that each nest the lock still exclude one another: an unguarded counter stays exact.
TEST(ReentrantMutexTest, NestedHoldersOnSeveralThreadsExcludeEachOther)
{
    ReentrantMutex mutex;
    InitializeReentrantMutex(&mutex);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; i++) {
                // Each pass takes the count to 2 and back to 0, so the lock is really handed over
                // between passes; 4 threads times 5000 passes give 20000.
                ReentrantMutexHolder outer(&mutex);
                ReentrantMutexHolder inner(&mutex);
                counter++;
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, 20000);
    DestroyReentrantMutex(&mutex);
}
} // namespace
