#include "QvRundown.h"

#include "QvEvent.h"

namespace {
constexpr uint64_t RUNDOWN_ACTIVE = 1;    // bit 0: rundown has begun
constexpr uint64_t RUNDOWN_ONE_REF = 2;   // references count in twos
constexpr uint64_t RUNDOWN_COMPLETED = 1; // rundown finished, no waiter

// Lives on the stack of the thread in QvWaitForRundown until the last reference is gone.
struct RundownWaitBlock {
    QvEvent Done;
    std::atomic<uint64_t> Remaining;
};

// Its address shares the word with the rundown bit, so bit 0 of it must be free.
static_assert(alignof(RundownWaitBlock) >= 2);

RundownWaitBlock *WaitBlockOf(uint64_t word)
{
    return reinterpret_cast<RundownWaitBlock *>(word & ~RUNDOWN_ACTIVE);
}
} // namespace

void QvInitializeRundown(QvRundownRef *ref)
{
    ref->store(0, std::memory_order_relaxed);
}

bool QvAcquireRundown(QvRundownRef *ref)
{
    uint64_t word = ref->load(std::memory_order_relaxed);
    while ((word & RUNDOWN_ACTIVE) == 0) {
        if (ref->compare_exchange_weak(word, word + RUNDOWN_ONE_REF, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

void QvReleaseRundown(QvRundownRef *ref)
{
    // Acquire, so that a wait block published by the swap in QvWaitForRundown is seen whole.
    uint64_t word = ref->load(std::memory_order_acquire);
    while ((word & RUNDOWN_ACTIVE) == 0) {
        if (ref->compare_exchange_weak(word, word - RUNDOWN_ONE_REF, std::memory_order_release,
                                       std::memory_order_acquire)) {
            return;
        }
    }
    // Rundown has begun: the count moved into the waiter's block. The waiter cannot leave
    // before the last release has set its event, so the block is alive here.
    RundownWaitBlock *block = WaitBlockOf(word);
    if (block->Remaining.fetch_sub(RUNDOWN_ONE_REF, std::memory_order_acq_rel) == RUNDOWN_ONE_REF) {
        QvSetEvent(&block->Done);
    }
}

void QvWaitForRundown(QvRundownRef *ref)
{
    uint64_t word = ref->load(std::memory_order_relaxed);
    if (word == 0 && ref->compare_exchange_strong(word, RUNDOWN_COMPLETED, std::memory_order_acquire)) {
        return;
    }
    RundownWaitBlock block;
    QvInitializeEvent(&block.Done, true, false);
    const uint64_t blockWord = reinterpret_cast<uint64_t>(&block) | RUNDOWN_ACTIVE;
    for (;;) {
        if ((word & RUNDOWN_ACTIVE) != 0) {
            // Already run down by another owner.
            QvDestroyEvent(&block.Done);
            return;
        }
        // Every release after the swap below counts down in the block instead of the word.
        block.Remaining.store(word, std::memory_order_relaxed);
        if (ref->compare_exchange_weak(word, word == 0 ? RUNDOWN_COMPLETED : blockWord,
                                       std::memory_order_acq_rel, std::memory_order_relaxed)) {
            break;
        }
    }
    if (word != 0) {
        QvWaitForEvent(&block.Done, QV_WAIT_INFINITE);
        // The block is about to go; leave the word in its finished form rather than pointing
        // at a dead stack frame.
        ref->store(RUNDOWN_COMPLETED, std::memory_order_release);
    }
    QvDestroyEvent(&block.Done);
}
