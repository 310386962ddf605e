// ReapProcess: the event that tells receivers a process's unique id will not be resolved any more.
// It carries the unique id as field 2 and is thrown on the current bus's asynchronous queue 0.
#pragma once

#include <cstdint>

#include "IEvent.h"

inline constexpr uint32_t EVENT_ID_REAP_PROCESS = 0x30800132;

class ReapProcessEvent : public Implements<IEvent> {
public:
    ReapProcessEvent(void *owner, uint64_t upid) : ObjectBase(owner), m_Upid(upid) {}

    uint32_t GetEventId() override { return EVENT_ID_REAP_PROCESS; }
    const void *GetFieldPointer(uint32_t fieldId) override;
    STATUS Marshal() override { return STATUS_SUCCESS; } // nothing outside the event to capture
    bool IsPopulated() override { return false; }

private:
    static constexpr uint32_t m_EventId = EVENT_ID_REAP_PROCESS;
    uint64_t m_Upid;
};

// Throws a ReapProcess event for the unique id on the current bus ("Couldn't create ReapProcess
// event" when it cannot be made); the bus's status is returned.
STATUS ThrowReapEvent(uint64_t upid);
