// A persisted watermark: the counter value from which a table's unique ids go on after a restart.
// It is kept in the settings store under the table's key and raised by 4096 before the counter
// that reaches it is handed out, so no counter value given out before a crash is given out again.
// A raise the store refuses does not stop the ids: the write is tried again with each later
// counter value until it succeeds (a rate-limited line for the failures), and from that write on
// every value handed out lies below the stored watermark again.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "RtlTypes.h"
#include "TraceRateLimit.h"

inline constexpr uint64_t UID_WATERMARK_STEP = 4096;
// A store that keeps refusing the raised watermark is reported at most once per this many seconds.
inline constexpr uint32_t UID_WATERMARK_RETRY_LOG_INTERVAL_S = 60;

class UidWatermark {
public:
    // key: the settings name; persistFailure: the line logged when the start value cannot be stored.
    UidWatermark(const char16_t *key, const char *persistFailure);

    // Reads the stored value (absent, or not 8 bytes: none); the counter starts there (else at 1)
    // and the watermark, one step above, is stored at once.
    STATUS Initialize(uint64_t *counter);
    // Called with each counter value before it is handed out: a value that is a multiple of the
    // step raises the watermark to one step above it when that is higher, storing it first; a
    // raise not yet stored is stored now.
    void Raise(uint64_t counter);

    uint64_t Value();

private:
    STATUS Store(uint64_t value);

    std::mutex m_Lock;
    uint64_t m_Value = UID_WATERMARK_STEP;  // stored
    uint64_t m_Wanted = UID_WATERMARK_STEP; // to be stored; above m_Value while a write failed
    std::atomic<bool> m_Pending{false};     // m_Wanted > m_Value
    TraceRateLimit m_StoreFailures{UID_WATERMARK_RETRY_LOG_INTERVAL_S};
    UNICODE_STRING m_Key;
    const char *m_PersistFailure;
};
