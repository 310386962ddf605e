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

// One object's owner and reference count. Constructing it counts one more live object and calls
// the reference hook with the owner; destroying it calls the release hook and counts one less.
// ObjectBase and RefCountedObject each hold one and destroy themselves when Release reaches 0.
class ObjectLifetime {
public:
    // Count 1.
    explicit ObjectLifetime(void *owner);
    ~ObjectLifetime();

    ObjectLifetime(const ObjectLifetime &) = delete;
    ObjectLifetime &operator=(const ObjectLifetime &) = delete;

    // The new count.
    LONG AddRef();
    LONG Release();
    LONG GetRefCount() const;
    void *GetOwner() const;

private:
    void *const m_Owner;
    std::atomic<LONG> m_RefCount;
};
