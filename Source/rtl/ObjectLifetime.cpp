/*
 * Counts the process's live objects and tells a host's hooks about each construction and
 * destruction. The constructor raises the counter before it calls the reference hook, while the
 * destructor follows the order stored at construction. The counter, both hooks and each reference
 * count are atomics, so no lock is taken.
 */
#include "ObjectLifetime.h"

namespace {
std::atomic<int32_t> g_LiveObjects{0};
// Null while no host has set a hook, which is tested instead of calling a hook that does nothing.
std::atomic<ModuleReferenceHook> g_ReferenceHook{nullptr};
std::atomic<ModuleReferenceHook> g_ReleaseHook{nullptr};

void CallHook(const std::atomic<ModuleReferenceHook> &hook, void *owner)
{
    // Loaded once, so the null test and the call see the same hook even if it is replaced
    // meanwhile.
    ModuleReferenceHook call = hook.load(std::memory_order_acquire);
    if (call != nullptr) {
        call(owner);
    }
}
} // namespace

int32_t GetLiveObjectCount()
{
    return g_LiveObjects.load(std::memory_order_acquire);
}

void SetModuleReferenceHooks(ModuleReferenceHook reference, ModuleReferenceHook release)
{
    g_ReferenceHook.store(reference, std::memory_order_release);
    g_ReleaseHook.store(release, std::memory_order_release);
}

ObjectLifetime::ObjectLifetime(void *owner, ReleaseOrder order)
    : m_Owner(owner), m_ReleaseOrder(order), m_RefCount(1)
{
    g_LiveObjects.fetch_add(1, std::memory_order_acq_rel);
    CallHook(g_ReferenceHook, owner);
}

ObjectLifetime::~ObjectLifetime()
{
    bool countFirst = m_ReleaseOrder == ReleaseOrder::CountThenHook;
    if (countFirst) {
        g_LiveObjects.fetch_sub(1, std::memory_order_acq_rel);
    }
    CallHook(g_ReleaseHook, m_Owner);
    if (!countFirst) {
        g_LiveObjects.fetch_sub(1, std::memory_order_acq_rel);
    }
}

bool ObjectLifetime::TryAddRef()
{
    LONG count = m_RefCount.load(std::memory_order_relaxed);
    while (count > 0) {
        // A failed exchange reloads count, so the loop sees a drop to 0 and gives up instead of
        // reviving a dying object.
        if (m_RefCount.compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}
