/*
 * Finds containers by id, makes them on first use and carries them from one configuration to the
 * next. Retrieve works under the shared lock and takes a hold on the container's current rundown
 * word, which Release gives back. Swap changes the configuration under the exclusive lock, sorts
 * the existing containers into kept and dropped, and waits for their earlier users only after
 * letting that lock go. Initialize must succeed before the table is used.
 */
#include "Containers.h"

#include <cstring>

#include "Crc32.h"
#include "Trace.h"

namespace {
// The cast needs no offset because Link is the first member of Container.
Container *ContainerFromLink(LIST_ENTRY *link)
{
    return reinterpret_cast<Container *>(link);
}

Container *ContainerFromSwapLink(LIST_ENTRY *link)
{
    return reinterpret_cast<Container *>(reinterpret_cast<uint8_t *>(link) - offsetof(Container, SwapLink));
}

// Buckets kept in the order of the ids' 8 bytes.
class ContainerOrder final : public OrderedHashMatch {
protected:
    HashMatchResult Order(LIST_ENTRY *entry, const void *key) override
    {
        // The order is by bytes, not by number: on a little-endian machine id 0x100 (bytes 00 01)
        // sorts before id 1 (bytes 01 00).
        int order = std::memcmp(&ContainerFromLink(entry)->Id, key, sizeof(uint64_t));
        return order < 0 ? HashMatchContinue : order > 0 ? HashMatchStop : HashMatchFound;
    }
};
} // namespace

Containers::Containers()
{
    QvInitializeRwLock(&m_Lock);
    InitializeOwnedMutex(&m_SwapMutex);
}

Containers::~Containers()
{
    DestroyOwnedMutex(&m_SwapMutex);
    QvDestroyRwLock(&m_Lock);
}

uint64_t Containers::HashEntry(LIST_ENTRY *entry)
{
    // Goes through HashKey so that an entry and a lookup of the same id get the same hash.
    return HashKey(&ContainerFromLink(entry)->Id);
}

uint64_t Containers::HashKey(const void *key)
{
    return ComputeCrc32(0, key, sizeof(uint64_t));
}

STATUS Containers::Initialize()
{
    // No growth threshold: the table never resizes, so bucket work needs no table lock.
    STATUS status = m_Table.Initialize(this, BUCKET_COUNT, true, false);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "HashTable's Initialize failed:%!STATUS!", status);
        return status;
    }
    m_TableInitialized = true;
    return STATUS_SUCCESS;
}

const ContainerSpecification *Containers::FindSpecification(const CorrelatorConfig *configuration,
                                                            uint64_t containerId)
{
    const ContainerSpecification *specifications = configuration->Specifications.Get();
    for (uint16_t i = 0; i < configuration->SpecificationCount; i++) {
        if (specifications[i].ContainerId == containerId) {
            return &specifications[i];
        }
    }
    return nullptr;
}

// Under the lock shared, with a configuration current.
STATUS Containers::FindOrCreate(uint64_t containerId, Container **container)
{
    uint32_t bucket = 0;
    m_Table.GetBucketIndex(&containerId, &bucket);
    ContainerOrder order;
    LIST_ENTRY *found = nullptr;
    // The result stays usable after the bucket is unlocked, because containers leave the table
    // only in Swap, which needs m_Lock exclusively.
    m_Table.LockBucketShared(bucket);
    STATUS status = m_Table.FindInBucket(bucket, &containerId, &order, &found);
    m_Table.UnlockBucket(bucket);
    if (QV_SUCCESS(status)) {
        *container = ContainerFromLink(found);
        return STATUS_SUCCESS;
    }
    const ContainerSpecification *specification = FindSpecification(m_Current, containerId);
    if (specification == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "RetrieveContainer: FindSpecification failed:%!STATUS!",
                 STATUS_NOT_FOUND);
        return STATUS_NOT_FOUND;
    }
    Container *made = nullptr;
    // Made with no bucket lock held, so the allocation does not hold up others; two threads may
    // therefore both make one.
    status = CreateContainer(specification, &made);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "RetrieveContainer: CreateContainer failed:%!STATUS!", status);
        return status;
    }
    m_Table.LockBucketExclusive(bucket);
    // The search is repeated because the bucket may have changed since the first one. Search and
    // insert share one exclusive lock, so an id gets a single container.
    if (QV_SUCCESS(m_Table.FindInBucket(bucket, &containerId, &order, &found))) {
        // Another thread made it first.
        *container = ContainerFromLink(found);
    } else {
        m_Table.InsertInBucket(bucket, &order, &made->Link);
        *container = made;
        made = nullptr;
    }
    m_Table.UnlockBucket(bucket);
    // Still set only when the race was lost. This container was never in the table and has no
    // instances, so it needs no timer or limits.
    if (made != nullptr) {
        DestroyContainer(made, nullptr, nullptr);
    }
    return STATUS_SUCCESS;
}

STATUS Containers::Retrieve(uint64_t containerId, ContainerUse *use)
{
    QvAcquireRwLockShared(&m_Lock);
    if (m_Current == nullptr) {
        QvReleaseRwLock(&m_Lock);
        return STATUS_NOT_FOUND;
    }
    Container *container = nullptr;
    STATUS status = FindOrCreate(containerId, &container);
    if (QV_SUCCESS(status)) {
        // The word is picked and acquired under the shared lock, so a swap cannot flip
        // CurrentRundown in between, and the specification copied into the use belongs to that
        // word.
        QvRundownRef *rundown = &container->Rundown[container->CurrentRundown];
        if (QvAcquireRundown(rundown)) {
            *use = ContainerUse{container, container->Specification, rundown};
        } else {
            status = STATUS_TOO_LATE;
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS,
                     "RetrieveContainer: QvAcquireRundown failed:%!STATUS! for %p", status, container);
        }
    }
    QvReleaseRwLock(&m_Lock);
    return status;
}

void Containers::Release(ContainerUse *use)
{
    // Clearing the use makes a second Release do nothing.
    if (use->Rundown != nullptr) {
        QvReleaseRundown(use->Rundown);
        *use = ContainerUse{};
    }
}

void Containers::Swap(const CorrelatorConfig *configuration, Timer *timer, CorrelatorLimits *limits)
{
    AcquireOwnedMutex(&m_SwapMutex);
    LIST_ENTRY kept, dropped;
    InitializeListHead(&kept);
    InitializeListHead(&dropped);
    QvAcquireRwLockExclusive(&m_Lock);
    const CorrelatorConfig *old = m_Current;
    m_Current = configuration;
    const ContainerSpecification *specifications = old != nullptr ? old->Specifications.Get() : nullptr;
    // Containers are made only from the current configuration, so the old specifications lead to
    // every container in the table.
    for (uint16_t i = 0; old != nullptr && i < old->SpecificationCount; i++) {
        uint64_t containerId = specifications[i].ContainerId;
        uint32_t bucket = 0;
        m_Table.GetBucketIndex(&containerId, &bucket);
        m_Table.LockBucketExclusive(bucket);
        ContainerOrder order;
        LIST_ENTRY *found = nullptr;
        if (QV_SUCCESS(m_Table.FindInBucket(bucket, &containerId, &order, &found))) {
            Container *container = ContainerFromLink(found);
            const ContainerSpecification *next =
                configuration != nullptr ? FindSpecification(configuration, containerId) : nullptr;
            if (next != nullptr && ContainerFits(container, next)) {
                // New users take the other word; those of the old configuration drain this one.
                container->Specification = next;
                // Flipping 0 to 1 leaves word 0 to the old users. Word 1 can be initialized again
                // because any swap that moved users off it waited for them before releasing
                // m_SwapMutex.
                container->CurrentRundown ^= 1;
                QvInitializeRundown(&container->Rundown[container->CurrentRundown]);
                InsertTailList(&kept, &container->SwapLink);
            } else {
                m_Table.RemoveFromBucket(bucket, &container->Link);
                InsertTailList(&dropped, &container->SwapLink);
            }
        }
        m_Table.UnlockBucket(bucket);
    }
    QvReleaseRwLock(&m_Lock);
    // Waiting after m_Lock is released lets Retrieve go on under the new configuration. If
    // CurrentRundown is now 1, the word waited for is 1 ^ 1 = 0.
    while (!IsListEmpty(&kept)) {
        Container *container = ContainerFromSwapLink(RemoveHeadList(&kept));
        QvWaitForRundown(&container->Rundown[container->CurrentRundown ^ 1]);
    }
    while (!IsListEmpty(&dropped)) {
        Container *container = ContainerFromSwapLink(RemoveHeadList(&dropped));
        // A dropped container was not flipped, so its users are on the current word; being out of
        // the table, it gets no new ones.
        QvWaitForRundown(&container->Rundown[container->CurrentRundown]);
        DestroyContainer(container, timer, limits);
    }
    ReleaseOwnedMutex(&m_SwapMutex);
}
