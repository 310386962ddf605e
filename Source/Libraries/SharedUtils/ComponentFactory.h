// The four factory forms of the class table, as templates over the component class T. T is
// constructed with its owner context (T(ComponentContext *)) and must not be final: each form
// makes a class derived from T that hands the owner to the object base itself (a constructor that
// T inherits from another component class would otherwise leave it null) and, for the shared
// forms, keeps the registry slot. A class that has STATUS Initialize() gets it run by every form
// but the plain one; a failing Initialize releases the new object and fails the creation with its
// status. Allocation failure answers 0xC000009A.
//
// - PlainFactory<T>: a new instance per request.
// - InitializingFactory<T>: a new instance, Initialize run.
// - SingletonFactory<T>: one instance per process: the live one with a new reference, else a new
//   one, initialised and remembered. SingletonFactory<T, NotCreated> also hands NotCreated the
//   status of a failed allocation, for a class that logs it.
// - PerContextFactory<T>: one instance per owner context, in the same way.
//
// Shared instances are remembered without a reference: one lives as long as someone holds it
// (a bus that uses it, for example), and the next request after its last release makes a new one.
// A context's instances are forgotten when the context is uninitialised, even if they live on.
// Creating and initialising a shared instance happens under the registry's (re-entrant) lock, so
// Initialize may create other components but must not wait for another thread that does.
#pragma once

#include <concepts>

#include "ComponentModel.h"
#include "ListEntry.h"

namespace ComponentFactoryDetail {
// T as a factory makes it: the most derived class, so its constructor gives the object its owner.
template <class T> class Made final : public T {
public:
    explicit Made(ComponentContext *owner) : ObjectBase(owner), T(owner) {}
};

template <class T>
concept HasInitialize = requires(T &object)
{
    {
        object.Initialize()
        } -> std::same_as<STATUS>;
};

// Runs Initialize when T has one; on failure the object is released.
template <class T> STATUS InitializeOrRelease(T *instance)
{
    if constexpr (HasInitialize<T>) {
        STATUS status = instance->Initialize();
        if (QV_FAILED(status)) {
            instance->Release();
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// One remembered shared instance: the factory it came from (Key), the context it serves (null for
// a process-wide singleton) and the object.
struct SharedInstanceSlot {
    LIST_ENTRY Link; // self-linked while not remembered
    const void *Key;
    ComponentContext *Scope;
    ObjectBase *Object;
};

// The registry lock, held over a lookup and the creation that follows it.
class SharedInstanceLock {
public:
    SharedInstanceLock();
    ~SharedInstanceLock();
    SharedInstanceLock(const SharedInstanceLock &) = delete;
    SharedInstanceLock &operator=(const SharedInstanceLock &) = delete;
};

// Under the lock: the remembered instance with a new reference, or null (none, or its last
// reference is already gone).
IObject *ReferenceSharedInstance(const void *key, ComponentContext *scope);
// Under the lock.
void RememberSharedInstance(SharedInstanceSlot *slot);
// Takes the lock; nothing happens for a slot that is not (or no longer) remembered.
void ForgetSharedInstance(SharedInstanceSlot *slot);

// T with a registry slot that the destructor forgets.
template <class T> class SharedInstance final : public T {
public:
    SharedInstance(ComponentContext *owner, const void *key, ComponentContext *scope)
        : ObjectBase(owner), T(owner), m_Slot{{}, key, scope, this}
    {
        InitializeListHead(&m_Slot.Link);
    }
    ~SharedInstance() override { ForgetSharedInstance(&m_Slot); }

    SharedInstanceSlot *Slot() { return &m_Slot; }

private:
    SharedInstanceSlot m_Slot;
};

// One key per class: the address of this variable (not const, so never merged with another).
template <class T> inline char SharedInstanceKey = 0;

inline void NothingLogged(STATUS) {}

template <class T, void (*NotCreated)(STATUS) = NothingLogged>
STATUS SharedFactory(ComponentContext *owner, ComponentContext *scope, IObject **object)
{
    SharedInstanceLock lock;
    *object = ReferenceSharedInstance(&SharedInstanceKey<T>, scope);
    if (*object != nullptr) {
        return STATUS_SUCCESS;
    }
    auto *instance = new SharedInstance<T>(owner, &SharedInstanceKey<T>, scope);
    if (instance == nullptr) {
        NotCreated(STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STATUS status = InitializeOrRelease<T>(instance);
    if (QV_FAILED(status)) {
        return status;
    }
    RememberSharedInstance(instance->Slot());
    *object = instance;
    return STATUS_SUCCESS;
}
} // namespace ComponentFactoryDetail

template <class T> STATUS PlainFactory(ComponentContext *owner, IObject **object)
{
    T *instance = new ComponentFactoryDetail::Made<T>(owner);
    *object = instance;
    return instance != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

template <class T> STATUS InitializingFactory(ComponentContext *owner, IObject **object)
{
    static_assert(ComponentFactoryDetail::HasInitialize<T>, "the initialising form runs T::Initialize");
    T *instance = new ComponentFactoryDetail::Made<T>(owner);
    *object = nullptr;
    if (instance == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STATUS status = ComponentFactoryDetail::InitializeOrRelease(instance);
    if (QV_SUCCESS(status)) {
        *object = instance;
    }
    return status;
}

template <class T, void (*NotCreated)(STATUS) = ComponentFactoryDetail::NothingLogged>
STATUS SingletonFactory(ComponentContext *owner, IObject **object)
{
    return ComponentFactoryDetail::SharedFactory<T, NotCreated>(owner, nullptr, object);
}

template <class T> STATUS PerContextFactory(ComponentContext *owner, IObject **object)
{
    return ComponentFactoryDetail::SharedFactory<T>(owner, owner, object);
}

// Called by the component manager when it frees a context: later requests under a context made at
// the same address get new instances.
void ForgetContextInstances(ComponentContext *context);
