// The volatile provider's store slots: five of them, each holding the root of one store found by
// the store's GUID. The slot lock orders the opening of stores and every change of a slot.
#pragma once

#include "QvRwLock.h"
#include "RtlTypes.h"

inline constexpr uint32_t STORE_SLOT_COUNT = 5;

struct StoreSlot {
    GUID Guid;
    void *Root; // null while the slot is free
};

extern QvRwLock g_StoreSlotLock;
extern StoreSlot g_StoreSlots[STORE_SLOT_COUNT];

void InitializeStoreSlots();
// Frees the root of every slot (FreeStoreRoot) and empties the slots.
void UninitializeStoreSlots();

// The roots themselves, given by the provider's store file: a new root (its failure logged at
// the site), one more handle on a root, and freeing a root with all beneath it.
STATUS CreateStoreRoot(void **root);
void ReferenceStoreRoot(void *root);
void FreeStoreRoot(void *root);
