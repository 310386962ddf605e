#include "ObjectLifetime.h"

namespace {
void NoModuleHook(void *) {}

std::atomic<int32_t> g_LiveObjects{0};
std::atomic<ModuleReferenceHook> g_ReferenceHook{NoModuleHook};
std::atomic<ModuleReferenceHook> g_ReleaseHook{NoModuleHook};
} // namespace

int32_t GetLiveObjectCount()
{
    return g_LiveObjects.load(std::memory_order_acquire);
}

void SetModuleReferenceHooks(ModuleReferenceHook reference, ModuleReferenceHook release)
{
    g_ReferenceHook.store(reference != nullptr ? reference : NoModuleHook, std::memory_order_release);
    g_ReleaseHook.store(release != nullptr ? release : NoModuleHook, std::memory_order_release);
}

ObjectLifetime::ObjectLifetime(void *owner, ReleaseOrder order)
    : m_Owner(owner), m_ReleaseOrder(order), m_RefCount(1)
{
    g_LiveObjects.fetch_add(1, std::memory_order_acq_rel);
    g_ReferenceHook.load(std::memory_order_acquire)(owner);
}

ObjectLifetime::~ObjectLifetime()
{
    bool countFirst = m_ReleaseOrder == ReleaseOrder::CountThenHook;
    if (countFirst) {
        g_LiveObjects.fetch_sub(1, std::memory_order_acq_rel);
    }
    g_ReleaseHook.load(std::memory_order_acquire)(m_Owner);
    if (!countFirst) {
        g_LiveObjects.fetch_sub(1, std::memory_order_acq_rel);
    }
}

LONG ObjectLifetime::AddRef()
{
    return m_RefCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool ObjectLifetime::TryAddRef()
{
    LONG count = m_RefCount.load(std::memory_order_relaxed);
    while (count > 0) {
        if (m_RefCount.compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

LONG ObjectLifetime::Release()
{
    return m_RefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
}

LONG ObjectLifetime::GetRefCount() const
{
    return m_RefCount.load(std::memory_order_relaxed);
}

void *ObjectLifetime::GetOwner() const
{
    return m_Owner;
}
