// The stand-in for the channel processor's ChannelNotificationReg (class 1038, interface 2203) in
// tests of channel consumers. It follows the processor's contract: a registration names a channel
// and a consumer that it does not reference, the handle stays valid until it is unregistered,
// unregistering a null handle does nothing (and a handle twice aborts the test: the processor frees it), and
// files reach every consumer of their channel, one at a time, under one lock, with the bus the caller names.
// A test can make registrations fail, for every channel or for one, with a status of its choice, and
// read which registrations were made and how many are live. It lives on the test's stack (never
// released to 0) or on the heap.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "IChannelNotification.h"

class StandInChannelRegistry : public Implements<IChannelNotificationReg> {
public:
    StandInChannelRegistry() : ObjectBase(nullptr) {}
    ~StandInChannelRegistry() override;

    // The next registrations fail with this status until it is success again.
    void RefuseRegistrations(STATUS status);
    // The next registrations for this channel fail with this status until it is success again.
    void RefuseChannel(uint32_t channel, STATUS status);
    // How many registrations for the channel are live.
    size_t Registered(uint32_t channel);
    // How many registrations are live, for any channel.
    size_t Live();
    // The channel of every registration made so far, in order, whether still live or not.
    std::vector<uint32_t> RegistrationsMade();
    // The file to every consumer of the channel, as the processor hands a file on: the statuses
    // of the consumers' calls, in registration order.
    std::vector<STATUS> Deliver(IEventBus *bus, uint32_t channel, const void *data, size_t size);
    std::vector<STATUS> UpToDate(IEventBus *bus, uint32_t channel, uint32_t version);

    STATUS RegisterChannelNotification(uint32_t channel, IChannelFileConsumer *consumer,
                                       ChannelRegistration **registration) override;
    void UnregisterChannelNotification(ChannelRegistration *registration) override;

private:
    std::recursive_mutex m_Lock;
    STATUS m_Refusal = STATUS_SUCCESS;
    std::map<uint32_t, STATUS> m_ChannelRefusals;
    std::vector<ChannelRegistration *> m_Registrations;
    std::vector<uint32_t> m_Made;
};
