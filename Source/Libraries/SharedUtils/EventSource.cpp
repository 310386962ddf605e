/*
 * Counts start requests under one lock, which is also held across Start and Stop, so the two never
 * overlap when called through here. Two starts and two stops take the count 0, 1, 2, 1, 0 and run
 * each once.
 */
#include "EventSource.h"

#include "Trace.h"

// Source start and stop failures are logged under facility 1.
static constexpr auto SOURCE_FACILITY = FAC_NETWORK_POLICY;

EventSource::EventSource()
{
    InitializeOwnedMutex(&m_Lock);
}

EventSource::~EventSource()
{
    DestroyOwnedMutex(&m_Lock);
}

STATUS EventSource::RequestStart()
{
    AcquireOwnedMutex(&m_Lock);
    if (m_Starts == 0) {
        STATUS status = Start();
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, SOURCE_FACILITY, "Failed to start EventSource: %!STATUS!", status);
            ReleaseOwnedMutex(&m_Lock);
            return status;
        }
        m_StartStatus = status;
    }
    m_Starts++;
    STATUS status = m_StartStatus;
    ReleaseOwnedMutex(&m_Lock);
    return status;
}

STATUS EventSource::RequestStop()
{
    AcquireOwnedMutex(&m_Lock);
    STATUS status = STATUS_SUCCESS;
    // Testing for zero first keeps an unmatched stop from wrapping the unsigned count.
    if (m_Starts != 0 && --m_Starts == 0) {
        status = Stop();
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, SOURCE_FACILITY, "Failed to stop EventSource: %!STATUS!", status);
        }
    }
    ReleaseOwnedMutex(&m_Lock);
    return status;
}
