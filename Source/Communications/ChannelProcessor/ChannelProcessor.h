// The channel processor (class 1038), as far as it is built: consumers register for their
// channels and unregister again. Channel files are not downloaded or delivered yet, so a
// registered consumer is never called, and the events routed to it (it is one of the
// configuration's receivers) are taken and left alone.
#pragma once

#include "IChannelNotification.h"
#include "IEventBus.h"
#include "ListEntry.h"
#include "OwnedMutex.h"

class ChannelProcessor : public Implements<IChannelNotificationReg, IActor> {
public:
    explicit ChannelProcessor(ComponentContext *) { InitializeOwnedMutex(&m_Mutex); }

    STATUS RegisterChannelNotification(uint32_t channel, IChannelFileConsumer *consumer,
                                       ChannelRegistration **registration) override;
    void UnregisterChannelNotification(ChannelRegistration *registration) override;

    STATUS ProcessEvent(DispatchContext *, IEvent *, ULONG) override { return STATUS_SUCCESS; }

    // How many consumers are registered for the channel.
    uint32_t Registrations(uint32_t channel);

protected:
    ~ChannelProcessor() override;

private:
    OwnedMutex m_Mutex;
    LIST_ENTRY m_Registrations = {&m_Registrations, &m_Registrations};
};
