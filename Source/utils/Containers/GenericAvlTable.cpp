/*
 * Keeps caller elements in a height-balanced binary tree whose nodes are a link header followed by
 * the copied bytes. The tree hangs as the right child of a header node, so the root needs no
 * special case when links change. Insertion and deletion by key start in Search, relink nodes and
 * then walk up the parent links, adjusting balances and rotating until a subtree keeps its former
 * height or the walk reaches the header. Enumeration climbs the same parent links, with a node
 * address as its cursor.
 */
#include "GenericAvlTable.h"

#include <cstring>
#include <limits>

namespace {
// Bytes between a node's start and its element. With 8-byte pointers this is 32: 24 for three
// links, 4 for the balance and reserved bytes, 4 of padding.
constexpr uint32_t NODE_HEADER_SIZE = sizeof(BalancedLinks);

BalancedLinks *Header(GenericAvlTable *table)
{
    return &table->BalancedRoot;
}

BalancedLinks *Root(GenericAvlTable *table)
{
    return table->BalancedRoot.RightChild;
}

void *ElementOf(BalancedLinks *node)
{
    return reinterpret_cast<uint8_t *>(node) + NODE_HEADER_SIZE;
}

// The node holding the element equal to key, or null; else *parent and *goLeft tell where a
// new node for the key belongs.
BalancedLinks *Search(GenericAvlTable *table, const void *key, BalancedLinks **parent, bool *goLeft)
{
    // Starting at the header with left false makes an empty tree report the header's right side,
    // so the first insert becomes the root.
    BalancedLinks *at = Header(table);
    BalancedLinks *next = Root(table);
    bool left = false;
    while (next != nullptr) {
        at = next;
        // The key goes first, so "less" means the key belongs to the left of the stored element.
        switch (table->CompareRoutine(table, key, ElementOf(at))) {
        case GenericLessThan:
            next = at->LeftChild;
            left = true;
            break;
        case GenericGreaterThan:
            next = at->RightChild;
            left = false;
            break;
        default:
            return at;
        }
    }
    // Both outputs are written together and only on a miss, so a caller that passes parent must
    // pass goLeft too.
    if (parent != nullptr) {
        *parent = at;
        *goLeft = left;
    }
    return nullptr;
}

// Puts `to` where `from` hangs under its parent (the header's right child for the root).
void ReplaceChild(BalancedLinks *parent, BalancedLinks *from, BalancedLinks *to)
{
    // The header's left child stays null, so replacing the root falls through to the right-hand
    // branch.
    if (parent->LeftChild == from) {
        parent->LeftChild = to;
    } else {
        parent->RightChild = to;
    }
    if (to != nullptr) {
        to->Parent = parent;
    }
}

// Rotations keep parent links; the caller fixes the balances.
BalancedLinks *RotateLeft(BalancedLinks *node)
{
    // Needs a right child. With 10 over right child 20, whose left child is 15, 20 moves up, 10
    // becomes its left child and 15 becomes 10's right child, so the order 10, 15, 20 holds.
    BalancedLinks *pivot = node->RightChild;
    // Must run before node's parent link is overwritten, because it finds the upper neighbour
    // through that link.
    ReplaceChild(node->Parent, node, pivot);
    node->RightChild = pivot->LeftChild;
    if (node->RightChild != nullptr) {
        node->RightChild->Parent = node;
    }
    pivot->LeftChild = node;
    node->Parent = pivot;
    return pivot;
}

// Mirror image of RotateLeft: needs a left child, whose right subtree passes to node.
BalancedLinks *RotateRight(BalancedLinks *node)
{
    BalancedLinks *pivot = node->LeftChild;
    ReplaceChild(node->Parent, node, pivot);
    node->LeftChild = pivot->RightChild;
    if (node->LeftChild != nullptr) {
        node->LeftChild->Parent = node;
    }
    pivot->RightChild = node;
    node->Parent = pivot;
    return pivot;
}

// Restores a node whose balance reached +2 or -2 by a single or double rotation. Returns the
// subtree's new root; its balance is 0 exactly when the subtree got shorter than it was
// before the imbalance (only deletion can leave it non-zero).
BalancedLinks *Rebalance(BalancedLinks *node)
{
    const int8_t heavy = node->Balance > 0 ? 1 : -1;
    BalancedLinks *child = heavy > 0 ? node->RightChild : node->LeftChild;
    // One rotation is enough unless the child leans against the heavy side.
    if (child->Balance != -heavy) {
        BalancedLinks *top = heavy > 0 ? RotateLeft(node) : RotateRight(node);
        // A balanced child leaves the height as it was. With node at +2 and child at 0, node ends
        // at +1 and child at -1.
        if (child->Balance == 0) {
            node->Balance = heavy;
            child->Balance = int8_t(-heavy);
        } else {
            node->Balance = 0;
            child->Balance = 0;
        }
        return top;
    }
    BalancedLinks *grandchild = heavy > 0 ? child->LeftChild : child->RightChild;
    // The child turns first, which lifts the grandchild directly under node; the second rotation
    // then lifts it above both.
    if (heavy > 0) {
        RotateRight(child);
        RotateLeft(node);
    } else {
        RotateLeft(child);
        RotateRight(node);
    }
    // The grandchild's two subtrees are shared out between node and child. With heavy +1 and
    // grandchild +1, node receives the shorter one and ends at -1 while child ends at 0.
    node->Balance = grandchild->Balance == heavy ? int8_t(-heavy) : 0;
    child->Balance = grandchild->Balance == -heavy ? heavy : 0;
    grandchild->Balance = 0;
    return grandchild;
}

// Climbs from a freshly linked leaf for as long as subtrees keep growing taller.
void RebalanceAfterInsert(GenericAvlTable *table, BalancedLinks *node)
{
    BalancedLinks *header = Header(table);
    for (BalancedLinks *parent = node->Parent; parent != header; node = parent, parent = node->Parent) {
        parent->Balance += parent->LeftChild == node ? -1 : 1;
        // The new level filled the shorter side, so nothing above sees a height change.
        if (parent->Balance == 0) {
            return;
        }
        if (parent->Balance == 2 || parent->Balance == -2) {
            Rebalance(parent); // restores the subtree's former height
            return;
        }
    }
    // Reached only when growth passed the root, or when the first node was linked directly under
    // the header.
    table->DepthOfTree++;
}

// The subtree on the `left` side of parent just got one level shorter.
void RebalanceAfterDelete(GenericAvlTable *table, BalancedLinks *parent, bool left)
{
    BalancedLinks *header = Header(table);
    while (parent != header) {
        parent->Balance += left ? 1 : -1;
        BalancedLinks *top = parent;
        if (parent->Balance == 2 || parent->Balance == -2) {
            top = Rebalance(parent);
        }
        // Non-zero means either a balanced node now leans, or a rotation kept the height.
        if (top->Balance != 0) {
            return; // height unchanged
        }
        parent = top->Parent;
        // Recomputed from top, since a rotation may have put another node in this place. At the
        // header the value goes unused.
        left = parent->LeftChild == top;
    }
    table->DepthOfTree--;
}

BalancedLinks *Leftmost(BalancedLinks *node)
{
    while (node->LeftChild != nullptr) {
        node = node->LeftChild;
    }
    return node;
}

BalancedLinks *Rightmost(BalancedLinks *node)
{
    while (node->RightChild != nullptr) {
        node = node->RightChild;
    }
    return node;
}

// The next larger node is the leftmost of the right subtree, or else the first ancestor reached
// from its left side.
BalancedLinks *Successor(GenericAvlTable *table, BalancedLinks *node)
{
    if (node->RightChild != nullptr) {
        return Leftmost(node->RightChild);
    }
    for (;;) {
        BalancedLinks *parent = node->Parent;
        // Without this stop the climb from the largest node would circle forever on the header,
        // which is its own parent.
        if (parent == Header(table)) {
            return nullptr;
        }
        if (parent->LeftChild == node) {
            return parent;
        }
        node = parent;
    }
}

// Unlinks node without freeing it. Nodes are relinked instead of elements being copied, so
// pointers to other elements stay valid.
void DeleteNode(GenericAvlTable *table, BalancedLinks *node)
{
    // With two children the in-order neighbour on the heavier side takes the node's place;
    // it has at most one child, so it is simple to take out first.
    BalancedLinks *removed = node;
    if (node->LeftChild != nullptr && node->RightChild != nullptr) {
        removed = node->Balance > 0 ? Leftmost(node->RightChild) : Rightmost(node->LeftChild);
    }
    BalancedLinks *child = removed->LeftChild != nullptr ? removed->LeftChild : removed->RightChild;
    // The place that loses a level is noted before relinking changes the links it is read from.
    BalancedLinks *parent = removed->Parent;
    const bool left = parent->LeftChild == removed;
    ReplaceChild(parent, removed, child);
    if (removed != node) {
        removed->LeftChild = node->LeftChild;
        removed->RightChild = node->RightChild;
        removed->Balance = node->Balance;
        // May be null now if the replacement was node's only child on that side.
        if (removed->LeftChild != nullptr) {
            removed->LeftChild->Parent = removed;
        }
        if (removed->RightChild != nullptr) {
            removed->RightChild->Parent = removed;
        }
        ReplaceChild(node->Parent, node, removed);
        // The replacement sat directly under node, so the shortened side now belongs to the
        // replacement. Deleting 20 from above 10 and 30 lifts 10, whose left side shrank, and its
        // balance goes from 0 to +1.
        if (parent == node) {
            parent = removed;
        }
    }
    RebalanceAfterDelete(table, parent, left);
}

void DeleteAndFree(GenericAvlTable *table, BalancedLinks *node)
{
    // Cleared before the memory goes, so the table's own cursor never refers to a freed node.
    if (table->RestartKey == node) {
        table->RestartKey = nullptr;
    }
    DeleteNode(table, node);
    table->NumberGenericTableElements--;
    table->DeleteCount++;
    table->FreeRoutine(table, node);
}
} // namespace

void RtlInitializeGenericTableAvl(GenericAvlTable *table, AvlCompareRoutine compare,
                                  AvlAllocateRoutine allocate, AvlFreeRoutine free, void *context)
{
    // Leaves a null root, zero counts and no cursor; elements of a table already in use would be
    // dropped without FreeRoutine.
    std::memset(static_cast<void *>(table), 0, sizeof(*table));
    table->BalancedRoot.Parent = &table->BalancedRoot;
    table->CompareRoutine = compare;
    table->AllocateRoutine = allocate;
    table->FreeRoutine = free;
    table->TableContext = context;
}

// The buffer serves both as search key and as content, so the compare routine must be able to read
// it like a stored element.
void *RtlInsertElementGenericTableAvl(GenericAvlTable *table, const void *buffer, uint32_t size,
                                      bool *newElement)
{
    if (newElement != nullptr) {
        *newElement = false;
    }
    BalancedLinks *parent;
    bool left;
    BalancedLinks *found = Search(table, buffer, &parent, &left);
    if (found != nullptr) {
        return ElementOf(found);
    }
    // Keeps the sum within 32 bits; a wrapped size would allocate less than the copy below writes.
    if (size > std::numeric_limits<uint32_t>::max() - NODE_HEADER_SIZE) {
        return nullptr;
    }
    // Allocated before any link changes, so a failure leaves the tree as it was.
    auto *node = static_cast<BalancedLinks *>(table->AllocateRoutine(table, size + NODE_HEADER_SIZE));
    if (node == nullptr) {
        return nullptr;
    }
    *node = BalancedLinks{parent, nullptr, nullptr, 0, {}};
    std::memcpy(ElementOf(node), buffer, size);
    if (left) {
        parent->LeftChild = node;
    } else {
        parent->RightChild = node;
    }
    table->NumberGenericTableElements++;
    // Runs after linking, because it tells the side by comparing the parent's child pointer with
    // node.
    RebalanceAfterInsert(table, node);
    if (newElement != nullptr) {
        *newElement = true;
    }
    return ElementOf(node);
}

// The key is read only during the search, so it may point into the very element being deleted.
bool RtlDeleteElementGenericTableAvl(GenericAvlTable *table, const void *key)
{
    BalancedLinks *node = Search(table, key, nullptr, nullptr);
    if (node == nullptr) {
        return false;
    }
    DeleteAndFree(table, node);
    return true;
}

void RtlDeleteStoredElementGenericTableAvl(GenericAvlTable *table, void *element)
{
    DeleteAndFree(table,
                  reinterpret_cast<BalancedLinks *>(static_cast<uint8_t *>(element) - NODE_HEADER_SIZE));
}

void *RtlLookupElementGenericTableAvl(GenericAvlTable *table, const void *key)
{
    BalancedLinks *node = Search(table, key, nullptr, nullptr);
    return node != nullptr ? ElementOf(node) : nullptr;
}

// A cursor is the address of the node last returned. Deletion clears only the table's own cursor,
// so one held by the caller must not rest on a deleted element.
void *RtlEnumerateGenericTableWithoutSplayingAvl(GenericAvlTable *table, void **restartKey)
{
    auto *at = static_cast<BalancedLinks *>(*restartKey);
    BalancedLinks *next;
    if (at == nullptr) {
        next = Root(table) != nullptr ? Leftmost(Root(table)) : nullptr;
    } else {
        next = Successor(table, at);
    }
    // The cursor stays on the last element, so asking again gives null again unless a larger
    // element has been added.
    if (next == nullptr) {
        return nullptr;
    }
    *restartKey = next;
    return ElementOf(next);
}

void *RtlEnumerateGenericTableAvl(GenericAvlTable *table, bool restart)
{
    if (restart) {
        table->RestartKey = nullptr;
    }
    void *cursor = table->RestartKey;
    void *element = RtlEnumerateGenericTableWithoutSplayingAvl(table, &cursor);
    table->RestartKey = static_cast<BalancedLinks *>(cursor);
    return element;
}

uint32_t RtlNumberGenericTableElementsAvl(const GenericAvlTable *table)
{
    return table->NumberGenericTableElements;
}

bool IsGenericTableEmptyAvl(const GenericAvlTable *table)
{
    return table->NumberGenericTableElements == 0;
}

GENERIC_COMPARE_RESULTS CompareMemoryGeneric(const void *first, const void *second, size_t length)
{
    int order = std::memcmp(first, second, length);
    return order < 0 ? GenericLessThan : order > 0 ? GenericGreaterThan : GenericEqual;
}

void *RestartKeyOfElement(void *element)
{
    return static_cast<uint8_t *>(element) - NODE_HEADER_SIZE;
}
