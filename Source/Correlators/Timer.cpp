/*
 * Keeps the pending expirations in an AVL table and runs one worker that sleeps until the earliest
 * is due, takes it out and calls back with its handle and key copy. Add puts an element in both
 * the table and its instance's list, and Remove takes it out of both. m_Lock guards the table,
 * those lists and m_First, and is released around the callback. Initialize must succeed before
 * timers are added, and Stop is the last call, also for a Timer whose Initialize failed.
 */
#include "Timer.h"

#include <cstring>
#include <new>

#include "Correlator.h"
#include "CorrelatorLimits.h"
#include "QvThread.h"
#include "Trace.h"
#include "Tuple.h"

namespace {
constexpr uint64_t TICKS_PER_MILLISECOND = 10000;
// One below the infinite value, so that clamping a far deadline cannot turn it into a wait without
// end.
constexpr uint32_t LONGEST_WAIT = QV_WAIT_INFINITE - 1;

// The cast holds only while InstanceLink is the first member of Expiration, so that both share one
// address.
Expiration *ExpirationOf(LIST_ENTRY *link)
{
    return reinterpret_cast<Expiration *>(link);
}

// Whole milliseconds until next, rounded up: a wait that ends early would only find the timer not
// yet due and spin.
uint32_t WaitUntil(uint64_t next, uint64_t now)
{
    if (now >= next) {
        return 0;
    }
    // With 25,000 ticks left this gives 34,999 / 10,000 = 3 ms, where plain division would give 2
    // and wake the worker 5,000 ticks early.
    uint64_t milliseconds = (next - now + TICKS_PER_MILLISECOND - 1) / TICKS_PER_MILLISECOND;
    return milliseconds > LONGEST_WAIT ? LONGEST_WAIT : uint32_t(milliseconds);
}
} // namespace

STATUS Timer::Create(const TimerHooks &hooks, uint32_t pendingCap, CorrelatorLimits *limits, Timer **timer)
{
    void *memory = AllocatePool(NonPagedPool, sizeof(Timer), POOL_TAG_TIMER);
    if (memory == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Timer allocation failed: %!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *timer = new (memory) Timer(hooks, pendingCap, limits);
    return STATUS_SUCCESS;
}

Timer::Timer(const TimerHooks &hooks, uint32_t pendingCap, CorrelatorLimits *limits)
    : m_Hooks(hooks), m_PendingCap(pendingCap), m_Limits(limits)
{
    RtlInitializeGenericTableAvl(&m_Table, Compare, AllocateElement, FreeElement, this);
    QvInitializeRwLock(&m_Lock);
}

Timer::~Timer()
{
    // Stop has drained the table by now, so only the event and the lock are left. The event is
    // null when Initialize failed before making it.
    if (m_Wake != nullptr) {
        QvDestroyEvent(m_Wake);
        FreePool(m_Wake, POOL_TAG_TIMER_EVENT);
    }
    QvDestroyRwLock(&m_Lock);
}

// The sequence breaks ties between equal times, so two timers started in the same tick with the
// same delay stay separate elements and the insert in Add does not meet an equal one.
GENERIC_COMPARE_RESULTS Timer::Compare(GenericAvlTable *, const void *first, const void *second)
{
    const auto *a = static_cast<const Expiration *>(first);
    const auto *b = static_cast<const Expiration *>(second);
    if (a->Time != b->Time) {
        return a->Time < b->Time ? GenericLessThan : GenericGreaterThan;
    }
    if (a->Sequence != b->Sequence) {
        return a->Sequence < b->Sequence ? GenericLessThan : GenericGreaterThan;
    }
    return GenericEqual;
}

void *Timer::AllocateElement(GenericAvlTable *, uint32_t byteSize)
{
    void *element = AllocatePool(NonPagedPool, byteSize, POOL_TAG_EXPIRATION);
    if (element == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Couldn't allocate for an expiration");
    }
    return element;
}

void Timer::FreeElement(GenericAvlTable *, void *buffer)
{
    FreePool(buffer, POOL_TAG_EXPIRATION);
}

STATUS Timer::Initialize(TimerCallback callback, void *context)
{
    m_Callback = callback;
    m_CallbackContext = context;
    auto *wake = static_cast<QvEvent *>(AllocatePool(NonPagedPool, sizeof(QvEvent), POOL_TAG_TIMER_EVENT));
    if (wake == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Event allocation failed: %!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STATUS status = QvInitializeEvent(wake, false, false);
    if (QV_FAILED(status)) {
        FreePool(wake, POOL_TAG_TIMER_EVENT);
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "QvInitializeEvent failed: %!STATUS!", status);
        return status;
    }
    // From here the destructor frees the event, so the failed thread start below leaves it in
    // place.
    m_Wake = wake;
    // The worker's hold is taken before it can run (and drop it).
    m_Holds.fetch_add(1, std::memory_order_relaxed);
    status = QvCreateThread(&m_Worker, nullptr, WorkerMain, this);
    if (QV_FAILED(status)) {
        m_Holds.fetch_sub(1, std::memory_order_relaxed);
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "CreateWorkerThread failed: %!STATUS!", status);
        return status;
    }
    m_WorkerStarted = true;
    return STATUS_SUCCESS;
}

// A null restart pointer begins the enumeration at the smallest element, which Compare makes the
// earliest; an empty table gives null.
Expiration *Timer::EarliestInTable()
{
    void *restart = nullptr;
    return static_cast<Expiration *>(RtlEnumerateGenericTableWithoutSplayingAvl(&m_Table, &restart));
}

// With freeKey false the key copy outlives the expiration and the caller must free it, as Work
// does after the callback.
void Timer::Remove(Expiration *expiration, bool freeKey)
{
    RemoveEntryList(&expiration->InstanceLink);
    if (freeKey) {
        FreePool(expiration->Key, POOL_TAG_TIMER_KEY);
    }
    // Compared before the delete, which frees the element through FreeElement. The tree is
    // searched for a new earliest only when the earliest itself went.
    bool wasFirst = expiration == m_First;
    RtlDeleteStoredElementGenericTableAvl(&m_Table, expiration);
    if (wasFirst) {
        m_First = EarliestInTable();
    }
}

STATUS Timer::Add(Correlator *instance, uint16_t timerId, uint32_t milliseconds, uint64_t handle,
                  const QvTuple *key, bool *atCap)
{
    // The allocation and the copy are made before the lock is taken, to keep them out of the time
    // it is held. Every failure below must free the copy; once inserted it belongs to the
    // expiration.
    auto *copy = static_cast<QvTuple *>(AllocatePool(NonPagedPool, key->TotalLength, POOL_TAG_TIMER_KEY));
    if (copy == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Index allocation failed:%!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(copy, key, key->TotalLength);
    Lock();
    uint32_t pending = RtlNumberGenericTableElementsAvl(&m_Table);
    if (pending >= m_PendingCap) {
        Unlock();
        FreePool(copy, POOL_TAG_TIMER_KEY);
        RefuseTimer(m_Limits, pending);
        if (atCap != nullptr) {
            *atCap = true;
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    uint64_t now = Now();
    Expiration *first = First();
    // With nothing pending, the largest value makes the new timer count as the earliest.
    uint64_t earliest = first != nullptr ? first->Time : UINT64_MAX;
    Expiration element{};
    element.Handle = handle;
    // Widened before multiplying: 500,000 ms is 5,000,000,000 units, which does not fit in 32
    // bits.
    element.Time = now + uint64_t(milliseconds) * TICKS_PER_MILLISECOND;
    element.Instance = instance;
    element.Sequence = ++m_Sequence;
    element.TimerId = timerId;
    element.Key = copy;
    auto *stored = static_cast<Expiration *>(
        RtlInsertElementGenericTableAvl(&m_Table, &element, sizeof(element), nullptr));
    if (stored == nullptr) {
        FreePool(copy, POOL_TAG_TIMER_KEY);
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "RtlInsertElementGenericTableAvl failed:%!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        Unlock();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The table holds its own copy of the element, so the link joined to the list must be the
    // stored one and not the local one.
    InsertTailList(&instance->Expirations, &stored->InstanceLink);
    // A later sequence orders after an equal time: only a strictly earlier time comes first.
    if (stored->Time < earliest) {
        m_First = stored;
    }
    Unlock();
    // Reads the local element: once the lock is released the worker may already have taken and
    // freed the stored one.
    if (element.Time < earliest) {
        QvSetEvent(m_Wake);
    }
    return STATUS_SUCCESS;
}

STATUS Timer::Delete(Correlator *instance, uint16_t timerId)
{
    bool wake = false;
    Lock();
    // Noted before Remove moves m_First on to the next expiration. Add appends to the list, so the
    // first match found below is the oldest.
    Expiration *first = First();
    for (LIST_ENTRY *link = instance->Expirations.Flink; link != &instance->Expirations; link = link->Flink) {
        Expiration *expiration = ExpirationOf(link);
        if (expiration->TimerId == timerId) {
            wake = expiration == first;
            Remove(expiration, true);
            break;
        }
    }
    Unlock();
    if (wake) {
        QvSetEvent(m_Wake);
    }
    return STATUS_SUCCESS;
}

void Timer::DeleteAll(Correlator *instance)
{
    bool wake = false;
    Lock();
    // Compared with the earliest as it was on entry. Remove may promote another of this instance's
    // timers to m_First, but losing the original earliest already sets wake, so one signal after
    // the loop is enough.
    Expiration *first = First();
    while (!IsListEmpty(&instance->Expirations)) {
        Expiration *expiration = ExpirationOf(instance->Expirations.Flink);
        wake = wake || expiration == first;
        Remove(expiration, true);
    }
    Unlock();
    if (wake) {
        QvSetEvent(m_Wake);
    }
}

void Timer::Wake()
{
    QvSetEvent(m_Wake);
}

uint32_t Timer::PendingCount()
{
    Lock();
    uint32_t pending = RtlNumberGenericTableElementsAvl(&m_Table);
    Unlock();
    return pending;
}

void Timer::Stop()
{
    if (m_WorkerStarted) {
        m_Stop.store(true);
        QvSetEvent(m_Wake);
        // From inside an expiry the worker cannot be joined: it ends by itself once the expiry
        // returns, and frees the Timer with its hold.
        if (pthread_equal(pthread_self(), m_Worker)) {
            pthread_detach(m_Worker);
        } else {
            QvWaitForThread(&m_Worker, nullptr);
        }
    }
    // Taking the lock here cannot deadlock when Stop runs inside an expiry, because Work releases
    // it before the callback.
    Lock();
    while (Expiration *expiration = First()) {
        Remove(expiration, true);
    }
    Unlock();
    // May free this Timer, so no member can be touched after it.
    DropHold();
}

void Timer::DropHold()
{
    // Whichever of owner and worker drops last destroys the object. The acquire-release order
    // makes the other's earlier writes visible to it. The destructor is called by hand because
    // Create built the Timer in pool memory.
    if (m_Holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        this->~Timer();
        FreePool(this, POOL_TAG_TIMER);
    }
}

void Timer::WorkerMain(void *argument)
{
    auto *timer = static_cast<Timer *>(argument);
    timer->Work();
    timer->DropHold();
}

// Each round waits for the earliest deadline known or for a signal, then fires everything that is
// due. The deadline is kept as a copied time, not a pointer, since the expiration may be cancelled
// and freed while the worker sleeps.
void Timer::Work()
{
    bool hasNext = false;
    uint64_t next = 0;
    while (!m_Stop.load()) {
        uint32_t wait = hasNext ? WaitUntil(next, Now()) : QV_WAIT_INFINITE;
        if (m_Hooks.BeforeWait != nullptr) {
            m_Hooks.BeforeWait(m_Hooks.Context, wait);
        }
        // Woken or timed out, the pass is the same.
        QvWaitForEvent(m_Wake, wait);
        hasNext = false;
        Lock();
        // m_Stop, the earliest expiration and the clock are read again after each callback. A stop
        // from inside an expiry thus ends the pass, and timers that came due or were cancelled
        // meanwhile are seen.
        while (!m_Stop.load()) {
            Expiration *first = First();
            if (first == nullptr) {
                break;
            }
            if (Now() < first->Time) {
                next = first->Time;
                hasNext = true;
                break;
            }
            // Copied out first, because Remove frees the element.
            uint64_t handle = first->Handle;
            QvTuple *key = first->Key;
            Remove(first, false);
            Unlock();
            if (m_Hooks.Taken != nullptr) {
                m_Hooks.Taken(m_Hooks.Context, handle);
            }
            m_Callback(m_CallbackContext, handle, key);
            FreePool(key, POOL_TAG_TIMER_KEY);
            Lock();
        }
        Unlock();
    }
}
