// The process-wide bookkeeping shared by ObjectBase and RefCountedObject: the live-object counter
// (the component manager's unload test reads it) and the module reference hooks, which a host can
// set to pin the module that created an object for as long as the object lives.
#pragma once

#include <atomic>
#include <cstdint>

#include "RtlTypes.h"

typedef void (*ModuleReferenceHook)(void *owner);

// Number of ObjectBase and RefCountedObject instances constructed and not yet destroyed.
int32_t GetLiveObjectCount();

// Replaces the hooks called with an object's owner when it is constructed (reference) and
// destroyed (release). Null restores the default, which does nothing.
void SetModuleReferenceHooks(ModuleReferenceHook reference, ModuleReferenceHook release);

// When an object dies, whether the release hook runs while it still counts among the live
// objects (ObjectBase) or after it has left them (RefCountedObject).
enum class ReleaseOrder {
    HookThenCount,
    CountThenHook,
};

// One object's owner and reference count. Constructing it counts one more live object and calls
// the reference hook with the owner; destroying it calls the release hook and counts one less, in
// the given order. ObjectBase and RefCountedObject each hold one and destroy themselves when
// Release reaches 0.
class ObjectLifetime {
public:
    // Count 1.
    ObjectLifetime(void *owner, ReleaseOrder order);
    ~ObjectLifetime();

    ObjectLifetime(const ObjectLifetime &) = delete;
    ObjectLifetime &operator=(const ObjectLifetime &) = delete;

    // The new count. Defined here so the object base's AddRef and Release are the locked
    // operation itself, without another call.
    LONG AddRef() { return m_RefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Adds a reference unless the count has already reached 0 (the object is being destroyed).
    bool TryAddRef();
    LONG Release() { return m_RefCount.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    LONG GetRefCount() const { return m_RefCount.load(std::memory_order_relaxed); }
    void *GetOwner() const { return m_Owner; }

private:
    void *const m_Owner;
    const ReleaseOrder m_ReleaseOrder;
    std::atomic<LONG> m_RefCount;
};
