/*
 * Stores the next starting point of a counter ahead of its use. Initialize must come first, to set
 * the start value and the first mark; Raise then moves the mark as the counter climbs. m_Lock
 * guards both marks, while the atomic m_Pending lets Raise return without the lock for values
 * between steps.
 */
#include "UidWatermark.h"

#include <string>

#include "SimpleStore.h"
#include "Trace.h"

UidWatermark::UidWatermark(const char16_t *key, const char *persistFailure) : m_PersistFailure(persistFailure)
{
    // The length is in bytes, without the terminator. m_Key points at the caller's string, which
    // must outlive this object.
    auto bytes = USHORT(std::char_traits<char16_t>::length(key) * sizeof(char16_t));
    m_Key = {bytes, bytes, const_cast<char16_t *>(key)};
}

STATUS UidWatermark::Initialize(uint64_t *counter)
{
    uint64_t stored = 0;
    uint32_t length = sizeof(stored);
    STATUS status = GetSimpleStoreValue(&m_Key, &stored, &length);
    std::lock_guard<std::mutex> hold(m_Lock);
    if (QV_SUCCESS(status) && length == sizeof(stored)) {
        *counter = stored;
        // A stored 8192 starts the counter at 8192 and sets the mark to 12288.
        m_Value = stored + UID_WATERMARK_STEP;
    } else {
        *counter = 1;
        m_Value = UID_WATERMARK_STEP;
    }
    m_Wanted = m_Value;
    m_Pending = false;
    status = Store(m_Value);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, m_PersistFailure, status);
    }
    return status;
}

void UidWatermark::Raise(uint64_t counter)
{
    if (counter % UID_WATERMARK_STEP != 0 && !m_Pending.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> hold(m_Lock);
    // With the mark at 12288, counter 12288 asks for 16384; 12289 has returned above unless a
    // write is pending.
    if (counter % UID_WATERMARK_STEP == 0 && counter + UID_WATERMARK_STEP > m_Wanted) {
        m_Wanted = counter + UID_WATERMARK_STEP;
    }
    // Another thread may have stored the mark while this one waited for the lock.
    if (m_Wanted <= m_Value) {
        return;
    }
    STATUS status = Store(m_Wanted);
    if (QV_FAILED(status)) {
        // The ids go on; the next counter value tries the write again.
        m_Pending.store(true, std::memory_order_release);
        uint32_t suppressed = 0;
        if (m_StoreFailures.Allow(&suppressed)) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                     "Couldn't persist next UID: %!STATUS! (%u more since the last line)", status,
                     suppressed);
        }
        return;
    }
    m_Value = m_Wanted;
    m_Pending.store(false, std::memory_order_release);
}

uint64_t UidWatermark::Value()
{
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_Value;
}

STATUS UidWatermark::Store(uint64_t value)
{
    return SetSimpleStoreValue(&m_Key, &value, sizeof(value));
}
