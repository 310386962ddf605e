// The component manager's interface: it turns a configuration's module records into a
// ComponentContext and creates classes by id under a context. Restricted classes (bit 31 of the
// class id) need the manager's token, which only the configuration manager holds and hands to
// the event bus.
#pragma once

#include <cstdint>

#include "ComponentModel.h"

struct ConfigRoot;

class IComponentManager : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IComponentManager;

    // A new context listing the classes of the root's module records. On failure nothing is left
    // behind and *context is null.
    virtual STATUS InitializeComponents(const ConfigRoot *root, ComponentContext **context) = 0;
    // Frees a context from InitializeComponents; objects made under it may live on.
    virtual void UninitializeComponents(ComponentContext *context) = 0;
    // Makes the class under the context and hands out the interface: 0xC0000022 for a restricted
    // class without this manager's token, 0xC00002B9 for a class the context does not list. Takes
    // no lock, so factories may create further components from inside a creation.
    virtual STATUS CreateInstanceWithLicense(ComponentToken token, ComponentContext *context,
                                             uint32_t classId, uint32_t interfaceId, void **object) = 0;

protected:
    ~IComponentManager() = default;
};
