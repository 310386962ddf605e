/*
 * Keeps channel registrations in memory and calls their consumers directly when a test delivers a
 * file or reports a channel as up to date. Registering creates a handle that stays in the live
 * list until it is unregistered, and adds the channel to a separate log. A test can set refusals
 * beforehand to make registration fail. One recursive lock guards this state and is held during
 * the callbacks, so a consumer may call back into the registry on the same thread while other
 * threads wait.
 */
#include "StandInChannelRegistry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

// The handle given to the registrant. The registry owns it but not the consumer, which must
// outlive the registration.
struct ChannelRegistration {
    uint32_t Channel;
    IChannelFileConsumer *Consumer;
};

StandInChannelRegistry::~StandInChannelRegistry()
{
    // Frees the handles still registered, without notifying their consumers.
    for (ChannelRegistration *registration : m_Registrations) {
        delete registration;
    }
}

void StandInChannelRegistry::RefuseRegistrations(STATUS status)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    // Affects later registrations; existing ones stay. STATUS_SUCCESS lifts the refusal.
    m_Refusal = status;
}

void StandInChannelRegistry::RefuseChannel(uint32_t channel, STATUS status)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_ChannelRefusals[channel] = status;
}

size_t StandInChannelRegistry::Live()
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return m_Registrations.size();
}

std::vector<uint32_t> StandInChannelRegistry::RegistrationsMade()
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    // Refused attempts are not in this log, and unregistering removes nothing from it, so a
    // channel registered twice appears twice.
    return m_Made;
}

size_t StandInChannelRegistry::Registered(uint32_t channel)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return size_t(std::count_if(m_Registrations.begin(), m_Registrations.end(),
                                [channel](const ChannelRegistration *r) { return r->Channel == channel; }));
}

std::vector<STATUS> StandInChannelRegistry::Deliver(IEventBus *bus, uint32_t channel, const void *data,
                                                    size_t size)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    std::vector<STATUS> statuses;
    // Iterates over a copy because a callback may register or unregister and so change the list. A
    // consumer registered during the delivery is not called in this round.
    for (const ChannelRegistration *registration : std::vector<ChannelRegistration *>(m_Registrations)) {
        if (registration->Channel == channel) {
            statuses.push_back(registration->Consumer->ProcessingChannelFile(bus, channel, data, size));
        }
    }
    return statuses;
}

std::vector<STATUS> StandInChannelRegistry::UpToDate(IEventBus *bus, uint32_t channel, uint32_t version)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    std::vector<STATUS> statuses;
    for (const ChannelRegistration *registration : std::vector<ChannelRegistration *>(m_Registrations)) {
        if (registration->Channel == channel) {
            statuses.push_back(registration->Consumer->ChannelUpToDate(bus, channel, version));
        }
    }
    return statuses;
}

STATUS StandInChannelRegistry::RegisterChannelNotification(uint32_t channel, IChannelFileConsumer *consumer,
                                                           ChannelRegistration **registration)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    *registration = nullptr;
    // The general refusal takes precedence over one for the channel. Either way the caller's
    // handle stays null and nothing is logged.
    if (m_Refusal != STATUS_SUCCESS) {
        return m_Refusal;
    }
    auto refusal = m_ChannelRefusals.find(channel);
    if (refusal != m_ChannelRefusals.end() && refusal->second != STATUS_SUCCESS) {
        return refusal->second;
    }
    *registration = new ChannelRegistration{channel, consumer};
    m_Registrations.push_back(*registration);
    m_Made.push_back(channel);
    return STATUS_SUCCESS;
}

void StandInChannelRegistry::UnregisterChannelNotification(ChannelRegistration *registration)
{
    if (registration == nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    // Compares pointer values without reading through the handle, which may already have been
    // freed.
    auto at = std::find(m_Registrations.begin(), m_Registrations.end(), registration);
    if (at == m_Registrations.end()) {
        // The processor frees the handle: a second unregistration would free it twice.
        std::fprintf(stderr, "StandInChannelRegistry: a handle unregistered twice or never registered\n");
        std::abort();
    }
    m_Registrations.erase(at);
    delete registration;
}
