// The base of every event source: it counts start requests, so a source that several buses use
// (a shared component) starts once and stops when the last bus that started it stops it.
// A source implements Start and Stop with its own work; the bus calls RequestStart and RequestStop.
#pragma once

#include <cstdint>

#include "IEventBus.h"
#include "OwnedMutex.h"

class EventSource : public Implements<IEventSource> {
public:
    // Calls Start on the first request and remembers its status, which later requests return; a
    // failed first start is not counted.
    STATUS RequestStart();
    // Calls Stop when the request matches the last counted start.
    STATUS RequestStop();

protected:
    EventSource();
    ~EventSource() override;

private:
    OwnedMutex m_Lock;
    uint32_t m_Starts = 0;
    STATUS m_StartStatus = STATUS_SUCCESS;
};
