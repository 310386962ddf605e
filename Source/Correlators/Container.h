// A container: the instances and wildcard entries of one ContainerSpecification, created on the
// first event routed to its id and kept until a configuration without that id (or with other
// table counts) replaces the current one. One pool block holds the record, its instance tables
// and its wildcard tables.
#pragma once

#include <atomic>
#include <cstdint>

#include "CorrelatorConfig.h"
#include "ListEntry.h"
#include "QvRundown.h"
#include "TupleTable.h"

class Timer;
struct CorrelatorLimits;

inline constexpr uint32_t POOL_TAG_CONTAINER = PoolTag("CR00");

struct Container {
    LIST_ENTRY Link;     // in its bucket of the containers table
    LIST_ENTRY SwapLink; // on a configuration swap's list of containers to wait for
    uint64_t Id;
    const ContainerSpecification *Specification;
    // Users of the container under the current configuration, and under the one before: a swap
    // that keeps the container moves new users to the other word and waits for the old one.
    QvRundownRef Rundown[2];
    uint8_t CurrentRundown;
    uint16_t InstanceTableCount;
    uint16_t WildCardTableCount;
    TupleTable *InstanceTables;
    TupleTable *WildCardTables;
    std::atomic<uint32_t> LiveInstances;
};

// A container for the specification with every table initialized; on failure nothing remains.
STATUS CreateContainer(const ContainerSpecification *specification, Container **container);
// Frees every instance (with its wildcard references and pending timers; timer may be null once
// the timer is stopped), every wildcard entry left, the tables and the block.
void DestroyContainer(Container *container, Timer *timer, CorrelatorLimits *limits);

// Whether the container was made for a specification with these table counts.
inline bool ContainerFits(const Container *container, const ContainerSpecification *specification)
{
    return container->InstanceTableCount == specification->InstanceTableCount &&
           container->WildCardTableCount == specification->WildCardTableCount;
}
