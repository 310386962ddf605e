// The shared work queue on a clock the test moves by hand, so due times are decided by the test,
// not by how fast threads run. The clock is a WorkQueueClock: code with a clock seam of its own
// can be given the same one.
#pragma once

#include <atomic>
#include <cstdint>

#include "WorkQueue.h"

// 100 ns ticks; far from 0 so that no due time is 0.
class FakeClock {
public:
    static constexpr uint64_t START = 1000000000000ull;
    static uint64_t Read(void *context) { return static_cast<FakeClock *>(context)->m_Now.load(); }
    void Set(uint64_t now) { m_Now.store(now); }
    void AdvanceMs(uint64_t ms) { m_Now.fetch_add(ms * 10000); }

private:
    std::atomic<uint64_t> m_Now{START};
};

class FakeClockQueue : public WorkQueue {
public:
    explicit FakeClockQueue(FakeClock *clock)
        : ObjectBase(nullptr), WorkQueue(nullptr, FakeClock::Read, clock)
    {}
};
