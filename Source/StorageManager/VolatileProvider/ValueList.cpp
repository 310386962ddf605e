/*
 * Keeps a record's values in a linked list of fixed-size blocks, searched linearly by name hash
 * and then by name. A slot is in use exactly while its Name is set, and that pointer is a counted
 * reference into the name cache, so the cache must exist before the first write and until the last
 * value is freed. Length decides where the data lives: inline up to 8 bytes, otherwise in a buffer
 * the slot owns. There is no locking of the list here.
 */
#include "ValueList.h"

#include <cstring>

#include "NameCache.h"
#include "Trace.h"
#include "VolatileNodes.h"

namespace {

constexpr uint32_t INLINE_VALUE_BYTES = sizeof(ValueSlot::Data);

ValueBlock *BlockOf(LIST_ENTRY *link)
{
    // Valid because Link is the first member of ValueBlock.
    return reinterpret_cast<ValueBlock *>(link);
}

bool NamesEqual(PCUNICODE_STRING a, PCUNICODE_STRING b)
{
    // Lengths are in bytes and the comparison is bytewise, so names differing only in case are
    // different names.
    return a->Length == b->Length && std::memcmp(a->Buffer, b->Buffer, a->Length) == 0;
}

// A quick sieve of names, not a full hash: the length and the first and last 16 bytes (names of a
// kind tend to share a prefix or a suffix, rarely both). Each word is multiplied on its own, so
// the four run side by side.
uint32_t NameHash(PCUNICODE_STRING name)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(name->Buffer);
    const size_t length = name->Length;
    constexpr size_t EDGE = 2 * sizeof(uint64_t);
    uint64_t words[4] = {};
    // The split keeps the reads inside the name. A 20-byte name fills the words from bytes 0-15
    // and 4-19, which overlap; a 6-byte name fills part of the first word and the rest stays zero.
    if (length >= EDGE) {
        std::memcpy(words, bytes, EDGE);
        std::memcpy(words + 2, bytes + length - EDGE, EDGE);
    } else {
        std::memcpy(words, bytes, length);
    }
    const uint64_t hash = (words[0] * 0x9E3779B97F4A7C15ULL) ^ (words[1] * 0xC2B2AE3D27D4EB4FULL) ^
                          (words[2] * 0x165667B19E3779F9ULL) ^ (words[3] * 0xD6E8FEB86659FD93ULL) ^ length;
    // Folds the upper half into the lower, so that it still counts after the cut to 32 bits.
    return uint32_t(hash ^ (hash >> 32));
}

// The slot holding that name, or null; its block goes to *block.
ValueSlot *FindSlot(LIST_ENTRY *values, PCUNICODE_STRING name, ValueBlock **block)
{
    const uint32_t hash = NameHash(name);
    for (LIST_ENTRY *link = values->Flink; link != values; link = link->Flink) {
        ValueBlock *candidate = BlockOf(link);
        for (ValueSlot &slot : candidate->Slots) {
            // The Name test comes first because a free slot's hash means nothing. Equal hashes do
            // not prove equal names, so the full comparison decides.
            if (slot.Name != nullptr && slot.NameHash == hash && NamesEqual(&slot.Name->Name, name)) {
                *block = candidate;
                return &slot;
            }
        }
    }
    return nullptr;
}

ValueSlot *FindFreeSlot(LIST_ENTRY *values)
{
    for (LIST_ENTRY *link = values->Flink; link != values; link = link->Flink) {
        for (ValueSlot &slot : BlockOf(link)->Slots) {
            if (slot.Name == nullptr) {
                return &slot;
            }
        }
    }
    return nullptr;
}

const uint8_t *SlotData(const ValueSlot *slot)
{
    // Must use the same limit as the writer: 8 bytes are read inline, 9 through the pointer.
    return slot->Length > INLINE_VALUE_BYTES ? slot->Data.Outside : slot->Data.Inline;
}

void ClearSlot(ValueSlot *slot)
{
    // The buffer has to go before the slot is zeroed, as the slot holds the only pointer to it.
    // Zeroing then marks the slot free and resets Length to 0, which the next writer relies on.
    if (slot->Length > INLINE_VALUE_BYTES) {
        StmPoolFree(slot->Data.Outside, VOLATILE_VALUE_DATA_TAG);
    }
    NameCacheReleaseEntry(slot->Name);
    std::memset(static_cast<void *>(slot), 0, sizeof(*slot));
}

// Data up to 8 bytes lives in the slot; longer data reuses the slot's buffer when it is large
// enough, else gets a new one. The new storage is in hand before the old is given up, so a failed
// write leaves the previous value intact.
STATUS WriteValueInBuffer(ValueSlot *slot, PCUNICODE_STRING name, const void *data, uint32_t length)
{
    // Remembers whether this call took the name reference, so that a failure gives back only its
    // own.
    const bool tookName = slot->Name == nullptr;
    if (tookName) {
        STATUS status = NameCacheAddEntry(name, &slot->Name);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Failed to make unicode string for concatenation");
            return status;
        }
        slot->NameHash = NameHash(name);
    }
    // Saved before anything is written, because inline data overlays the pointer. A free slot has
    // Length 0 and so yields null here.
    uint8_t *previous = slot->Length > INLINE_VALUE_BYTES ? slot->Data.Outside : nullptr;
    if (length <= INLINE_VALUE_BYTES) {
        std::memcpy(slot->Data.Inline, data, length);
    } else if (previous != nullptr && slot->Length >= length) {
        std::memcpy(previous, data, length);
        // The buffer stays in use, so it must not be freed below.
        previous = nullptr;
    } else {
        auto *buffer = static_cast<uint8_t *>(StmPoolAlloc(length, VOLATILE_VALUE_DATA_TAG));
        if (buffer == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_STORAGE, "WriteValueInBuffer failed");
            // A slot that was free becomes free again; one that already held a value keeps its
            // name, data and length.
            if (tookName) {
                NameCacheReleaseEntry(slot->Name);
                slot->Name = nullptr;
            }
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memcpy(buffer, data, length);
        slot->Data.Outside = buffer;
    }
    if (previous != nullptr) {
        StmPoolFree(previous, VOLATILE_VALUE_DATA_TAG);
    }
    // Set last, since the old length was needed to tell where the old data lived and whether its
    // buffer was large enough.
    slot->Length = length;
    return STATUS_SUCCESS;
}

} // namespace

STATUS WriteValue(LIST_ENTRY *values, PCUNICODE_STRING name, const void *data, uint32_t length)
{
    ValueBlock *block = nullptr;
    // The whole list is searched for the name before a free slot is taken; otherwise a name stored
    // behind a gap would end up in two slots.
    ValueSlot *slot = FindSlot(values, name, &block);
    if (slot == nullptr) {
        slot = FindFreeSlot(values);
    }
    STATUS status;
    if (slot != nullptr) {
        status = WriteValueInBuffer(slot, name, data, length);
    } else {
        block = static_cast<ValueBlock *>(StmPoolAlloc(sizeof(ValueBlock), VOLATILE_VALUE_BLOCK_TAG));
        if (block == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_STORAGE, "AllocateValues failed");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Zeroing makes all eight slots free, with a null Name and Length 0.
        std::memset(static_cast<void *>(block), 0, sizeof(*block));
        block->SlotCount = VALUE_BLOCK_SLOTS;
        status = WriteValueInBuffer(&block->Slots[0], name, data, length);
        if (QV_SUCCESS(status)) {
            // Linked only once the value is in place, so a failed write never leaves an empty
            // block in the list.
            InsertHeadList(values, &block->Link);
        } else {
            StmPoolFree(block, VOLATILE_VALUE_BLOCK_TAG);
        }
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "WriteValueInBuffer failed");
    }
    return status;
}

STATUS ReadValue(LIST_ENTRY *values, PCUNICODE_STRING name, RecordDescriptorEntry *entry)
{
    ValueBlock *block;
    const ValueSlot *slot = FindSlot(values, name, &block);
    if (slot == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Set before the capacity check so the caller learns the size needed: a 40-byte value read
    // into 16 bytes gives ValueLength 40 and STATUS_BUFFER_TOO_SMALL. When the name is absent it
    // is left untouched.
    entry->ValueLength = slot->Length;
    if (entry->Length < slot->Length) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(entry->Buffer, SlotData(slot), slot->Length);
    return STATUS_SUCCESS;
}

void DeleteValue(LIST_ENTRY *values, PCUNICODE_STRING name)
{
    ValueBlock *block;
    ValueSlot *slot = FindSlot(values, name, &block);
    if (slot == nullptr) {
        return;
    }
    ClearSlot(slot);
    // One slot still in use keeps the block; its gaps are refilled by later writes.
    for (const ValueSlot &other : block->Slots) {
        if (other.Name != nullptr) {
            return;
        }
    }
    RemoveEntryList(&block->Link);
    StmPoolFree(block, VOLATILE_VALUE_BLOCK_TAG);
}

void FreeValues(LIST_ENTRY *values)
{
    while (!IsListEmpty(values)) {
        // Each block is unlinked before it is freed, so the loop never reads a link in freed
        // memory.
        ValueBlock *block = BlockOf(RemoveHeadList(values));
        for (ValueSlot &slot : block->Slots) {
            // Free slots are skipped because ClearSlot releases the name without checking for
            // null.
            if (slot.Name != nullptr) {
                ClearSlot(&slot);
            }
        }
        StmPoolFree(block, VOLATILE_VALUE_BLOCK_TAG);
    }
}
