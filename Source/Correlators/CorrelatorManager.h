// The correlator manager (class 0x402): one per process, kept from bus to bus. Events reach it
// with a route value naming a container, an index specification and a column; it builds the
// event's key, finds or creates the instance of that key (or of a related key along the index's
// lookup chain), advances it, offers the event to the instances enlisted under the key in the
// index's wildcard table, and throws the rollup events the actions queued once every correlator
// lock is released. Timer expiries arrive the same way from the timer's worker, without an event.
// ICorrelatorQuery reads an instance's state, accumulators and captured data.
//
// A configuration is checked whole before it is taken (CheckCorrelatorBlock), so every index the
// hot path reads from it is in range; only route values, which the bus's routes carry, are
// checked per event.
#pragma once

#include "ComponentContracts.h"
#include "ConfigBlockCheck.h"
#include "Containers.h"
#include "CorrelationContext.h"
#include "CorrelatorLimits.h"
#include "ICorrelatorQuery.h"
#include "IEventBus.h"
#include "Lookaside.h"
#include "Timer.h"

inline constexpr uint32_t CORRELATOR_HEAP_BLOCK_SIZE = 4096;
inline constexpr uint32_t POOL_TAG_CORRELATOR_HEAP = PoolTag("LocH");

class CorrelatorManager : public Implements<IConfigurable2, IEventConsumer, ICorrelatorQuery> {
public:
    explicit CorrelatorManager(ComponentContext *owner) : ObjectBase(owner) {}

    // The timer, the containers table and the lookaside list of per-call heap blocks.
    STATUS Initialize();
    STATUS QueryInterface(uint32_t interfaceId, void **object) override;

    // IConfigurable2: the block is checked whole at prepare and made current at commit.
    STATUS PrepareSetConfiguration(const void *config, size_t size, ComponentContext *context,
                                   IEventBus *bus) override;
    STATUS SetConfiguration(const void *config, size_t size, ComponentContext *context) override;
    STATUS AbortSetConfiguration() override;

    // IEventConsumer: every failure is logged and the event dropped for the correlators.
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, uint64_t route) override;

    // ICorrelatorQuery
    STATUS GetCorrelatorState(DispatchContext *context, uint64_t containerId, uint16_t index,
                              uint16_t keyCount, const CorrelatorKey *keys, uint16_t *state) override;
    STATUS GetCorrelatorAccumulator(DispatchContext *context, uint64_t containerId, uint16_t index,
                                    uint16_t keyCount, const CorrelatorKey *keys, uint32_t accumulatorIndex,
                                    uint64_t *value) override;
    STATUS GetCorrelatorDataDimension(DispatchContext *context, uint64_t containerId, uint16_t index,
                                      uint16_t keyCount, const CorrelatorKey *keys, uint32_t dataIndex,
                                      uint32_t dimensionIndex, uint16_t *fieldType, void **buffer,
                                      uint32_t *size) override;
    STATUS CorrelatorExists(DispatchContext *context, uint64_t containerId, uint16_t index, uint16_t keyCount,
                            const CorrelatorKey *keys, uint8_t *exists) override;

    // Tests: the clock and worker hooks of the timer the next manager makes (null: the real clock).
    static void SetTimerHooks(const TimerHooks *hooks);
    // Tests: the caps, counts and clock of the process's instances and timers.
    CorrelatorLimits &Limits() { return m_Limits; }
    Timer *ExpiryTimer() { return m_Timer; }

protected:
    ~CorrelatorManager() override;

private:
    struct Query;

    static void TimerExpired(void *manager, uint64_t handle, const QvTuple *key);
    void ProcessTimer(uint64_t handle, const QvTuple *key);
    // The work shared by events and expiries, from the container on; key is the expiry's key copy,
    // or null for an event, whose key is built here.
    void Correlate(CorrelationContext *context, uint64_t handle, const QvTuple *key, const char *caller);
    STATUS InstanceTableProcess(CorrelationContext *context, const QvTuple *key, Correlator **instance,
                                bool *created);
    void WildCardTableProcess(CorrelationContext *context, Correlator *instance, bool created,
                              const QvTuple *key);
    STATUS GetCorrelatorInformation(DispatchContext *dispatch, uint64_t containerId, uint16_t index,
                                    uint16_t keyCount, const CorrelatorKey *keys, Query *query);

    Timer *m_Timer = nullptr;
    Containers m_Containers;
    CorrelatorLimits m_Limits;
    LookasideList m_Heaps{};
    bool m_HeapsInitialized = false;
};
