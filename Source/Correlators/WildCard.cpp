/*
 * Allocates and frees wildcard entries and the references that tie instances to them; linking them
 * into tables and lists is left to the caller, and both creators write their output only on
 * success.
 */
#include "WildCard.h"

#include <cstring>

#include "Trace.h"

STATUS CreateWildCardInstance(const QvTuple *partialKey, WildCard **entry)
{
    // One block holds the entry and its key right behind it, so FreeWildCard releases both at once
    // and the caller may free partialKey afterwards.
    auto *made = static_cast<WildCard *>(
        AllocatePool(NonPagedPool, sizeof(WildCard) + partialKey->TotalLength, POOL_TAG_WILDCARD));
    if (made == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "CreateWildCardInstance allocation failed:%!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    InitializeListHead(&made->Link);
    InitializeListHead(&made->References);
    std::memcpy(made->Key(), partialKey, partialKey->TotalLength);
    *entry = made;
    return STATUS_SUCCESS;
}

STATUS CreateWildCardReference(Correlator *instance, uint16_t table, uint32_t hash,
                               WildCardReference **reference)
{
    auto *made = static_cast<WildCardReference *>(
        AllocatePool(NonPagedPool, sizeof(WildCardReference), POOL_TAG_WILDCARD_REFERENCE));
    if (made == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "CreateWildCardReference allocation failed:%!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Both links start out pointing to themselves, so removing a reference that was never enlisted
    // is harmless; a null Entry marks that state.
    InitializeListHead(&made->WildCardLink);
    InitializeListHead(&made->InstanceLink);
    made->Instance = instance;
    made->Entry = nullptr;
    made->Hash = hash;
    made->Table = table;
    *reference = made;
    return STATUS_SUCCESS;
}

void FreeWildCard(WildCard *entry)
{
    FreePool(entry, POOL_TAG_WILDCARD);
}

void FreeWildCardReference(WildCardReference *reference)
{
    FreePool(reference, POOL_TAG_WILDCARD_REFERENCE);
}
