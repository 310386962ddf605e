// The manager's containers: a table of containers by id under a read-write lock, and the current
// configuration. The lock is held shared while a container is found or made, and exclusively only
// while a configuration swap changes what is current; a container in use is protected by its
// rundown word, so a swap waits for the users of every container it drops and, for the containers
// it keeps, for every user that began under the old configuration (whose specification that user
// still reads).
#pragma once

#include <cstdint>

#include "Container.h"
#include "HashTable.h"
#include "OwnedMutex.h"
#include "QvRwLock.h"

class Timer;
struct CorrelatorLimits;

// A container in use: with its specification as it was when the use began, and the rundown word
// the use holds.
struct ContainerUse {
    Container *Target = nullptr;
    const ContainerSpecification *Specification = nullptr;
    QvRundownRef *Rundown = nullptr;
};

class Containers final : private HashKeyOperations {
public:
    static constexpr uint32_t BUCKET_COUNT = 2048;

    Containers();
    ~Containers();
    Containers(const Containers &) = delete;
    Containers &operator=(const Containers &) = delete;

    STATUS Initialize();
    // The container of the id, made on first use from the current configuration; 0xC0000225 with no
    // configuration current (not logged) or no specification of that id.
    STATUS Retrieve(uint64_t containerId, ContainerUse *use);
    void Release(ContainerUse *use);
    // Makes the configuration (or none) current; returns once nothing that began under the old one
    // still runs, the dropped containers freed. Containers whose table counts change are dropped.
    void Swap(const CorrelatorConfig *configuration, Timer *timer, CorrelatorLimits *limits);

private:
    uint64_t HashEntry(LIST_ENTRY *entry) override;
    uint64_t HashKey(const void *key) override;
    static const ContainerSpecification *FindSpecification(const CorrelatorConfig *configuration,
                                                           uint64_t containerId);
    STATUS FindOrCreate(uint64_t containerId, Container **container);

    HashTable m_Table;
    bool m_TableInitialized = false;
    QvRwLock m_Lock;
    const CorrelatorConfig *m_Current = nullptr;
    // One swap at a time: each waits for the rundown words the one before it moved users off.
    OwnedMutex m_SwapMutex;
};
