// Channel files reach their consumers through the channel processor: a consumer registers for a
// channel with ChannelNotificationReg and is called through its IChannelFileConsumer when a new
// file of that channel arrives and when the channel is up to date.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ComponentModel.h"

class IEventBus;

class IChannelFileConsumer : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IChannelFileConsumer;

    virtual STATUS ProcessingChannelFile(IEventBus *bus, uint32_t channel, const void *data, size_t size) = 0;
    virtual STATUS ChannelUpToDate(IEventBus *bus, uint32_t channel, uint32_t version) = 0;

protected:
    ~IChannelFileConsumer() = default;
};

// Opaque registration handle.
struct ChannelRegistration;

class IChannelNotificationReg : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_ChannelNotificationReg;

    // The consumer is not referenced: it unregisters before it goes.
    virtual STATUS RegisterChannelNotification(uint32_t channel, IChannelFileConsumer *consumer,
                                               ChannelRegistration **registration) = 0;
    // Unregisters and frees the registration.
    virtual void UnregisterChannelNotification(ChannelRegistration *registration) = 0;

protected:
    ~IChannelNotificationReg() = default;
};
