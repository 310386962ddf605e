/*
 * Keeps one Uid service alive while a model instance is attached and decides which instance
 * answers its disposition queries. The public functions pass through to UidModelRegistry, whose
 * mutex guards the instance list, the service pointer and the commit count. Commit and Detach take
 * that mutex first and the model lock's write side second, so calling them with the model lock
 * held could deadlock. The time-stamp source and the live-id limit are separate atomics that can
 * be replaced at run time.
 */
#include "UidSeams.h"

#include <x86intrin.h>

#include <atomic>
#include <mutex>

#include "Trace.h"
#include "Uid.h"

namespace {
uint64_t ProcessorTimeStampCounter()
{
    return __rdtsc();
}

std::atomic<TimeStampCounterSource> g_TimeStampCounter{ProcessorTimeStampCounter};
std::atomic<uint32_t> g_LiveIdLimit{UID_TABLE_LIVE_LIMIT};

// The lock the service's operations read under and a commit writes under; it lives as long as
// the process, so a service reference held past the last model still finds it.
struct ModelLock {
    ModelLock() { QvInitializeRwLock(&Lock); }
    QvRwLock Lock;
};

QvRwLock *TheModelLock()
{
    // Built on first use; the language guarantees that concurrent first callers share one
    // initialization.
    static ModelLock lock;
    return &lock.Lock;
}
} // namespace

void SetTimeStampCounterSource(TimeStampCounterSource source)
{
    // Null is replaced here, so ReadTimeStampCounter can call the pointer without a test.
    g_TimeStampCounter.store(source != nullptr ? source : ProcessorTimeStampCounter,
                             std::memory_order_release);
}

uint64_t ReadTimeStampCounter()
{
    return g_TimeStampCounter.load(std::memory_order_acquire)();
}

void SetUidLiveIdLimit(uint32_t limit)
{
    // Relaxed order is enough because the limit guards no other data; a table above a lowered
    // limit shrinks when it next runs EnforceLiveLimit.
    g_LiveIdLimit.store(limit != 0 ? limit : UID_TABLE_LIVE_LIMIT, std::memory_order_relaxed);
}

uint32_t UidLiveIdLimit()
{
    return g_LiveIdLimit.load(std::memory_order_relaxed);
}

// The attached model instances and the service they keep alive. The list and the service pointer
// change under m_Lock; the service's disposition source changes under the model lock's write side.
class UidModelRegistry {
public:
    static STATUS Attach(UidDispositionSource *model);
    static void Commit(UidDispositionSource *model);
    static void Detach(UidDispositionSource *model);
    static STATUS Reference(IObject **object);
    static bool Sizes(UidServiceSizes *sizes);

private:
    static bool IsAttached(const UidDispositionSource *model);
    static UidDispositionSource *LatestCommitted();

    static inline std::mutex m_Lock;
    static inline UidDispositionSource *m_Attached = nullptr;
    static inline Uid *m_Service = nullptr;
    static inline uint64_t m_CommitCount = 0;
};

// The service is published in m_Service only after Initialize succeeds, so after a failure the
// next attach creates a new one. The instance must not be attached already: linking it again would
// close the list into a loop.
STATUS UidModelRegistry::Attach(UidDispositionSource *model)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    if (m_Service == nullptr) {
        auto *service = new Uid(nullptr, TheModelLock());
        if (service == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        STATUS status = service->Initialize();
        if (QV_FAILED(status)) {
            service->Release();
            return status;
        }
        m_Service = service;
    }
    model->m_CommitSequence = 0;
    model->m_NextAttached = m_Attached;
    m_Attached = model;
    return STATUS_SUCCESS;
}

// Under m_Lock. Compares addresses only, so the argument itself is not read.
bool UidModelRegistry::IsAttached(const UidDispositionSource *model)
{
    for (UidDispositionSource *attached = m_Attached; attached != nullptr;
         attached = attached->m_NextAttached) {
        if (attached == model) {
            return true;
        }
    }
    return false;
}

// Under m_Lock. With sequences A 3, B 2 and C 0 the result is A, then B once A is unlinked; C is
// not committed and is passed over.
UidDispositionSource *UidModelRegistry::LatestCommitted()
{
    UidDispositionSource *latest = nullptr;
    for (UidDispositionSource *model = m_Attached; model != nullptr; model = model->m_NextAttached) {
        if (model->m_CommitSequence != 0 &&
            (latest == nullptr || model->m_CommitSequence > latest->m_CommitSequence)) {
            latest = model;
        }
    }
    return latest;
}

void UidModelRegistry::Commit(UidDispositionSource *model)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    if (!IsAttached(model)) {
        return;
    }
    // Counting starts at 1, which keeps 0 free for instances not committed. An attached instance
    // implies that m_Service is set.
    model->m_CommitSequence = ++m_CommitCount;
    WriteHold commit(TheModelLock());
    m_Service->SetDispositionSource(model);
}

void UidModelRegistry::Detach(UidDispositionSource *model)
{
    Uid *released = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        UidDispositionSource **link = &m_Attached;
        while (*link != nullptr && *link != model) {
            link = &(*link)->m_NextAttached;
        }
        if (*link == nullptr) {
            return;
        }
        *link = model->m_NextAttached;
        model->m_NextAttached = nullptr;
        model->m_CommitSequence = 0;
        {
            WriteHold commit(TheModelLock());
            // The instance is already unlinked, so it cannot be chosen again; if it was not the
            // source, this sets the same source once more.
            m_Service->SetDispositionSource(LatestCommitted());
        }
        if (m_Attached == nullptr) {
            released = m_Service;
            m_Service = nullptr;
        }
    }
    if (released != nullptr) {
        // Released outside m_Lock, so a destructor does not run under it. References handed out by
        // Reference keep the service alive beyond this.
        released->Release();
    }
}

STATUS UidModelRegistry::Reference(IObject **object)
{
    // Holding the mutex until the reference is taken keeps Detach from dropping the service in
    // between.
    std::lock_guard<std::mutex> hold(m_Lock);
    if (m_Service == nullptr) {
        *object = nullptr;
        QV_TRACE(TRACE_CRITICAL, FAC_SITUATIONAL_MODEL, "Failed to retrieve Uid state");
        return STATUS_UNSUCCESSFUL;
    }
    *object = ReferenceInterface(m_Service);
    return STATUS_SUCCESS;
}

bool UidModelRegistry::Sizes(UidServiceSizes *sizes)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    if (m_Service == nullptr) {
        return false;
    }
    *sizes = m_Service->Sizes();
    return true;
}

bool UidGetServiceSizes(UidServiceSizes *sizes)
{
    return UidModelRegistry::Sizes(sizes);
}

STATUS UidAttachModel(UidDispositionSource *model)
{
    return UidModelRegistry::Attach(model);
}

void UidCommitDispositions(UidDispositionSource *model)
{
    UidModelRegistry::Commit(model);
}

void UidDetachModel(UidDispositionSource *model)
{
    UidModelRegistry::Detach(model);
}

STATUS UidFactory(ComponentContext *, IObject **object)
{
    return UidModelRegistry::Reference(object);
}
