// The events the configuration manager takes besides the configuration-mode switch: the
// channel-version report, which needs its channel number and version and changes nothing else.
// Its handler runs under a lock of its own, destroyed with the manager.
#pragma once

#include <cstdint>

#include "IEvent.h"
#include "QvRwLock.h"
#include "Status.h"
#include "Trace.h"

inline constexpr uint32_t EVENT_TYPE_CHANNEL_VERSION_REPORT = 465;
inline constexpr uint32_t FIELD_ID_REPORTED_CHANNEL = 352;
inline constexpr uint32_t FIELD_ID_REPORTED_CHANNEL_VERSION = 353;

class ReleaseEvents {
public:
    ReleaseEvents() { QvInitializeRwLock(&m_ReportLock); }
    ~ReleaseEvents()
    {
        QvAcquireRwLockExclusive(&m_ReportLock);
        QvReleaseRwLock(&m_ReportLock);
        QvDestroyRwLock(&m_ReportLock);
    }
    ReleaseEvents(const ReleaseEvents &) = delete;
    ReleaseEvents &operator=(const ReleaseEvents &) = delete;

    // False for a type this release does not take; otherwise true with the handler's status.
    bool Handle(uint32_t type, IEvent *event, STATUS *status)
    {
        if (type != EVENT_TYPE_CHANNEL_VERSION_REPORT) {
            return false;
        }
        *status = HandleChannelVersionReport(event);
        return true;
    }

private:
    STATUS HandleChannelVersionReport(IEvent *event)
    {
        WriteHold hold(&m_ReportLock);
        if (event->GetFieldPointer(FIELD_ID_REPORTED_CHANNEL) == nullptr ||
            event->GetFieldPointer(FIELD_ID_REPORTED_CHANNEL_VERSION) == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Event missing required field!");
            return STATUS_UNSUCCESSFUL;
        }
        return STATUS_SUCCESS;
    }

    QvRwLock m_ReportLock{};
};
