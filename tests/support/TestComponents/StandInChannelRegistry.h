// A channel processor's registry for tests: records who registered for which channel (a channel
// of the test's choice is refused, as a processor out of memory refuses it) and hands a file to
// the consumers of its channel as the processor does when one arrives. Consumers are not
// referenced: each unregisters before it goes, which is counted.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "IChannelNotification.h"
#include "ObjectIds.h"
#include "Status.h"

class StandInChannelRegistry : public Implements<IChannelNotificationReg> {
public:
    StandInChannelRegistry() : ObjectBase(nullptr) {}

    STATUS RegisterChannelNotification(uint32_t channel, IChannelFileConsumer *consumer,
                                       ChannelRegistration **handle) override
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        if (channel == FailChannel) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        Channels.push_back(channel);
        m_Consumers.push_back({channel, consumer});
        *handle = reinterpret_cast<ChannelRegistration *>(uintptr_t(m_Consumers.size()));
        return STATUS_SUCCESS;
    }
    void UnregisterChannelNotification(ChannelRegistration *handle) override
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        m_Consumers.at(reinterpret_cast<uintptr_t>(handle) - 1).second = nullptr;
        Unregistered++;
    }

    // The file to every consumer still registered for the channel, on the caller's thread.
    void Deliver(uint32_t channel, const std::vector<uint8_t> &file)
    {
        std::vector<IChannelFileConsumer *> consumers;
        {
            std::lock_guard<std::mutex> hold(m_Mutex);
            for (const auto &[registered, consumer] : m_Consumers) {
                if (registered == channel && consumer != nullptr) {
                    consumers.push_back(consumer);
                }
            }
        }
        for (IChannelFileConsumer *consumer : consumers) {
            consumer->ProcessingChannelFile(nullptr, channel, file.data(), file.size());
        }
    }

    uint32_t FailChannel = 0;
    std::vector<uint32_t> Channels;
    int Unregistered = 0;

private:
    std::mutex m_Mutex;
    std::vector<std::pair<uint32_t, IChannelFileConsumer *>> m_Consumers;
};
