// Publishing an event that a producer fills in one call: a PopulateEvent made in the bus owner's
// context, FastPopulate with the field list, then the throw, which takes over the event's
// reference. Each producer keeps its own log lines and facility.
#pragma once

#include <cstdint>

#include "IEvent.h"
#include "IEventBus.h"

enum class ThrowMode { Queued, Immediate };

struct ThrowMessages {
    uint32_t Facility;
    const char *CreateFailure;   // formats %!STATUS!
    const char *PopulateFailure; // formats %!STATUS!
};

// 0, or the failure of the creation, the population or the throw.
STATUS PopulateAndThrow(IEventBus *bus, uint32_t eventId, const FieldPair *fields, ThrowMode mode,
                        const ThrowMessages &messages);

// The current bus, held for a scope; Get logs "EventBus doesn't exist: %!STATUS!" when there is
// none.
class CurrentEventBus {
public:
    CurrentEventBus() = default;
    ~CurrentEventBus();
    CurrentEventBus(const CurrentEventBus &) = delete;
    CurrentEventBus &operator=(const CurrentEventBus &) = delete;

    STATUS Get(uint32_t facility);
    IEventBus *operator->() const { return m_Bus; }
    IEventBus *Bus() const { return m_Bus; }

private:
    IEventBus *m_Bus = nullptr;
};
