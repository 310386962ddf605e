/*
 * Runs a HashTable through insertion, lookup, removal, ordering, growth and failed allocations,
 * with one fixture repeated for three combinations of bucket layout and lock type. Keys hash to
 * themselves, so a key modulo the bucket count names its bucket and each test can fill chosen
 * buckets. The fixture owns the records and the table links them in place through their list
 * entries. Growth is set off by ordinary inserts, and the bucket count is read after the insert
 * has returned. A separate test covers the growth condition at a product too large for 32 bits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>

#include "Pool.h"
#include "TableFixture.h"

namespace {
struct Layout {
    bool CacheAligned;
    bool SpinLocks;
};

class HashTableTest : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override { ASSERT_EQ(Init(16), STATUS_SUCCESS); }
    // An injected failure left armed would hit the allocations of whichever test runs next.
    void TearDown() override { PoolFaults::Reset(); }

    // Replaces the current table with an empty one but leaves m_Records alone, so a caller that
    // starts over must clear the records itself.
    STATUS Init(uint32_t buckets)
    {
        m_Table = std::make_unique<HashTable>();
        return m_Table->Initialize(&m_Keys, buckets, GetParam().CacheAligned, GetParam().SpinLocks);
    }

    // Records with the given keys, inserted in that order.
    void InsertKeys(const std::vector<uint64_t> &keys)
    {
        for (uint64_t key : keys) {
            // Each record has its own heap block because the table keeps pointers to its Link.
            // Records stored by value would move when the vector grows.
            m_Records.push_back(std::make_unique<Record>(Record{{}, key}));
            ASSERT_TRUE(InsertRecord(m_Table.get(), m_Records.back().get()));
        }
    }

    uint64_t TotalEntries()
    {
        uint64_t total = 0;
        for (uint32_t i = 0; i < m_Table->GetBucketCount(); i++) {
            total += m_Table->GetBucketEntryCount(i);
        }
        return total;
    }

    IdentityKeys m_Keys;
    std::unique_ptr<HashTable> m_Table;
    std::vector<std::unique_ptr<Record>> m_Records;
};

TEST_P(HashTableTest, FindsInsertedAndForgetsRemoved)
{
    // Modulo 16, keys 5, 21 and 37 share bucket 5 and key 6 lands in bucket 6. Key 53 also maps to
    // bucket 5, so its failed lookup has to pass real entries.
    InsertKeys({5, 21, 37, 6});
    EXPECT_EQ(FindRecord(m_Table.get(), 21), m_Records[1].get());
    EXPECT_EQ(FindRecord(m_Table.get(), 53), nullptr);
    Record duplicate{{}, 37};
    EXPECT_FALSE(InsertRecord(m_Table.get(), &duplicate));
    EXPECT_EQ(m_Table->GetBucketEntryCount(5), 3u);

    EXPECT_TRUE(RemoveRecord(m_Table.get(), 21));
    EXPECT_FALSE(RemoveRecord(m_Table.get(), 21));
    EXPECT_EQ(FindRecord(m_Table.get(), 21), nullptr);
    EXPECT_EQ(BucketKeys(m_Table.get(), 5), (std::vector<uint64_t>{5, 37}));
    EXPECT_EQ(m_Table->GetBucketEntryCount(5), 2u);
}

TEST_P(HashTableTest, BucketStaysInMatchOrder)
{
    // All five keys are multiples of 16 and share bucket 0. They arrive unsorted, so the ascending
    // result comes from the match object and not from arrival order.
    InsertKeys({48, 16, 80, 0, 32});
    EXPECT_EQ(BucketKeys(m_Table.get(), 0), (std::vector<uint64_t>{0, 16, 32, 48, 80}));
}

// The match object decides: an answer of 1 ends the search even when a match lies further on.
TEST_P(HashTableTest, StopAnswerEndsTheSearch)
{
    // Both keys fall in bucket 3 with 3 ahead of 19, so the stop answer arrives before the wanted
    // entry is reached.
    InsertKeys({3, 19});
    struct StopAtFirst final : HashMatch {
        HashMatchResult Compare(LIST_ENTRY *, const void *) override { return HashMatchStop; }
        void LinkEntry(LIST_ENTRY *head, LIST_ENTRY *entry) override { InsertTailList(head, entry); }
    } stop;
    uint64_t key = 19;
    HashBucketAccess access(m_Table.get(), &key, HashBucketAccess::Shared);
    // Starts as a valid pointer so that the null check below proves Find overwrites it on failure.
    LIST_ENTRY *entry = &m_Records[0]->Link;
    EXPECT_EQ(access.Find(&stop, &entry), STATUS_NOT_FOUND);
    EXPECT_EQ(entry, nullptr);
}

struct GrowthCase {
    const char *Name;
    uint32_t Threshold;
    std::vector<uint64_t> Keys;
    uint32_t BucketsAfter;
};

// Keeps a's keys first. The growth cases depend on this: the bucket 0 keys must come last, so that
// the fifth of them arrives when the total is already at its final value.
std::vector<uint64_t> Concat(std::vector<uint64_t> a, const std::vector<uint64_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Range(0, 5, 16) gives 0, 16, 32, 48, 64, which all fall in bucket 0 of 16.
std::vector<uint64_t> Range(uint64_t first, uint64_t count, uint64_t step = 1)
{
    std::vector<uint64_t> keys;
    for (uint64_t i = 0; i < count; i++) {
        keys.push_back(first + i * step);
    }
    return keys;
}

// With 16 buckets and threshold 4, a fifth entry in a bucket requests growth; the table doubles
// only when it holds 16 entries in all (4 x total >= buckets x threshold).
TEST_P(HashTableTest, GrowsWhenABucketOverfillsAndTheTableIsFullEnough)
{
    // The limit is 16 x 4 = 64. Five entries give 4 x 5 = 20 and fifteen give 60, both too few,
    // while sixteen give exactly 64 and double the table. In the last case the total is ample (4 x
    // 64 = 256), but no bucket passes four entries, so nothing asks for growth.
    const GrowthCase cases[] = {
        {"fifth entry alone", 4, Range(0, 5, 16), 16},
        {"fifth entry with 16 in all", 4, Concat(Range(1, 11), Range(0, 5, 16)), 32},
        {"fifth entry with 15 in all", 4, Concat(Range(1, 10), Range(0, 5, 16)), 16},
        {"threshold 0 never grows", 0, Range(0, 200), 16},
        {"four per bucket do not request", 4, Range(0, 64), 16},
    };
    for (const GrowthCase &c : cases) {
        SCOPED_TRACE(c.Name);
        // Without this the lookups at the end of the case would also search for records of earlier
        // cases, which the new table does not hold.
        m_Records.clear();
        ASSERT_EQ(Init(16), STATUS_SUCCESS);
        m_Table->SetGrowthThreshold(c.Threshold);
        InsertKeys(c.Keys);
        EXPECT_EQ(m_Table->GetBucketCount(), c.BucketsAfter);
        EXPECT_EQ(TotalEntries(), c.Keys.size());
        for (const auto &record : m_Records) {
            EXPECT_EQ(FindRecord(m_Table.get(), record->Key), record.get());
        }
    }
}

// A doubling moves each entry to hash modulo the new count and keeps every bucket's order.
TEST_P(HashTableTest, DoublingKeepsEntriesAndTheirOrder)
{
    std::vector<uint64_t> keys(400);
    std::iota(keys.begin(), keys.end(), 0);
    // The fixed seed keeps the insertion order the same from run to run, so a failure can be
    // repeated.
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(7));
    InsertKeys(keys);
    m_Table->SetGrowthThreshold(4);
    // Key 1000 goes to bucket 8, which already holds 25 entries. One insert gives one doubling:
    // the table stops at 32 buckets although about 12 entries per bucket still exceed the
    // threshold.
    Record trigger{{}, 1000};
    ASSERT_TRUE(InsertRecord(m_Table.get(), &trigger));
    ASSERT_EQ(m_Table->GetBucketCount(), 32u);

    EXPECT_EQ(TotalEntries(), keys.size() + 1);
    // Old bucket 8 held 8, 24, 40, 56 and so on. After the split 8 and 40 belong in bucket 8 and
    // 24 and 56 in bucket 24, each half still ascending.
    for (uint32_t i = 0; i < 32; i++) {
        std::vector<uint64_t> inBucket = BucketKeys(m_Table.get(), i);
        EXPECT_EQ(inBucket.size(), m_Table->GetBucketEntryCount(i));
        EXPECT_TRUE(std::is_sorted(inBucket.begin(), inBucket.end())) << "bucket " << i;
        for (uint64_t key : inBucket) {
            EXPECT_EQ(key % 32, i);
        }
    }
    for (const auto &record : m_Records) {
        EXPECT_EQ(FindRecord(m_Table.get(), record->Key), record.get());
    }
}

TEST_P(HashTableTest, AllocationFailuresLeaveTheTableAsItWas)
{
    PoolFaults::FailTag(PoolTag("QVHb"));
    HashTable fresh;
    EXPECT_EQ(fresh.Initialize(&m_Keys, 16, GetParam().CacheAligned, GetParam().SpinLocks),
              STATUS_INSUFFICIENT_RESOURCES);

    PoolFaults::Reset();
    InsertKeys(Range(0, 40));
    PoolFaults::FailTag(PoolTag("QVHb"));
    // The explicit resize has to report the failure to its caller, whereas the growth further down
    // fails without the insert noticing.
    EXPECT_EQ(m_Table->Resize(64), STATUS_INSUFFICIENT_RESOURCES);
    PoolFaults::Reset();
    EXPECT_EQ(m_Table->GetBucketCount(), 16u);
    for (const auto &record : m_Records) {
        EXPECT_EQ(FindRecord(m_Table.get(), record->Key), record.get());
    }

    // A growth that cannot allocate clears its request and keeps the old size.
    m_Table->SetGrowthThreshold(2);
    PoolFaults::FailTag(PoolTag("QVHb"));
    // Bucket 8 holds 8 and 24, so key 1000 is its third entry against a threshold of 2, and 4 x 41
    // is well over 16 x 2. The growth is therefore really attempted, and the insert must succeed
    // without it.
    Record trigger{{}, 1000};
    ASSERT_TRUE(InsertRecord(m_Table.get(), &trigger));
    EXPECT_EQ(m_Table->GetBucketCount(), 16u);
    PoolFaults::Reset();
    EXPECT_EQ(FindRecord(m_Table.get(), 1000), &trigger);
}

// The new expression must yield null instead of throwing, so code that creates a table this way
// has to test the pointer.
TEST_P(HashTableTest, PoolNewFailureGivesNull)
{
    PoolFaults::FailTag(POOL_TAG_OBJECT);
    EXPECT_EQ(new HashTable, nullptr);
}

// The generator turns the flags into suffixes such as AlignedReadWrite, because test names must be
// unique and limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, HashTableTest,
                         ::testing::Values(Layout{true, false}, Layout{false, false}, Layout{true, true}),
                         [](const auto &info) {
                             return std::string(info.param.CacheAligned ? "Aligned" : "Packed") +
                                    (info.param.SpinLocks ? "Spin" : "ReadWrite");
                         });

// buckets x threshold is 2^32 here: in 32 bits it wraps to 0 and the growth test would pass
// for any fill. In 64 bits a single overfilled bucket in 8192 is far from due.
TEST(HashTableGrowthArithmetic, ProductBeyond32BitsIsNotDue)
{
    constexpr uint32_t buckets = 8192;
    constexpr uint32_t threshold = 524288;
    IdentityKeys keys;
    HashTable table;
    ASSERT_EQ(table.Initialize(&keys, buckets, true, false), STATUS_SUCCESS);
    table.SetGrowthThreshold(threshold);
    // Linking at the tail takes constant time, which matters for a chain that reaches 524,289
    // entries.
    struct Append final : HashMatch {
        HashMatchResult Compare(LIST_ENTRY *, const void *) override { return HashMatchContinue; }
        void LinkEntry(LIST_ENTRY *head, LIST_ENTRY *entry) override { InsertTailList(head, entry); }
    } append;
    std::vector<Record> records(threshold + 1);
    // Holding the table across the direct bucket inserts puts off any growth until the release, so
    // the bucket count is checked only after UnlockTable.
    table.LockTable();
    for (uint32_t i = 0; i < records.size(); i++) {
        // The last index is 524,288, and times 8192 that is 2^32. Without the cast its key would
        // wrap to 0 and repeat the first one.
        records[i].Key = uint64_t(i) * buckets;
        table.InsertInBucket(0, &append, &records[i].Link);
    }
    table.UnlockTable();
    EXPECT_EQ(table.GetBucketCount(), buckets);
    EXPECT_EQ(table.GetBucketEntryCount(0), threshold + 1);
}
} // namespace
