// The process-wide bookkeeping shared by ObjectBase and RefCountedObject: the live-object counter
// (the component manager's unload test reads it) and the module reference hooks, which a host can
// set to pin the module that created an object for as long as the object lives.
#pragma once

#include <cstdint>

typedef void (*ModuleReferenceHook)(void *owner);

// Number of ObjectBase and RefCountedObject instances constructed and not yet destroyed.
int32_t GetLiveObjectCount();

// Replaces the hooks called with an object's owner when it is constructed (reference) and
// destroyed (release). Null restores the default, which does nothing.
void SetModuleReferenceHooks(ModuleReferenceHook reference, ModuleReferenceHook release);

// Called by the object bases' constructors and destructors.
void ObjectLifetimeBegin(void *owner);
void ObjectLifetimeEnd(void *owner);
