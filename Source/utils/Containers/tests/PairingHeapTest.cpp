/*
 * Tests the pairing heap by driving its insert, peek, pop and delete calls and walking the links
 * after changes. The fixture owns one heap and lists the nodes its tests create, so that teardown
 * can split them between FreeNode and DestroyHeap. Small cases pin down error results, ties and
 * failed allocations, while the two 6000-step runs mirror their operations in a standard container
 * and compare sizes and popped keys. The random generators have fixed seeds, so a failing run
 * repeats exactly.
 */
#include <gtest/gtest.h>

#include <queue>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "PairingHeap.h"
#include "Pool.h"

namespace {
struct HeapFixture : ::testing::Test {
    PairingHeap heap;
    std::vector<PairingHeapNode *> nodes; // every node the test made, freed unless in the heap

    void SetUp() override { InitializeHeap(&heap); }
    void TearDown() override
    {
        PoolFaults::Reset();
        // InHeap decides who frees a node. It has to be read before DestroyHeap, which frees the
        // nodes still linked and would leave dangling pointers in this list.
        for (PairingHeapNode *node : nodes) {
            if (!node->InHeap) {
                FreeNode(node);
            }
        }
        DestroyHeap(&heap);
    }
    PairingHeapNode *NewNode(uintptr_t owner = 0)
    {
        PairingHeapNode *node = CreateNode(reinterpret_cast<void *>(owner));
        EXPECT_NE(node, nullptr);
        nodes.push_back(node);
        return node;
    }
    PairingHeapNode *Push(uint64_t key, uintptr_t owner = 0)
    {
        PairingHeapNode *node = NewNode(owner);
        EXPECT_EQ(InsertNode(&heap, node, key), STATUS_SUCCESS);
        return node;
    }

    // Heap order by (key, insertion), link consistency and in-heap flags; returns the count.
    size_t CheckSubtree(PairingHeapNode *node)
    {
        size_t count = 1;
        EXPECT_TRUE(node->InHeap);
        // The first child's Previous must be the parent and a later child's the sibling before it,
        // so the expected value starts at node and moves along the list.
        PairingHeapNode *previous = node;
        for (PairingHeapNode *child = node->FirstChild; child != nullptr; child = child->NextSibling) {
            EXPECT_EQ(child->Previous, previous);
            // Comparing a child only with its parent is enough: the order carries down through the
            // recursion, so the root is the minimum of the whole tree.
            EXPECT_TRUE(node->Key < child->Key ||
                        (node->Key == child->Key && node->Sequence < child->Sequence));
            count += CheckSubtree(child);
            previous = child;
        }
        return count;
    }
    size_t CheckInvariants()
    {
        if (heap.Root == nullptr) {
            return 0;
        }
        EXPECT_EQ(heap.Root->Previous, nullptr);
        EXPECT_EQ(heap.Root->NextSibling, nullptr);
        return CheckSubtree(heap.Root);
    }
};

TEST_F(HeapFixture, EmptyHeapAndMisuseResults)
{
    uint64_t key = 0;
    EXPECT_EQ(PeekMin(&heap, &key), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(key, PAIRING_HEAP_NO_KEY);
    EXPECT_EQ(PopMin(&heap), nullptr);
    PairingHeapNode *node = NewNode(5);
    EXPECT_EQ(node->Key, PAIRING_HEAP_NO_KEY);
    EXPECT_EQ(node->Owner, reinterpret_cast<void *>(5));
    EXPECT_EQ(DeleteNode(&heap, node), STATUS_QV_HEAP_NODE_NOT_IN_HEAP);
    ASSERT_EQ(InsertNode(&heap, node, 10), STATUS_SUCCESS);
    // The refused insert asks for the smaller key 3, and the peek below must still see 10, so a
    // rejected call may not change the node's key.
    EXPECT_EQ(InsertNode(&heap, node, 3), STATUS_QV_HEAP_NODE_ALREADY_IN_HEAP);
    EXPECT_EQ(PeekMin(&heap, &key), STATUS_SUCCESS);
    EXPECT_EQ(key, 10u);
    EXPECT_EQ(CheckInvariants(), 1u);
}

TEST_F(HeapFixture, NodeAllocationFailureGivesNull)
{
    PoolFaults::FailNth(1);
    EXPECT_EQ(CreateNode(nullptr), nullptr);
}

// Equal due times come out in insertion order, also across pops that re-merge the heap and
// after a node was taken out of the middle.
TEST_F(HeapFixture, EqualKeysComeOutFirstInFirstOut)
{
    for (uintptr_t owner = 1; owner <= 40; owner++) {
        // Even owners get key 100 and odd ones 200, so the two groups arrive interleaved and must
        // come out as 2, 4, ..., 40 and then 1, 3, ..., 39 without 11.
        Push(owner % 2 == 0 ? 100 : 200, owner);
    }
    PairingHeapNode *removed = nodes[10]; // owner 11, key 200
    EXPECT_EQ(DeleteNode(&heap, removed), STATUS_SUCCESS);
    std::vector<uintptr_t> order;
    while (PairingHeapNode *node = PopMin(&heap)) {
        order.push_back(reinterpret_cast<uintptr_t>(node->Owner));
        CheckInvariants();
    }
    std::vector<uintptr_t> expected;
    for (uintptr_t owner = 2; owner <= 40; owner += 2) {
        expected.push_back(owner);
    }
    for (uintptr_t owner = 1; owner <= 40; owner += 2) {
        if (owner != 11) {
            expected.push_back(owner);
        }
    }
    EXPECT_EQ(order, expected);
}

// Many inserts after a small root leave a long child list, merged through an allocated array;
// when that allocation fails the unbalanced merge still yields the keys in order.
TEST_F(HeapFixture, PopWithoutTheMergeArrayStillReturnsTheSmallestKey)
{
    Push(0, 1);
    // The 200 keys from 1000 down to 801, and the second 900 below, are all larger than the root's
    // 0, so the first pop has 201 other nodes to put back in order.
    for (uint64_t key = 1000; key > 800; key--) {
        Push(key, key == 900 ? 2 : 0);
    }
    Push(900, 3); // an equal key that must come after the first 900
    PoolFaults::FailTag(PoolTag("QVHm"));
    std::vector<uint64_t> keys;
    std::vector<uintptr_t> marked;
    while (PairingHeapNode *node = PopMin(&heap)) {
        keys.push_back(node->Key);
        if (node->Owner != nullptr) {
            marked.push_back(reinterpret_cast<uintptr_t>(node->Owner));
        }
        CheckInvariants();
    }
    // Without this check the test could pass without ever reaching the fallback, for example if
    // the merge stopped asking for an array.
    EXPECT_GE(PoolFaults::InjectedFailures(), 1u);
    ASSERT_EQ(keys.size(), 202u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(marked, (std::vector<uintptr_t>{1, 2, 3}));
}

TEST_F(HeapFixture, DeletingFromTheMiddleKeepsPopInAscendingOrder)
{
    std::mt19937 random(7);
    for (int i = 0; i < 300; i++) {
        Push(random() % 1000);
    }
    // Shape the heap with a few pops first, so the deleted nodes have parents and children.
    for (int i = 0; i < 5; i++) {
        PopMin(&heap);
    }
    size_t deleted = 0;
    for (size_t i = 0; i < nodes.size(); i += 3) {
        deleted += DeleteNode(&heap, nodes[i]) == STATUS_SUCCESS && !nodes[i]->InHeap ? 1 : 0;
        CheckInvariants();
    }
    const size_t remaining = CheckInvariants();
    // Indices 0, 3, ..., 297 give 100 candidates. At most 5 of them were popped earlier and are
    // refused by DeleteNode, so at least 95 deletions must succeed.
    EXPECT_GT(deleted, 90u);
    uint64_t last = 0;
    size_t popped = 0;
    while (PairingHeapNode *node = PopMin(&heap)) {
        EXPECT_GE(node->Key, last);
        last = node->Key;
        popped++;
    }
    EXPECT_EQ(popped, remaining);
    EXPECT_EQ(remaining, 300u - 5 - deleted);
}

// Thousands of random pushes and pops against std::priority_queue ordered by (key, insertion).
TEST_F(HeapFixture, RandomPushPopMatchesPriorityQueue)
{
    std::mt19937_64 random(99);
    using Entry = std::pair<uint64_t, uint64_t>; // key, insertion number
    // std::greater puts the smallest pair on top, and the insertion number as second member makes
    // equal keys leave first in, first out.
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> oracle;
    uint64_t insertions = 0;
    std::vector<PairingHeapNode *> spare;
    for (int op = 0; op < 6000; op++) {
        if (random() % 5 < 3) {
            // Popped nodes are inserted again, which checks that a reused node takes a fresh place
            // among equal keys instead of its former one.
            PairingHeapNode *node = spare.empty() ? NewNode() : spare.back();
            if (!spare.empty()) {
                spare.pop_back();
            }
            uint64_t key = random() % 64; // many ties
            // Owner carries the same insertion number that goes into oracle, so a pop shows which
            // of several equal keys came out.
            node->Owner = reinterpret_cast<void *>(uintptr_t(insertions));
            ASSERT_EQ(InsertNode(&heap, node, key), STATUS_SUCCESS);
            oracle.emplace(key, insertions++);
        } else {
            PairingHeapNode *node = PopMin(&heap);
            if (oracle.empty()) {
                ASSERT_EQ(node, nullptr);
                continue;
            }
            ASSERT_NE(node, nullptr);
            ASSERT_EQ(node->Key, oracle.top().first);
            ASSERT_EQ(reinterpret_cast<uintptr_t>(node->Owner), oracle.top().second);
            ASSERT_FALSE(node->InHeap);
            oracle.pop();
            spare.push_back(node);
        }
        ASSERT_EQ(CheckInvariants(), oracle.size());
        uint64_t top;
        ASSERT_EQ(PeekMin(&heap, &top), oracle.empty() ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
        // top has no initial value, so this comparison relies on PeekMin writing it on failure as
        // well as on success.
        ASSERT_EQ(top, oracle.empty() ? PAIRING_HEAP_NO_KEY : oracle.top().first);
    }
}

// Random pushes, pops and deletions of arbitrary nodes against an ordered set.
TEST_F(HeapFixture, RandomDeletesMatchOrderedSet)
{
    std::mt19937_64 random(1234);
    // Ties are ordered by address here, not by insertion, so the set can't predict which of
    // several equal keys pops. The default case therefore compares only the key and then erases
    // the exact pair.
    std::set<std::pair<uint64_t, PairingHeapNode *>> oracle;
    std::vector<PairingHeapNode *> pool;
    for (int i = 0; i < 200; i++) {
        pool.push_back(NewNode());
    }
    for (int op = 0; op < 6000; op++) {
        PairingHeapNode *node = pool[random() % pool.size()];
        switch (random() % 3) {
        case 0:
            if (node->InHeap) {
                ASSERT_EQ(InsertNode(&heap, node, 1), STATUS_QV_HEAP_NODE_ALREADY_IN_HEAP);
            } else {
                uint64_t key = random() % 100;
                ASSERT_EQ(InsertNode(&heap, node, key), STATUS_SUCCESS);
                oracle.emplace(key, node);
            }
            break;
        case 1:
            if (node->InHeap) {
                ASSERT_EQ(oracle.erase({node->Key, node}), 1u);
                ASSERT_EQ(DeleteNode(&heap, node), STATUS_SUCCESS);
                ASSERT_FALSE(node->InHeap);
            } else {
                ASSERT_EQ(DeleteNode(&heap, node), STATUS_QV_HEAP_NODE_NOT_IN_HEAP);
            }
            break;
        default: {
            PairingHeapNode *popped = PopMin(&heap);
            if (oracle.empty()) {
                ASSERT_EQ(popped, nullptr);
            } else {
                ASSERT_NE(popped, nullptr);
                ASSERT_EQ(popped->Key, oracle.begin()->first);
                ASSERT_EQ(oracle.erase({popped->Key, popped}), 1u);
            }
        }
        }
        ASSERT_EQ(CheckInvariants(), oracle.size()) << "operation " << op;
    }
}

// DestroyHeap frees the nodes still in it (the sanitizer build sees a leak or a double free).
TEST(PairingHeapDestroy, FreesEveryNodeStillInTheHeapOnce)
{
    PairingHeap heap;
    InitializeHeap(&heap);
    for (uint64_t key = 0; key < 500; key++) {
        PairingHeapNode *node = CreateNode(nullptr);
        ASSERT_NE(node, nullptr);
        // 7919 shares no factor with 500, so the keys are a permutation of 0 to 499 (0, 419, 338,
        // ...) and arrive out of order.
        InsertNode(&heap, node, (key * 7919) % 500);
    }
    for (int i = 0; i < 100; i++) {
        // A popped node belongs to the caller. Freeing 100 here leaves 400 for DestroyHeap.
        FreeNode(PopMin(&heap));
    }
    DestroyHeap(&heap);
    EXPECT_EQ(heap.Root, nullptr);
}
} // namespace
