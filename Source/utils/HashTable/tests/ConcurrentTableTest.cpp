#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
