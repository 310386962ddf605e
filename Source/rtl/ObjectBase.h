// The object base of the component model.
//
// Every interface begins with the five IObject operations and inherits IObject virtually, and
// every component class has ObjectBase as a virtual base, so one object has exactly one IObject
// and one reference count whichever of its interfaces a holder uses. A class lists the interfaces
// it implements through Implements<...>, which answers QueryInterface for them:
//
//     class IWidget : public virtual IObject {
//     public:
//         static constexpr uint32_t InterfaceId = IID_IWidget;
//         virtual STATUS Spin() = 0;
//     protected:
//         ~IWidget() = default;
//     };
//
//     class Widget : public Implements<IWidget, IGadget> {
//     public:
//         explicit Widget(void *owner) : ObjectBase(owner) {}
//         STATUS Spin() override;
//     };
//
// Objects are created with new (which yields null when the pool is exhausted), start with one
// reference owned by the creator and are destroyed by the Release that drops the count to 0.
#pragma once

#include <cstdint>

#include "ObjectIds.h"
#include "ObjectLifetime.h"
#include "Pool.h"
#include "RtlTypes.h"

class IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IObject;

    // The new count.
    virtual LONG AddRef() = 0;
    // The new count; at 0 the object has been destroyed before the call returns.
    virtual LONG Release() = 0;
    virtual LONG GetRefCount() = 0;
    // On success *object holds the interface with a reference the caller owns; otherwise it is null.
    virtual STATUS QueryInterface(uint32_t interfaceId, void **object) = 0;
    // The module or object that created this one, or null.
    virtual void *GetOwner() = 0;

protected:
    ~IObject() = default;
};

// The reference-counted part every interface of an object shares. QueryInterface is left to the
// class (Implements below); reaching it on a bare ObjectBase, as during destruction, is a pure
// virtual call and ends the process.
class ObjectBase : public virtual IObject, public PoolAllocated {
public:
    LONG AddRef() override;
    LONG Release() override;
    LONG GetRefCount() override;
    void *GetOwner() override;

    // For registries that keep an object without a reference: a new reference, unless the last
    // one is already gone and the object is on its way to destruction.
    bool TryAddRef();

    ObjectBase(const ObjectBase &) = delete;
    ObjectBase &operator=(const ObjectBase &) = delete;

protected:
    // Count 1, one more live object, module reference hook called with the owner.
    explicit ObjectBase(void *owner = nullptr);
    // Module release hook called with the owner, one live object less.
    virtual ~ObjectBase();

private:
    ObjectLifetime m_Lifetime;
};

// AddRef through any interface of an object and return the object's IObject.
IObject *ReferenceInterface(IObject *object);

// QueryInterface with the interface id and pointer type taken from Interface.
template <class Interface> STATUS QueryInterfaceAs(IObject *object, Interface **result)
{
    void *found = nullptr;
    STATUS status = object->QueryInterface(Interface::InterfaceId, &found);
    *result = static_cast<Interface *>(found);
    return status;
}

// The object base plus the listed interfaces, with QueryInterface answering IObject and each of
// them. Unknown ids get STATUS_NOINTERFACE; a class that answers otherwise (or exposes further
// interfaces) overrides QueryInterface and calls FindInterface.
template <class... Interfaces> class Implements : public virtual ObjectBase, public Interfaces... {
public:
    STATUS QueryInterface(uint32_t interfaceId, void **object) override
    {
        return FindInterface(interfaceId, object, STATUS_NOINTERFACE);
    }

protected:
    Implements() = default;
    ~Implements() override = default;

    STATUS FindInterface(uint32_t interfaceId, void **object, STATUS unknownStatus)
    {
        if (interfaceId == IID_IObject) {
            *object = ReferenceInterface(this);
            return STATUS_SUCCESS;
        }
        void *found = nullptr;
        (void)((interfaceId == Interfaces::InterfaceId ? (found = static_cast<Interfaces *>(this), true)
                                                       : false) ||
               ...);
        if (found == nullptr) {
            *object = nullptr;
            return unknownStatus;
        }
        AddRef();
        *object = found;
        return STATUS_SUCCESS;
    }
};
