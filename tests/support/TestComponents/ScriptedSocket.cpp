/*
 * Receive and the wait functions take turns through m_Ready: handing out a piece clears it, and a
 * completed wait sets it again. It starts set, so the first piece needs no wait, and the end
 * status needs none either.
 */
#include "ScriptedSocket.h"

#include <thread>

#include "SocketTimeouts.h"

ScriptedSocket::ScriptedSocket(std::vector<std::string> pieces, STATUS endStatus,
                               std::chrono::milliseconds waitTime)
    : m_Pieces(std::move(pieces)), m_EndStatus(endStatus), m_WaitTime(waitTime)
{}

STATUS ScriptedSocket::Receive(const uint8_t **data, uint32_t *length)
{
    if (m_Next == m_Pieces.size()) {
        if (QV_FAILED(m_EndStatus)) {
            return m_EndStatus;
        }
        *data = nullptr;
        *length = 0;
        return STATUS_SUCCESS;
    }
    if (!m_Ready) {
        return STATUS_PENDING;
    }
    m_Ready = false;
    // The caller gets a pointer into this copy, which holds until the next piece replaces it.
    m_Current = m_Pieces[m_Next++];
    *data = reinterpret_cast<const uint8_t *>(m_Current.data());
    *length = uint32_t(m_Current.size());
    return STATUS_SUCCESS;
}

STATUS ScriptedSocket::WaitForReadable(int, const Timestamp *timeout)
{
    m_Waits++;
    auto wait = m_WaitTime;
    bool timedOut = false;
    if (timeout != nullptr) {
        // The time-out is relative, negative and in 100 ns units: -50000 gives 5 ms. Against a
        // scripted wait of 20 ms that sleeps 5 ms and times out, leaving the piece unreleased.
        auto remaining = std::chrono::milliseconds(-*timeout / 10000);
        if (remaining < wait) {
            wait = remaining;
            timedOut = true;
        }
    }
    std::this_thread::sleep_for(wait);
    if (timedOut) {
        return STATUS_TIMEOUT;
    }
    m_Ready = true;
    return STATUS_SUCCESS;
}

STATUS ScriptedSocket::WaitForReadableRemaining(int ignored, Timestamp *timeout)
{
    int64_t start = MonotonicRawNow();
    STATUS status = WaitForReadable(ignored, timeout);
    ChargeElapsed(timeout, start);
    return status;
}
