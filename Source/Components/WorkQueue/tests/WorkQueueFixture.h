// Work queues for the tests: one on a clock the test moves by hand (so due times are decided by
// the test, not by how fast threads run), and helpers that wait for conditions with a generous
// bound instead of sleeping for a guessed time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "ManualClockQueue.h"
#include "WorkQueue.h"

// Polls the condition for up to 20 s; false when it never held.
inline bool Eventually(const std::function<bool()> &condition)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A gate that routines wait at until the test opens it; counts who arrived.
class Gate {
public:
    void Arrive()
    {
        std::unique_lock lock(m_Mutex);
        m_Arrived++;
        m_Changed.notify_all();
        m_Changed.wait(lock, [&] { return m_Open; });
    }
    void Open()
    {
        std::lock_guard lock(m_Mutex);
        m_Open = true;
        m_Changed.notify_all();
    }
    bool WaitForArrivals(int count)
    {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_Arrived >= count; });
    }
    int Arrived()
    {
        std::lock_guard lock(m_Mutex);
        return m_Arrived;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    int m_Arrived = 0;
    bool m_Open = false;
};

struct QueueStatistics {
    uint32_t Maximum = 0, IdleLimit = 0, IdlePeriodMs = 0, Live = 0, Busy = 0;
};

inline QueueStatistics Statistics(IWorkQueue *queue)
{
    QueueStatistics s;
    EXPECT_EQ(queue->GetStatistics(&s.Maximum, &s.IdleLimit, &s.IdlePeriodMs, &s.Live, &s.Busy),
              STATUS_SUCCESS);
    return s;
}
