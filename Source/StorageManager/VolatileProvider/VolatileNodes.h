// The volatile provider's nodes. Every node starts its life with the signature 0xC5 and ends it
// with 0xB4, and carries its kind, so a stale or foreign handle is refused instead of followed.
#pragma once

#include <atomic>
#include <cstdint>

#include "GenericAvlTable.h"
#include "ListEntry.h"
#include "OwnedMutex.h"
#include "Pool.h"
#include "QvRwLock.h"
#include "RtlTypes.h"

inline constexpr uint8_t NODE_SIGNATURE_LIVE = 0xC5;
inline constexpr uint8_t NODE_SIGNATURE_FREED = 0xB4;

inline constexpr uint8_t NODE_FLAG_VOLATILE = 0x01;
inline constexpr uint8_t NODE_FLAG_DELETED = 0x02;

enum VolatileNodeKind : uint8_t {
    NODE_KIND_ROOT = 0x80,
    NODE_KIND_COLLECTION = 0x40,
    NODE_KIND_PARTITION = 0x20,
    NODE_KIND_RECORD = 0x10,
    NODE_KIND_ENUMERATION = 0x08,
};

struct NodeHeader {
    uint8_t Signature;
    std::atomic<uint8_t> Flags;
    uint8_t Reserved;
    uint8_t Kind;

    void Start(uint8_t kind, bool isVolatile)
    {
        Signature = NODE_SIGNATURE_LIVE;
        Flags.store(isVolatile ? NODE_FLAG_VOLATILE : 0, std::memory_order_relaxed);
        Reserved = 0;
        Kind = kind;
    }
    bool Is(uint8_t kind) const { return Signature == NODE_SIGNATURE_LIVE && Kind == kind; }
    bool IsVolatile() const { return (Flags.load(std::memory_order_relaxed) & NODE_FLAG_VOLATILE) != 0; }
    bool IsDeleted() const { return (Flags.load(std::memory_order_relaxed) & NODE_FLAG_DELETED) != 0; }
    void MarkDeleted() { Flags.fetch_or(NODE_FLAG_DELETED, std::memory_order_relaxed); }
    void MarkFreed() { Signature = NODE_SIGNATURE_FREED; }
};

inline constexpr uint32_t VOLATILE_ROOT_TAG = PoolTag("SP00");
inline constexpr uint32_t VOLATILE_COLLECTION_TAG = PoolTag("SP10");
inline constexpr uint32_t VOLATILE_PARTITION_TAG = PoolTag("SP20");
inline constexpr uint32_t VOLATILE_RECORD_TAG = PoolTag("SP30");
inline constexpr uint32_t VOLATILE_ENUMERATION_TAG = PoolTag("SP40");
inline constexpr uint32_t VOLATILE_NAME_TAG = PoolTag("SP50");
inline constexpr uint32_t VOLATILE_VALUE_BLOCK_TAG = PoolTag("ST00");
inline constexpr uint32_t VOLATILE_VALUE_DATA_TAG = PoolTag("ST01");
inline constexpr uint32_t NAME_CACHE_TAG = PoolTag("ST02");
inline constexpr uint32_t NAME_ENTRY_TAG = PoolTag("ST03");

struct VolatileCollection;

// A store: its collections by GUID. References counts the open store handles.
struct VolatileRoot {
    NodeHeader Header;
    std::atomic<uint32_t> References;
    QvRwLock Lock;
    GenericAvlTable Collections; // of CollectionEntry
};

// The element of a root's table: the GUID and the collection, which lives apart so that a
// deleted collection can leave the table while its handles are still open.
struct CollectionEntry {
    GUID Guid;
    VolatileCollection *Collection;
};

struct VolatilePartition {
    NodeHeader Header;
    // Guards the record table, record references and deleted flags, and enumeration cursors.
    OwnedMutex Mutex;
    GenericAvlTable Records; // of VolatileRecord
    VolatileCollection *Collection;
};

struct VolatileCollection {
    NodeHeader Header;
    VolatileRoot *Root;
    GUID Guid;
    VolatilePartition *Partitions;
    uint32_t PartitionCount;
    // Open collection handles, changed under the root's lock.
    uint32_t Handles;
};

struct NameEntry;

// One named value. Up to 8 bytes live in the slot; longer data in a buffer of its own.
struct ValueSlot {
    NameEntry *Name; // null while the slot is free
    union {
        uint8_t Inline[8];
        uint8_t *Outside;
    } Data;
    uint32_t Length;
    uint32_t NameHash; // of the name, set with it: look-ups compare names only where hashes agree
};
static_assert(sizeof(ValueSlot) == 24, "the hash fills the slot's padding");

inline constexpr uint32_t VALUE_BLOCK_SLOTS = 8;

struct ValueBlock {
    LIST_ENTRY Link;
    uint32_t SlotCount;
    ValueSlot Slots[VALUE_BLOCK_SLOTS];
};

// A record: the element of its partition's table, keyed by its name (the first field).
struct VolatileRecord {
    UNICODE_STRING Name;
    NodeHeader Header;
    VolatilePartition *Partition;
    // Changed under the partition's mutex; a deleted record is freed when it reaches 0.
    int32_t References;
    LIST_ENTRY Values; // of ValueBlock
};

struct VolatileEnumeration {
    NodeHeader Header;
    VolatilePartition *Partition;
    // The record last handed out, referenced so that it stays in the table (and so a valid place
    // to continue from) even when it is deleted meanwhile.
    VolatileRecord *Cursor;
    bool Done;
    STATUS LastStatus;
};

// The node behind a handle when it is a live node of that kind, else null.
template <class Node> Node *AsNode(void *handle, uint8_t kind)
{
    auto *node = static_cast<Node *>(handle);
    return node != nullptr && node->Header.Is(kind) ? node : nullptr;
}

// Allocation with a tag; null on failure (logged by AllocatePool).
void *StmPoolAlloc(size_t size, uint32_t tag);
void StmPoolFree(void *block, uint32_t tag);

// Table routines for tables whose nodes carry the given tag.
template <uint32_t Tag> void *AllocateTableNode(GenericAvlTable *, uint32_t size)
{
    return StmPoolAlloc(size, Tag);
}
template <uint32_t Tag> void FreeTableNode(GenericAvlTable *, void *node)
{
    StmPoolFree(node, Tag);
}

// Case-sensitive order of counted names, as the tables compare them.
GENERIC_COMPARE_RESULTS CompareNames(PCUNICODE_STRING first, PCUNICODE_STRING second);

// The provider keeps nothing across processes: a non-volatile collection or record is refused with
// the given status.
STATUS RefuseNonVolatile(uint8_t isVolatile, STATUS refusal);
