// The lock of one hash bucket: one 32-bit word, so a bucket (list head, lock, owner, count)
// fits in half a cache line and taking the lock is one atomic operation on the line the
// bucket's list head is on anyway. Shared holders count in units of 4; bit 0 marks the
// exclusive holder and bit 1 a waiting exclusive locker, which holds off new shared holders so
// a busy bucket cannot starve an insert. Waiters spin briefly, then yield the processor:
// buckets are held only for a list walk or a link change.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>

class BucketLock {
public:
    void Initialize() { m_State.store(0, std::memory_order_relaxed); }

    void LockShared()
    {
        for (uint32_t spins = 0;; spins++) {
            uint32_t state = m_State.load(std::memory_order_relaxed);
            if ((state & (EXCLUSIVE | EXCLUSIVE_WAITING)) == 0 &&
                m_State.compare_exchange_weak(state, state + SHARED_UNIT, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
                return;
            }
            Pause(spins);
        }
    }

    void LockExclusive()
    {
        for (uint32_t spins = 0;; spins++) {
            uint32_t state = m_State.load(std::memory_order_relaxed);
            if ((state & ~EXCLUSIVE_WAITING) == 0) {
                if (m_State.compare_exchange_weak(state, EXCLUSIVE, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
                    return;
                }
            } else if ((state & EXCLUSIVE_WAITING) == 0) {
                m_State.fetch_or(EXCLUSIVE_WAITING, std::memory_order_relaxed);
            }
            Pause(spins);
        }
    }

    void UnlockShared() { m_State.fetch_sub(SHARED_UNIT, std::memory_order_release); }
    // Keeps a waiting bit another locker set meanwhile.
    void UnlockExclusive() { m_State.fetch_and(~EXCLUSIVE, std::memory_order_release); }

private:
    static constexpr uint32_t EXCLUSIVE = 1;
    static constexpr uint32_t EXCLUSIVE_WAITING = 2;
    static constexpr uint32_t SHARED_UNIT = 4;
    static constexpr uint32_t SPINS_BEFORE_YIELD = 64;

    static void Pause(uint32_t spins)
    {
        if (spins < SPINS_BEFORE_YIELD) {
            __builtin_ia32_pause();
        } else {
            sched_yield();
        }
    }

    std::atomic<uint32_t> m_State;
};
