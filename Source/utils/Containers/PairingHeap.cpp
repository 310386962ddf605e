#include "PairingHeap.h"

#include <cstddef>

#include "Pool.h"
#include "Trace.h"

namespace {
constexpr uint32_t POOL_TAG_HEAP_NODE = PoolTag("QVHn");
constexpr uint32_t POOL_TAG_HEAP_MERGE = PoolTag("QVHm");

// Sibling lists up to this length are merged through an array on the stack; longer ones
// (rare: only after many inserts without a pop) through a pool allocation.
constexpr size_t INLINE_MERGE_SLOTS = 64;

// Equal keys order by insertion, so equal due times come out first in, first out.
bool Precedes(const PairingHeapNode *a, const PairingHeapNode *b)
{
    return a->Key < b->Key || (a->Key == b->Key && a->Sequence < b->Sequence);
}

void ClearLinks(PairingHeapNode *node)
{
    node->FirstChild = nullptr;
    node->NextSibling = nullptr;
    node->Previous = nullptr;
}

// Links a detached root in front of parent's children.
void AddChild(PairingHeapNode *parent, PairingHeapNode *child)
{
    child->NextSibling = parent->FirstChild;
    if (child->NextSibling != nullptr) {
        child->NextSibling->Previous = child;
    }
    child->Previous = parent;
    parent->FirstChild = child;
}

// Melds two detached heaps (either may be empty); the root that comes first by key, then by
// insertion order, becomes the parent.
PairingHeapNode *Meld(PairingHeapNode *a, PairingHeapNode *b)
{
    if (a == nullptr) {
        return b;
    }
    if (b == nullptr) {
        return a;
    }
    if (Precedes(b, a)) {
        AddChild(b, a);
        return b;
    }
    AddChild(a, b);
    return a;
}

PairingHeapNode *Detach(PairingHeapNode *node)
{
    node->NextSibling = nullptr;
    node->Previous = nullptr;
    return node;
}

// Without a merge array: the first smallest sibling becomes the root and takes every other
// sibling, in order, in front of its own children.
PairingHeapNode *UnbalancedMerge(PairingHeapNode *first)
{
    PairingHeapNode *smallest = first;
    for (PairingHeapNode *node = first->NextSibling; node != nullptr; node = node->NextSibling) {
        if (Precedes(node, smallest)) {
            smallest = node;
        }
    }
    // Take it out of the sibling list.
    PairingHeapNode *rest = first;
    if (smallest == first) {
        rest = first->NextSibling;
    } else {
        smallest->Previous->NextSibling = smallest->NextSibling;
    }
    if (smallest->NextSibling != nullptr) {
        smallest->NextSibling->Previous = smallest == first ? nullptr : smallest->Previous;
    }
    Detach(smallest);
    if (rest != nullptr) {
        PairingHeapNode *last = rest;
        while (last->NextSibling != nullptr) {
            last = last->NextSibling;
        }
        last->NextSibling = smallest->FirstChild;
        if (last->NextSibling != nullptr) {
            last->NextSibling->Previous = last;
        }
        rest->Previous = smallest;
        smallest->FirstChild = rest;
    }
    return smallest;
}

// Merges a sibling list into one heap: pairs left to right, then the pairs right to left.
PairingHeapNode *TwoPassMerge(PairingHeapNode *first)
{
    if (first == nullptr || first->NextSibling == nullptr) {
        return first == nullptr ? nullptr : Detach(first);
    }
    size_t count = 0;
    for (PairingHeapNode *node = first; node != nullptr; node = node->NextSibling) {
        count++;
    }
    const size_t slots = count / 2 + count % 2;
    PairingHeapNode *inlineSlots[INLINE_MERGE_SLOTS];
    PairingHeapNode **merged = inlineSlots;
    if (slots > INLINE_MERGE_SLOTS) {
        size_t bytes;
        if (__builtin_mul_overflow(slots, sizeof(PairingHeapNode *), &bytes)) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "Alloc for mergeResult too large, doing unbalanced Merge/Pop");
            return UnbalancedMerge(first);
        }
        merged = static_cast<PairingHeapNode **>(AllocatePool(NonPagedPool, bytes, POOL_TAG_HEAP_MERGE));
        if (merged == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED,
                     "Could not allocate memory for mergeResult, doing unbalanced Merge/Pop");
            return UnbalancedMerge(first);
        }
    }
    size_t used = 0;
    for (PairingHeapNode *node = first; node != nullptr;) {
        PairingHeapNode *second = node->NextSibling;
        PairingHeapNode *next = second != nullptr ? second->NextSibling : nullptr;
        merged[used++] = Meld(Detach(node), second != nullptr ? Detach(second) : nullptr);
        node = next;
    }
    PairingHeapNode *root = merged[used - 1];
    for (size_t i = used - 1; i-- > 0;) {
        root = Meld(merged[i], root);
    }
    if (merged != inlineSlots) {
        FreePool(merged, POOL_TAG_HEAP_MERGE);
    }
    return root;
}
} // namespace

PairingHeapNode *CreateNode(void *owner)
{
    auto *node = static_cast<PairingHeapNode *>(
        AllocatePool(NonPagedPool, sizeof(PairingHeapNode), POOL_TAG_HEAP_NODE));
    if (node == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Could not allocate memory for node");
        return nullptr;
    }
    *node = PairingHeapNode{PAIRING_HEAP_NO_KEY, owner, 0, nullptr, nullptr, nullptr, 0};
    return node;
}

void FreeNode(PairingHeapNode *node)
{
    FreePool(node, POOL_TAG_HEAP_NODE);
}

void InitializeHeap(PairingHeap *heap)
{
    heap->Root = nullptr;
    heap->Insertions = 0;
}

void DestroyHeap(PairingHeap *heap)
{
    // Depth-first through an explicit list: each node's children are spliced in front of its
    // siblings, so the walk needs no stack and visits every node once.
    PairingHeapNode *pending = heap->Root;
    while (pending != nullptr) {
        PairingHeapNode *node = pending;
        pending = node->NextSibling;
        if (node->FirstChild != nullptr) {
            PairingHeapNode *last = node->FirstChild;
            while (last->NextSibling != nullptr) {
                last = last->NextSibling;
            }
            last->NextSibling = pending;
            pending = node->FirstChild;
        }
        FreeNode(node);
    }
    heap->Root = nullptr;
}

STATUS PeekMin(const PairingHeap *heap, uint64_t *key)
{
    if (heap->Root == nullptr) {
        *key = PAIRING_HEAP_NO_KEY;
        return STATUS_UNSUCCESSFUL;
    }
    *key = heap->Root->Key;
    return STATUS_SUCCESS;
}

STATUS InsertNode(PairingHeap *heap, PairingHeapNode *node, uint64_t key)
{
    if (node->InHeap) {
        return STATUS_QV_HEAP_NODE_ALREADY_IN_HEAP;
    }
    node->Key = key;
    node->Sequence = heap->Insertions++;
    ClearLinks(node);
    heap->Root = Meld(heap->Root, node);
    node->InHeap = 1;
    return STATUS_SUCCESS;
}

PairingHeapNode *PopMin(PairingHeap *heap)
{
    PairingHeapNode *root = heap->Root;
    if (root == nullptr) {
        return nullptr;
    }
    heap->Root = TwoPassMerge(root->FirstChild);
    ClearLinks(root);
    root->InHeap = 0;
    return root;
}

STATUS DeleteNode(PairingHeap *heap, PairingHeapNode *node)
{
    if (!node->InHeap) {
        return STATUS_QV_HEAP_NODE_NOT_IN_HEAP;
    }
    if (node == heap->Root) {
        PopMin(heap);
        return STATUS_SUCCESS;
    }
    // Out of its parent's child list...
    if (node->Previous->FirstChild == node) {
        node->Previous->FirstChild = node->NextSibling;
    } else {
        node->Previous->NextSibling = node->NextSibling;
    }
    if (node->NextSibling != nullptr) {
        node->NextSibling->Previous = node->Previous;
    }
    // ...and its children, all no smaller than it, go whole under the root.
    PairingHeapNode *children = node->FirstChild;
    if (children != nullptr) {
        PairingHeapNode *root = heap->Root;
        PairingHeapNode *last = children;
        while (last->NextSibling != nullptr) {
            last = last->NextSibling;
        }
        last->NextSibling = root->FirstChild;
        if (last->NextSibling != nullptr) {
            last->NextSibling->Previous = last;
        }
        children->Previous = root;
        root->FirstChild = children;
    }
    ClearLinks(node);
    node->InHeap = 0;
    return STATUS_SUCCESS;
}
