#include "ObjectLifetime.h"

#include <atomic>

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

void ObjectLifetimeBegin(void *owner)
{
    g_LiveObjects.fetch_add(1, std::memory_order_acq_rel);
    g_ReferenceHook.load(std::memory_order_acquire)(owner);
}

void ObjectLifetimeEnd(void *owner)
{
    g_ReleaseHook.load(std::memory_order_acquire)(owner);
    g_LiveObjects.fetch_sub(1, std::memory_order_acq_rel);
}
