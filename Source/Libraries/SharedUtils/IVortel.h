// The channel versions of the channel processor (class 1038): which version of each content
// channel is available and active, which one the configuration asks for, and the activation of
// the stored files of a channel. The configuration manager activates its configuration's
// channels through it when a bus comes up.
#pragma once

#include <cstdint>

#include "ComponentModel.h"

class IEventBus;

class IVortel : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IVortel;

    // The newest version reachable from version 0 through the stored files.
    virtual STATUS GetAvailableChannelVersion(uint32_t channel, uint32_t *version) = 0;
    // Records the version the configuration asks for.
    virtual STATUS SetRequestedChannelVersion(uint32_t channel, uint32_t version) = 0;
    // The active version; 0 for a channel the processor does not know.
    virtual STATUS GetActiveChannelVersion(uint32_t channel, uint32_t *version) = 0;
    // Hands the stored files of the channel from its active version on to its consumers, on the
    // bus given, and reports the version reached.
    virtual STATUS ActivateChannel(IEventBus *bus, uint32_t channel, uint32_t *version) = 0;

protected:
    ~IVortel() = default;
};
