// One frame of the outgoing event log as the sender sees it: its bytes inside their block, its
// TxID, when it was last sent and whether the cloud has acknowledged it. The log hands out a
// reference with every frame of a walk; the sender releases it.
#pragma once

#include <atomic>
#include <cstdint>

#include "RefCountedObject.h"
#include "RtlTypes.h"

// Last-send time of a frame never sent.
inline constexpr int64_t LOG_FRAME_NEVER_SENT = -1;

class LogFrame : public RefCountedObject {
public:
    LogFrame(uint8_t *data, uint32_t length, uint64_t txid);

    uint64_t GetTxId() const { return m_TxId; }
    int64_t GetLastSendTime() const { return m_LastSendTime; }
    void SetLastSendTime(int64_t time) { m_LastSendTime = time; }
    uint32_t GetSendCount() const { return m_SendCount; }
    void IncrementSendCount() { m_SendCount++; }
    uint8_t *GetData() const { return m_Data; }
    uint32_t GetLength() const { return m_Length; }
    bool IsAcknowledged() const { return m_Acknowledged.load(std::memory_order_acquire); }
    void DetachData() { m_Data = nullptr; }

    // By the log, under its in-flight lock.
    void MarkAcknowledged() { m_Acknowledged.store(true, std::memory_order_release); }

protected:
    ~LogFrame() override = default;

private:
    uint8_t *m_Data;
    uint32_t m_Length;
    uint64_t m_TxId;
    // Read and written by the sending thread only.
    int64_t m_LastSendTime = LOG_FRAME_NEVER_SENT;
    uint32_t m_SendCount = 0;
    std::atomic<bool> m_Acknowledged{false};
};
