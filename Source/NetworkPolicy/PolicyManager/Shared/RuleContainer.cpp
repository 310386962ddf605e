/*
 * Allocates a rule container as one pool block, a header followed by its entries, and can replace
 * it with a block of twice the capacity. Cloning moves the header, the entries and the place in
 * the list, then frees the old block, so callers must go on with the returned pointer.
 */
#include "RuleContainer.h"

#include <cstring>

#include "SafeInt.h"
#include "Trace.h"

namespace {
// The block's size in 32 bits, as the pool takes it.
bool ContainerSize(uint32_t capacity, size_t *size)
{
    ULONG entries = 0;
    ULONG total = 0;
    // Zero is refused, as doubling it would never give room. The offset of Entries leaves out the
    // one declared element, so each entry is counted once.
    if (capacity == 0 || QV_FAILED(RtlULongMult(capacity, sizeof(RuleContainerEntry), &entries)) ||
        QV_FAILED(RtlULongAdd(entries, offsetof(RuleContainer, Entries), &total))) {
        return false;
    }
    *size = total;
    return true;
}
} // namespace

RuleContainer *CreateRuleContainer(uint8_t kind, uint32_t capacity)
{
    size_t size;
    if (!ContainerSize(capacity, &size)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Integer overflow computing rule container size");
        return nullptr;
    }
    auto *container = static_cast<RuleContainer *>(AllocatePool(PagedPool, size, RULE_CONTAINER_POOL_TAG));
    if (container == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Unable to allocate rule container");
        return nullptr;
    }
    std::memset(static_cast<void *>(container), 0, size);
    InitializeListHead(&container->Link);
    container->References = 1;
    container->Capacity = capacity;
    container->Kind = kind;
    return container;
}

RuleContainer *CloneRuleContainer(RuleContainer *container)
{
    if (container->Capacity > UINT32_MAX / 2) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Integer overflow computing rule container size");
        return nullptr;
    }
    RuleContainer *bigger = CreateRuleContainer(container->Kind, container->Capacity * 2);
    if (bigger == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Unable to allocate new rule container");
        return nullptr;
    }
    const uint32_t capacity = bigger->Capacity;
    // This also copies the old capacity over the new one, which is why that was saved above and is
    // put back below.
    std::memcpy(static_cast<void *>(bigger), container, offsetof(RuleContainer, Entries));
    std::memcpy(bigger->Entries, container->Entries, sizeof(RuleContainerEntry) * container->Count);
    bigger->Capacity = capacity;
    // The new block takes the old one's place in the committed list.
    if (container->Committed) {
        bigger->Link.Flink->Blink = &bigger->Link;
        bigger->Link.Blink->Flink = &bigger->Link;
    } else {
        // The copied Link of an uncommitted container would still point into the block about to be
        // freed.
        InitializeListHead(&bigger->Link);
    }
    DeleteRuleContainer(container);
    return bigger;
}

void DeleteRuleContainer(RuleContainer *container)
{
    FreePool(container, RULE_CONTAINER_POOL_TAG);
}
