// A stand-in bus that takes throws: each thrown event is read into a record of the test's choosing
// and released, and the test waits for the records. A test acts from inside a throw, as a receiver
// would, through AfterThrow.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "IEvent.h"
#include "ManifestBus.h"

template <class Record> class RecordingBus : public ManifestBus {
public:
    using ManifestBus::ManifestBus;

    STATUS QVThrow(IEvent *event) override
    {
        Record record = Read(event);
        event->Release();
        {
            std::lock_guard lock(m_Mutex);
            m_Records.push_back(record);
        }
        m_Changed.notify_all();
        AfterThrow();
        return STATUS_SUCCESS;
    }

    // The records so far once there are at least count of them (or after 10 s).
    std::vector<Record> WaitFor(size_t count)
    {
        std::unique_lock lock(m_Mutex);
        m_Changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_Records.size() >= count; });
        return m_Records;
    }

protected:
    virtual Record Read(IEvent *event) = 0;
    virtual void AfterThrow() {}

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<Record> m_Records;
};
