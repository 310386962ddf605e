/*
 * Keeps a mutex-guarded list of channel registrations. Registering allocates a node, links it at
 * the tail and hands its address back as the handle that unregistering later unlinks and frees.
 * Counting walks the same list under the same mutex. Nodes still linked at destruction are freed
 * there, so a handle must not be used after that.
 */
#include "ChannelProcessor.h"

#include "Trace.h"

inline constexpr uint32_t CHANNEL_REGISTRATION_POOL_TAG = PoolTag("ChRg");

struct ChannelRegistration {
    // Must stay the first field: the destructor frees the list link as the whole node, and
    // Registrations casts a link straight to its node.
    LIST_ENTRY Link;
    uint32_t Channel;
    IChannelFileConsumer *Consumer;
};

ChannelProcessor::~ChannelProcessor()
{
    while (!IsListEmpty(&m_Registrations)) {
        FreePool(RemoveHeadList(&m_Registrations), CHANNEL_REGISTRATION_POOL_TAG);
    }
    DestroyOwnedMutex(&m_Mutex);
}

STATUS ChannelProcessor::RegisterChannelNotification(uint32_t channel, IChannelFileConsumer *consumer,
                                                     ChannelRegistration **registration)
{
    auto *made = static_cast<ChannelRegistration *>(
        AllocatePool(PagedPool, sizeof(ChannelRegistration), CHANNEL_REGISTRATION_POOL_TAG));
    *registration = made;
    // The out parameter is already written here, so a failed allocation leaves the caller a null
    // handle, which UnregisterChannelNotification accepts.
    if (made == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Couldn't allocate channel notification structure");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    made->Channel = channel;
    made->Consumer = consumer;
    AcquireOwnedMutex(&m_Mutex);
    InsertTailList(&m_Registrations, &made->Link);
    ReleaseOwnedMutex(&m_Mutex);
    return STATUS_SUCCESS;
}

void ChannelProcessor::UnregisterChannelNotification(ChannelRegistration *registration)
{
    if (registration == nullptr) {
        return;
    }
    AcquireOwnedMutex(&m_Mutex);
    RemoveEntryList(&registration->Link);
    ReleaseOwnedMutex(&m_Mutex);
    // Once unlinked under the mutex, no walk of the list can reach the node, so it can be freed
    // outside the lock.
    FreePool(registration, CHANNEL_REGISTRATION_POOL_TAG);
}

uint32_t ChannelProcessor::Registrations(uint32_t channel)
{
    uint32_t count = 0;
    AcquireOwnedMutex(&m_Mutex);
    for (LIST_ENTRY *link = m_Registrations.Flink; link != &m_Registrations; link = link->Flink) {
        count += reinterpret_cast<ChannelRegistration *>(link)->Channel == channel ? 1 : 0;
    }
    ReleaseOwnedMutex(&m_Mutex);
    return count;
}
