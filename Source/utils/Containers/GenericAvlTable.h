// AVL-balanced generic table: the caller supplies compare, allocate and free routines and
// the table stores copies of the caller's elements. Every node is a link header followed by
// the element's bytes; the element pointer handed out is the address just behind the header,
// and it stays valid until that element is deleted. The table never looks into an element
// except through the compare routine. No locking: the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>

enum GENERIC_COMPARE_RESULTS : uint32_t {
    GenericLessThan = 0,
    GenericGreaterThan = 1,
    GenericEqual = 2,
};

struct BalancedLinks {
    BalancedLinks *Parent;
    BalancedLinks *LeftChild;
    BalancedLinks *RightChild;
    int8_t Balance; // -1 left-heavy, 0, +1 right-heavy
    uint8_t Reserved[3];
};

struct GenericAvlTable;

// Called with (table, searched key, element in the table).
typedef GENERIC_COMPARE_RESULTS (*AvlCompareRoutine)(GenericAvlTable *table, const void *first,
                                                     const void *second);
typedef void *(*AvlAllocateRoutine)(GenericAvlTable *table, uint32_t byteSize);
typedef void (*AvlFreeRoutine)(GenericAvlTable *table, void *buffer);

struct GenericAvlTable {
    // Its right child is the tree's root; its parent points at itself.
    BalancedLinks BalancedRoot;
    void *OrderedPointer;
    uint32_t WhichOrderedElement;
    uint32_t NumberGenericTableElements;
    uint32_t DepthOfTree;
    BalancedLinks *RestartKey;
    uint32_t DeleteCount;
    AvlCompareRoutine CompareRoutine;
    AvlAllocateRoutine AllocateRoutine;
    AvlFreeRoutine FreeRoutine;
    void *TableContext;
};

void RtlInitializeGenericTableAvl(GenericAvlTable *table, AvlCompareRoutine compare,
                                  AvlAllocateRoutine allocate, AvlFreeRoutine free, void *context);

// The stored element equal to the buffer (newElement false), or a new copy of the buffer's
// size bytes (newElement true); null when the allocation fails. newElement may be null.
void *RtlInsertElementGenericTableAvl(GenericAvlTable *table, const void *buffer, uint32_t size,
                                      bool *newElement);
bool RtlDeleteElementGenericTableAvl(GenericAvlTable *table, const void *key);
// Deletes an element the table returned (from an insert, a lookup or an enumeration) without
// searching for it: the element must be in this table.
void RtlDeleteStoredElementGenericTableAvl(GenericAvlTable *table, void *element);
void *RtlLookupElementGenericTableAvl(GenericAvlTable *table, const void *key);

// In order, smallest first. With restart true the table's own cursor starts over; each call
// returns the next element and null after the last. Deleting the element the cursor rests on
// clears the cursor, so the next call starts over.
void *RtlEnumerateGenericTableAvl(GenericAvlTable *table, bool restart);
// The same with a cursor held by the caller (null to start with the smallest element).
void *RtlEnumerateGenericTableWithoutSplayingAvl(GenericAvlTable *table, void **restartKey);
// The restart key that continues an enumeration without splaying after an element of the table.
void *RestartKeyOfElement(void *element);

uint32_t RtlNumberGenericTableElementsAvl(const GenericAvlTable *table);
bool IsGenericTableEmptyAvl(const GenericAvlTable *table);

// memcmp in the generic-table compare results, for tables keyed by raw bytes.
GENERIC_COMPARE_RESULTS CompareMemoryGeneric(const void *first, const void *second, size_t length);
