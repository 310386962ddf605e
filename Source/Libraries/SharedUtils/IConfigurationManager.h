// The configuration manager as other components reach it: loading a configuration blob turns it
// into a new event bus that becomes current once it is active, after which the old bus retires.
// A component learns of each load from the ConfigurationLoaded event (0x308000AA) on the new bus,
// and finds the bus of its own context, or the current one, through
// HostServices::GetEventBusByContext.
#pragma once

#include <cstdint>

#include "ObjectBase.h"
#include "RtlTypes.h"

class IConfigurationManager : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IConfigurationManager;

    // Builds a bus from the fixed-up blob (allocated with CONFIG_BLOB_POOL_TAG) and makes it
    // current. The blob passes to the manager, which frees it on failure. The location names
    // where the configuration came from; null or empty stands for the embedded one ("Zero").
    virtual STATUS LoadNewConfiguration(void *blob, PCUNICODE_STRING location) = 0;

protected:
    ~IConfigurationManager() = default;
};

// The manager's view with one operation that does nothing.
class IConfigurationManagerIdle : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_ConfigurationManagerIdle;
    virtual void Idle() = 0;

protected:
    ~IConfigurationManagerIdle() = default;
};
