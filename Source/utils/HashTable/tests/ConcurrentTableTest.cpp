#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "TableFixture.h"

namespace {
constexpr uint32_t THREADS = 8;
constexpr uint64_t KEYS_PER_THREAD = 1500;

// Eight threads insert, look up and remove their own keys and look up everyone else's while
// the table doubles from 4 buckets several times under them. Removals take the table lock
// shared like every other access, so none can touch a bucket that a resize is moving.
void RunConcurrently(bool spinLocks)
{
    IdentityKeys keys;
    HashTable table;
    ASSERT_EQ(table.Initialize(&keys, 4, true, spinLocks), STATUS_SUCCESS);
    table.SetGrowthThreshold(2);
    std::vector<Record> records(THREADS * KEYS_PER_THREAD);
    for (uint64_t i = 0; i < records.size(); i++) {
        records[i].Key = i;
    }
    std::atomic<uint32_t> failures{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            Record *mine = &records[t * KEYS_PER_THREAD];
            for (uint64_t i = 0; i < KEYS_PER_THREAD; i++) {
                failures += !InsertRecord(&table, &mine[i]);
                failures += FindRecord(&table, mine[i].Key) != &mine[i];
                // Another thread's key: present or not, the answer must be that record or nothing.
                uint64_t other = ((t + 1) % THREADS) * KEYS_PER_THREAD + i;
                Record *seen = FindRecord(&table, other);
                failures += seen != nullptr && seen != &records[other];
                if (i % 2 == 1) {
                    failures += !RemoveRecord(&table, mine[i - 1].Key);
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_GE(table.GetBucketCount(), 1024u);
    uint64_t total = 0;
    for (uint32_t i = 0; i < table.GetBucketCount(); i++) {
        total += table.GetBucketEntryCount(i);
    }
    EXPECT_EQ(total, records.size() / 2);
    for (uint64_t i = 0; i < records.size(); i++) {
        EXPECT_EQ(FindRecord(&table, i), i % 2 == 1 ? &records[i] : nullptr) << i;
    }
}

TEST(HashTableConcurrency, InsertFindRemoveWhileDoublingReadWriteBuckets)
{
    RunConcurrently(false);
}

TEST(HashTableConcurrency, InsertFindRemoveWhileDoublingSpinBuckets)
{
    RunConcurrently(true);
}
} // namespace

namespace {
// A thread that holds the table lock may take it again while a growth waits for the lock
// exclusively (as a read-write lock allows recursive readers); the growth runs once both are
// released.
TEST(HashTableConcurrency, NestedTableLockWhileGrowthWaits)
{
    IdentityKeys keys;
    HashTable table;
    ASSERT_EQ(table.Initialize(&keys, 4, true, false), STATUS_SUCCESS);
    table.SetGrowthThreshold(1);
    std::vector<Record> records(8);
    for (uint64_t i = 0; i < records.size(); i++) {
        records[i].Key = i;
    }
    table.LockTable();
    std::atomic<bool> inserted{false};
    // Two entries in bucket 0 request growth; the inserting thread's unlock then waits for us.
    std::thread grower([&] {
        for (Record &record : records) {
            InsertRecord(&table, &record);
        }
        inserted = true;
    });
    // Keys 0-3 go in before key 4 fills bucket 0 twice; wait for them however slow the
    // grower is to start, then give it time to reach the growth.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (FindRecord(&table, 3) == nullptr && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(FindRecord(&table, 0), &records[0]) << "nested lookup while the growth waits";
    EXPECT_FALSE(inserted.load()) << "the growth must wait for the outer hold";
    table.UnlockTable();
    grower.join();
    EXPECT_GT(table.GetBucketCount(), 4u);
    for (Record &record : records) {
        EXPECT_EQ(FindRecord(&table, record.Key), &record);
    }
}
} // namespace

namespace {
// Runs `body` on its own thread and fails the test (ending the process, since a deadlocked
// thread cannot be joined) unless it returns within the time limit.
void FinishesWithin(std::chrono::seconds limit, const std::function<void()> &body)
{
    std::atomic<bool> done{false};
    std::thread runner([&] {
        body();
        done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!done) {
        ADD_FAILURE() << "deadlock: still running after " << limit.count() << " s";
        std::fflush(stdout);
        std::_Exit(1);
    }
    runner.join();
}

// A thread that holds table A and takes table B twice, while B's writer comes and goes: the
// second hold of B must not wait for the writer, which waits for the first.
TEST(TableLockConcurrency, SecondHoldOfATableNeverWaitsForItsWriter)
{
    TableLock a, b;
    ASSERT_EQ(a.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(b.Initialize(), STATUS_SUCCESS);
    // The window is a few instructions of the writer wide: run for a while, on several readers.
    FinishesWithin(std::chrono::seconds(30), [&] {
        std::atomic<bool> readersDone{false};
        std::thread writer([&] {
            while (!readersDone) {
                b.LockExclusive();
                b.UnlockExclusive();
            }
        });
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        std::vector<std::thread> readers;
        for (int r = 0; r < 4; r++) {
            readers.emplace_back([&] {
                while (std::chrono::steady_clock::now() < until) {
                    a.LockShared();
                    b.LockShared();
                    b.LockShared();
                    EXPECT_TRUE(b.CurrentThreadHoldsShared());
                    b.UnlockShared();
                    b.UnlockShared();
                    a.UnlockShared();
                    EXPECT_FALSE(b.CurrentThreadHoldsShared());
                }
            });
        }
        for (auto &reader : readers) {
            reader.join();
        }
        readersDone = true;
        writer.join();
    });
    EXPECT_FALSE(a.CurrentThreadHoldsShared());
    EXPECT_FALSE(b.CurrentThreadHoldsShared());
    a.Destroy();
    b.Destroy();
}

// Holding one table does not keep another from growing when its own hold ends.
TEST(HashTableConcurrency, TableGrowsWhileTheThreadHoldsAnotherTable)
{
    IdentityKeys keys;
    HashTable held, growing;
    ASSERT_EQ(held.Initialize(&keys, 4, true, false), STATUS_SUCCESS);
    ASSERT_EQ(growing.Initialize(&keys, 4, true, false), STATUS_SUCCESS);
    growing.SetGrowthThreshold(1);
    std::vector<Record> records(8);
    for (uint64_t i = 0; i < records.size(); i++) {
        records[i].Key = i * 4; // all in bucket 0 of 4
    }
    uint32_t bucketsWhileHeld = 0;
    FinishesWithin(std::chrono::seconds(20), [&] {
        held.LockTable();
        for (Record &record : records) {
            InsertRecord(&growing, &record);
        }
        bucketsWhileHeld = growing.GetBucketCount();
        held.UnlockTable();
    });
    EXPECT_GT(bucketsWhileHeld, 4u) << "grown before the other table was released";
    for (Record &record : records) {
        EXPECT_EQ(FindRecord(&growing, record.Key), &record);
    }
}
} // namespace
