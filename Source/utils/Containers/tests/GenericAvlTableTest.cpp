/*
 * Exercises the table through small keyed items, with allocation callbacks that record each live
 * block. The fixture builds an empty table for each test and afterwards drains it and expects no
 * block left. Fixed scenarios cover duplicates, failed allocation, emptiness and cursors, while a
 * random run mirrors each operation in a std::map and walks the whole tree after it. The walk
 * recomputes heights from the links, so it does not depend on the balances it checks.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "GenericAvlTable.h"

namespace {
// Elements: a 32-bit key followed by a payload, so that copies and stable addresses show.
struct Item {
    // The only field compared, so items with equal keys are duplicates whatever their payload.
    uint32_t Key;
    uint32_t Payload;
};

GENERIC_COMPARE_RESULTS CompareItems(GenericAvlTable *, const void *first, const void *second)
{
    uint32_t a = static_cast<const Item *>(first)->Key;
    uint32_t b = static_cast<const Item *>(second)->Key;
    return a < b ? GenericLessThan : a > b ? GenericGreaterThan : GenericEqual;
}

// Counts live blocks through the table context and can refuse allocations.
struct Allocations {
    // Start addresses of blocks handed out and not yet freed; reached through TableContext, so it
    // must outlive the table's use.
    std::set<void *> Live;
    bool Fail = false;
};

void *Allocate(GenericAvlTable *table, uint32_t size)
{
    auto *allocations = static_cast<Allocations *>(table->TableContext);
    if (allocations->Fail) {
        return nullptr;
    }
    void *block = std::malloc(size);
    allocations->Live.insert(block);
    return block;
}

void Free(GenericAvlTable *table, void *block)
{
    auto *allocations = static_cast<Allocations *>(table->TableContext);
    // Erase gives 1 only for a recorded block, so a second free or an address inside a block shows
    // up as 0.
    EXPECT_EQ(allocations->Live.erase(block), 1u) << "freed a block the table did not allocate";
    std::free(block);
}

struct AvlFixture : ::testing::Test {
    Allocations allocations;
    GenericAvlTable table;

    void SetUp() override
    {
        RtlInitializeGenericTableAvl(&table, CompareItems, Allocate, Free, &allocations);
    }
    void TearDown() override
    {
        // Restarts each time and deletes the smallest element, so no cursor has to survive a
        // deletion. The element itself serves as the key.
        while (void *element = RtlEnumerateGenericTableAvl(&table, true)) {
            RtlDeleteElementGenericTableAvl(&table, element);
        }
        EXPECT_TRUE(allocations.Live.empty());
    }

    Item *Insert(uint32_t key, uint32_t payload = 0, bool *isNew = nullptr)
    {
        // A local is enough, since the table copies its bytes before the call returns.
        Item item{key, payload};
        return static_cast<Item *>(RtlInsertElementGenericTableAvl(&table, &item, sizeof(item), isNew));
    }
    Item *Lookup(uint32_t key)
    {
        Item item{key, 0};
        return static_cast<Item *>(RtlLookupElementGenericTableAvl(&table, &item));
    }
    bool Delete(uint32_t key)
    {
        Item item{key, 0};
        return RtlDeleteElementGenericTableAvl(&table, &item);
    }

    // Checks links, balances, order and the recorded depth; returns the subtree's height.
    int CheckSubtree(BalancedLinks *node, BalancedLinks *parent, const uint32_t *low, const uint32_t *high,
                     uint32_t *count)
    {
        if (node == nullptr) {
            return 0;
        }
        EXPECT_EQ(node->Parent, parent);
        // One header past the node is where its element begins.
        uint32_t key = reinterpret_cast<Item *>(node + 1)->Key;
        // Bounds are exclusive, and null means unbounded. In the right subtree of 20, itself left
        // of 50, keys must lie strictly between 20 and 50; checking only against the parent would
        // miss a misplaced deeper node.
        if (low != nullptr) {
            EXPECT_GT(key, *low);
        }
        if (high != nullptr) {
            EXPECT_LT(key, *high);
        }
        ++*count;
        int left = CheckSubtree(node->LeftChild, node, low, &key, count);
        int right = CheckSubtree(node->RightChild, node, &key, high, count);
        // Both heights come from the recursion, so a stale balance is caught even where the shape
        // is fine.
        EXPECT_EQ(node->Balance, right - left) << "key " << key;
        return 1 + std::max(left, right);
    }
    void CheckInvariants()
    {
        uint32_t count = 0;
        EXPECT_EQ(table.BalancedRoot.Parent, &table.BalancedRoot);
        // Replacing the root depends on this link being null.
        EXPECT_EQ(table.BalancedRoot.LeftChild, nullptr);
        int height =
            CheckSubtree(table.BalancedRoot.RightChild, &table.BalancedRoot, nullptr, nullptr, &count);
        EXPECT_EQ(count, RtlNumberGenericTableElementsAvl(&table));
        EXPECT_EQ(uint32_t(height), table.DepthOfTree);
        // One block per element: a surplus means a leak, a shortfall a node freed while still
        // counted.
        EXPECT_EQ(count, allocations.Live.size());
    }
};

TEST_F(AvlFixture, InsertingAnEqualElementReturnsTheStoredOneUnchanged)
{
    bool isNew = false;
    Item *first = Insert(7, 1, &isNew);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(isNew);
    // The same key with another payload, to show that the stored bytes are not overwritten.
    Item *second = Insert(7, 2, &isNew);
    EXPECT_EQ(second, first);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(first->Payload, 1u);
    EXPECT_EQ(RtlNumberGenericTableElementsAvl(&table), 1u);
    // The element is placed just behind the link header.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(first) - sizeof(BalancedLinks),
              reinterpret_cast<uint8_t *>(table.BalancedRoot.RightChild));
}

TEST_F(AvlFixture, AllocationFailureReturnsNullAndLeavesTheTableAlone)
{
    Insert(1);
    allocations.Fail = true;
    // Starts true, so the false expected below proves that the failed insert wrote it.
    bool isNew = true;
    EXPECT_EQ(Insert(2, 0, &isNew), nullptr);
    EXPECT_FALSE(isNew);
    allocations.Fail = false;
    EXPECT_EQ(RtlNumberGenericTableElementsAvl(&table), 1u);
    EXPECT_EQ(Lookup(2), nullptr);
    // Confirms that no half-linked node or changed balance remained.
    CheckInvariants();
}

TEST_F(AvlFixture, EmptyTableAndDeletingEverything)
{
    EXPECT_TRUE(IsGenericTableEmptyAvl(&table));
    EXPECT_EQ(RtlEnumerateGenericTableAvl(&table, true), nullptr);
    EXPECT_FALSE(Delete(3));
    // Ascending keys keep growing the right side, and deleting from the smallest keeps shrinking
    // the left, so both directions need rotations.
    for (uint32_t k = 0; k < 10; k++) {
        Insert(k);
    }
    EXPECT_FALSE(IsGenericTableEmptyAvl(&table));
    for (uint32_t k = 0; k < 10; k++) {
        EXPECT_TRUE(Delete(k));
    }
    // The failed delete of 3 above is not counted.
    EXPECT_EQ(table.DeleteCount, 10u);
    EXPECT_TRUE(IsGenericTableEmptyAvl(&table));
    EXPECT_EQ(RtlEnumerateGenericTableAvl(&table, true), nullptr);
    void *cursor = nullptr;
    EXPECT_EQ(RtlEnumerateGenericTableWithoutSplayingAvl(&table, &cursor), nullptr);
    CheckInvariants();
}

TEST_F(AvlFixture, BothEnumerationsReturnElementsInOrderThenNull)
{
    for (uint32_t k : {50u, 20u, 80u, 10u, 30u, 70u, 90u, 25u}) {
        Insert(k);
    }
    std::vector<uint32_t> own, held;
    for (void *e = RtlEnumerateGenericTableAvl(&table, true); e != nullptr;
         e = RtlEnumerateGenericTableAvl(&table, false)) {
        own.push_back(static_cast<Item *>(e)->Key);
    }
    // The cursor still rests on 90, so a further call without restart gives null instead of
    // wrapping to 10.
    EXPECT_EQ(RtlEnumerateGenericTableAvl(&table, false), nullptr);
    void *cursor = nullptr;
    while (void *e = RtlEnumerateGenericTableWithoutSplayingAvl(&table, &cursor)) {
        held.push_back(static_cast<Item *>(e)->Key);
    }
    std::vector<uint32_t> sorted{10, 20, 25, 30, 50, 70, 80, 90};
    EXPECT_EQ(own, sorted);
    EXPECT_EQ(held, sorted);
}

TEST_F(AvlFixture, DeletingTheElementUnderTheCursorStartsTheEnumerationOver)
{
    for (uint32_t k = 1; k <= 5; k++) {
        Insert(k);
    }
    RtlEnumerateGenericTableAvl(&table, true);
    auto *second = static_cast<Item *>(RtlEnumerateGenericTableAvl(&table, false));
    ASSERT_EQ(second->Key, 2u);
    // The cursor rests on 2 here, so this clears it and the next call begins at 1 although restart
    // is false.
    Delete(2);
    EXPECT_EQ(static_cast<Item *>(RtlEnumerateGenericTableAvl(&table, false))->Key, 1u);
    // Deleting another element leaves the cursor where it is.
    Delete(4);
    // From 1 the walk passes over the deleted 2 and 4, giving 3 and then 5.
    EXPECT_EQ(static_cast<Item *>(RtlEnumerateGenericTableAvl(&table, false))->Key, 3u);
    EXPECT_EQ(static_cast<Item *>(RtlEnumerateGenericTableAvl(&table, false))->Key, 5u);
}

// Thousands of random operations against std::map, with every structural invariant checked
// after each one. Small key ranges force frequent hits, deletions of inner nodes and
// rotations of every kind.
TEST_F(AvlFixture, RandomOperationsMatchStdMap)
{
    // A fixed seed, so a reported operation number can be reproduced.
    std::mt19937 random(20240611);
    for (uint32_t range : {16u, 200u, 5000u}) {
        std::map<uint32_t, uint32_t> oracle;
        // Where each live element was first placed, to show that it never moves.
        std::map<uint32_t, Item *> addresses;
        for (int op = 0; op < 3000; op++) {
            uint32_t key = random() % range;
            switch (random() % 3) {
            case 0: {
                bool isNew;
                uint32_t payload = random();
                Item *item = Insert(key, payload, &isNew);
                ASSERT_NE(item, nullptr);
                // Like the table's insert, emplace keeps an existing value, so both sides retain
                // the first payload.
                auto [it, inserted] = oracle.emplace(key, payload);
                ASSERT_EQ(isNew, inserted);
                ASSERT_EQ(item->Payload, it->second);
                if (inserted) {
                    addresses[key] = item;
                } else {
                    ASSERT_EQ(addresses[key], item);
                }
                break;
            }
            case 1: {
                // A stored element goes by its address half the time, with no search.
                auto stored = addresses.find(key);
                if (stored != addresses.end() && random() % 2 == 0) {
                    RtlDeleteStoredElementGenericTableAvl(&table, stored->second);
                    ASSERT_EQ(oracle.erase(key), 1u);
                } else {
                    // Also covers absent keys, where both sides must report that nothing was
                    // deleted.
                    ASSERT_EQ(Delete(key), oracle.erase(key) == 1);
                }
                // Comes after the delete, which still reads the address through the iterator.
                addresses.erase(key);
                break;
            }
            default: {
                Item *item = Lookup(key);
                auto it = oracle.find(key);
                ASSERT_EQ(item != nullptr, it != oracle.end());
                if (item != nullptr) {
                    // Rotations move links, never elements.
                    ASSERT_EQ(item, addresses[key]);
                    ASSERT_EQ(item->Payload, it->second);
                }
            }
            }
            CheckInvariants();
            // The checks inside CheckInvariants record failures without stopping, so this ends the
            // run at the first operation that broke something.
            if (HasFailure()) {
                FAIL() << "after operation " << op << " in range " << range;
            }
        }
        auto it = oracle.begin();
        void *cursor = nullptr;
        while (void *e = RtlEnumerateGenericTableWithoutSplayingAvl(&table, &cursor)) {
            // Stops before the end iterator would be dereferenced if the table held more elements
            // than the map.
            ASSERT_NE(it, oracle.end());
            EXPECT_EQ(static_cast<Item *>(e)->Key, it->first);
            ++it;
        }
        EXPECT_EQ(it, oracle.end());
        // Empties the table so that the next range starts level with its new, empty map.
        while (void *element = RtlEnumerateGenericTableAvl(&table, true)) {
            RtlDeleteElementGenericTableAvl(&table, element);
        }
        // Each lost level must have been counted down on the way to empty.
        EXPECT_EQ(table.DepthOfTree, 0u);
    }
}

TEST(CompareMemoryGeneric, MapsMemcmpToTheTableResults)
{
    const uint8_t a[] = {1, 2, 3}, b[] = {1, 2, 4};
    EXPECT_EQ(CompareMemoryGeneric(a, b, 3), GenericLessThan);
    EXPECT_EQ(CompareMemoryGeneric(b, a, 3), GenericGreaterThan);
    // The arrays differ only in the third byte, which a length of 2 leaves out.
    EXPECT_EQ(CompareMemoryGeneric(a, b, 2), GenericEqual);
    // Bytes compare unsigned.
    const uint8_t high[] = {0x80}, low[] = {0x7F};
    EXPECT_EQ(CompareMemoryGeneric(high, low, 1), GenericGreaterThan);
}
} // namespace
