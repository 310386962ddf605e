/*
 * Creates and destroys a Container together with its instance and wildcard tables, which share a
 * single pool block. Creation computes the block size with overflow checks, constructs every
 * table, and then initialises them one by one until one fails. Both the failure path and normal
 * destruction empty the instance tables first, then destroy the wildcard tables, the Container and
 * finally the block.
 */
#include "Container.h"

#include <new>

#include "InstanceTable.h"
#include "SafeInt.h"
#include "Trace.h"
#include "WildCard.h"

namespace {
// Instances hold references to wildcard entries, so the instance tables must go first.
void DestroyTables(Container *container, Timer *timer, CorrelatorLimits *limits)
{
    for (uint16_t i = 0; i < container->InstanceTableCount; i++) {
        DestroyInstanceTable(&container->InstanceTables[i], container, timer, limits);
    }
    // Freeing the instances took every reference out, and with its last reference each entry.
    for (uint16_t i = 0; i < container->WildCardTableCount; i++) {
        container->WildCardTables[i].~TupleTable();
    }
}
} // namespace

STATUS CreateContainer(const ContainerSpecification *specification, Container **container)
{
    uint16_t instanceCount = specification->InstanceTableCount;
    uint16_t wildCardCount = specification->WildCardTableCount;
    uint32_t tablesStart = 0;
    // Rounds the end of the Container up to the alignment of TupleTable: if the size were 100 and
    // the alignment 8, 107 would be masked down to 104.
    STATUS status = RtlULongAdd(sizeof(Container), alignof(TupleTable) - 1, &tablesStart);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Alignment overflow:%!STATUS!", status);
        return status;
    }
    tablesStart &= ~uint32_t(alignof(TupleTable) - 1);
    uint32_t tableBytes = sizeof(TupleTable) * (uint32_t(instanceCount) + wildCardCount);
    uint32_t size = 0;
    status = RtlULongAdd(tablesStart, tableBytes, &size);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Could not add the wild card array length:%!STATUS!", status);
        return status;
    }
    auto *made = static_cast<Container *>(AllocatePool(NonPagedPool, size, POOL_TAG_CONTAINER));
    if (made == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "CreateContainer allocation failed:%!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    new (made) Container{};
    InitializeListHead(&made->Link);
    InitializeListHead(&made->SwapLink);
    made->Id = specification->ContainerId;
    // Only the pointer is kept, so the specification must outlive the container.
    made->Specification = specification;
    QvInitializeRundown(&made->Rundown[0]);
    QvInitializeRundown(&made->Rundown[1]);
    made->InstanceTableCount = instanceCount;
    made->WildCardTableCount = wildCardCount;
    auto *tables = reinterpret_cast<TupleTable *>(reinterpret_cast<uint8_t *>(made) + tablesStart);
    // Every table is constructed before any is initialised, so the failure path can destroy all of
    // them, whichever one failed.
    for (uint32_t i = 0; i < uint32_t(instanceCount) + wildCardCount; i++) {
        new (&tables[i]) TupleTable();
    }
    made->InstanceTables = tables;
    // The wildcard tables follow directly after the instance tables in the same array.
    made->WildCardTables = tables + instanceCount;
    // The status is still the success of the size calculation. The first failure stops this loop
    // and also skips the next one.
    for (uint16_t i = 0; QV_SUCCESS(status) && i < instanceCount; i++) {
        status = made->InstanceTables[i].InitializeTable(CORRELATOR_KEY_OFFSET, "InstanceHashTable");
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Instance::Initialize failed:%!STATUS!", status);
        }
    }
    for (uint16_t i = 0; QV_SUCCESS(status) && i < wildCardCount; i++) {
        status = made->WildCardTables[i].InitializeTable(WILDCARD_KEY_OFFSET, "WildCardHashTable");
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "WildCard::Initialize failed:%!STATUS!", status);
        }
    }
    if (QV_FAILED(status)) {
        // No instance exists yet, so there is no timer or limit to pass. The caller's output
        // pointer stays unwritten.
        DestroyTables(made, nullptr, nullptr);
        made->~Container();
        FreePool(made, POOL_TAG_CONTAINER);
        return status;
    }
    *container = made;
    return STATUS_SUCCESS;
}

void DestroyContainer(Container *container, Timer *timer, CorrelatorLimits *limits)
{
    // The tables go before the Container, because their counts and addresses are read from it.
    DestroyTables(container, timer, limits);
    container->~Container();
    FreePool(container, POOL_TAG_CONTAINER);
}
