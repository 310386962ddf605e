// How the event bus configures and wires a component it makes from a configuration. A component
// answers the contracts it needs and no others:
// - IConfigurable takes its configuration block at once;
// - IConfigurable2 checks and stages a block while a new bus is built, then commits it when that
//   bus becomes active, or drops it when the bus is torn down before activation;
// - ISingleton marks a component shared between buses: each bus that takes it makes itself the
//   owner when it is committed;
// - IReceiveInterface accepts the interfaces of shared components that the bus pushes into it.
// Each component checks its block's version and size itself; a negative status fails it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ComponentModel.h"

class IEventBus;

class IConfigurable : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IConfigurable;
    virtual STATUS SetConfiguration(const void *config, size_t size) = 0;

protected:
    ~IConfigurable() = default;
};

// The operations in the order the bus calls them.
class IConfigurable2 : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IConfigurable2;
    // The block stays valid until the bus built from it retires; copy what must live longer.
    virtual STATUS PrepareSetConfiguration(const void *config, size_t size, ComponentContext *context,
                                           IEventBus *bus) = 0;
    virtual STATUS SetConfiguration(const void *config, size_t size, ComponentContext *context) = 0;
    virtual STATUS AbortSetConfiguration() = 0;

protected:
    ~IConfigurable2() = default;
};

class ISingleton : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_ISingleton;
    // The context of the bus that now owns the component.
    virtual STATUS SetOwner(ComponentContext *context) = 0;

protected:
    ~ISingleton() = default;
};

class IReceiveInterface : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IReceiveInterface;
    // One interface (interfaceId of the component of classId); the caller keeps its reference, so
    // a receiver that holds on to it takes its own. A pair the component does not take is its
    // error: "Bad class / interface ID in ReceiveInterface: %08x %08x".
    virtual STATUS ReceiveInterface(uint32_t classId, uint32_t interfaceId, void *pointer) = 0;

protected:
    ~IReceiveInterface() = default;
};
