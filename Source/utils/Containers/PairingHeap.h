// Pairing heap of intrusive nodes keyed by an unsigned 64-bit value (the work queue's timer
// heap: the key is a due time). Each node belongs to a record (its owner) and is either in
// the heap or not. Nodes with equal keys come out in the order they were inserted.
// No locking: the owner serialises access.
#pragma once

#include <cstdint>

#include "Status.h"

inline constexpr uint64_t PAIRING_HEAP_NO_KEY = UINT64_MAX;

struct PairingHeapNode {
    uint64_t Key; // PAIRING_HEAP_NO_KEY before first use
    void *Owner;
    uint8_t InHeap;
    PairingHeapNode *FirstChild;
    PairingHeapNode *NextSibling;
    // The parent for a first child, the left sibling for any other child; null for the root.
    PairingHeapNode *Previous;
    // Insertion order, which breaks ties between equal keys.
    uint64_t Sequence;
};

struct PairingHeap {
    PairingHeapNode *Root; // null when empty
    uint64_t Insertions;
};

// A node out of any heap, or null (logged) when it cannot be allocated.
PairingHeapNode *CreateNode(void *owner);
// For a node that is not in a heap.
void FreeNode(PairingHeapNode *node);

void InitializeHeap(PairingHeap *heap);
// Frees every node still in the heap; their owners must not free them again.
void DestroyHeap(PairingHeap *heap);

// The smallest key; an empty heap gives PAIRING_HEAP_NO_KEY and STATUS_UNSUCCESSFUL.
STATUS PeekMin(const PairingHeap *heap, uint64_t *key);
// STATUS_QV_HEAP_NODE_ALREADY_IN_HEAP for a node already in a heap.
STATUS InsertNode(PairingHeap *heap, PairingHeapNode *node, uint64_t key);
// Removes and returns the node with the smallest key (null when empty).
PairingHeapNode *PopMin(PairingHeap *heap);
// Removes any node; STATUS_QV_HEAP_NODE_NOT_IN_HEAP (a success) when it is not in the heap.
STATUS DeleteNode(PairingHeap *heap, PairingHeapNode *node);
