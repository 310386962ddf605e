#include "ChannelFileHolder.h"

#include <cstring>

#include "HostServices.h"
#include "Pool.h"
#include "Trace.h"

ChannelFileHolder::ChannelFileHolder(uint32_t poolTag) : m_PoolTag(poolTag)
{
    QvInitializeRwLock(&m_Lock);
}

ChannelFileHolder::~ChannelFileHolder()
{
    Close();
    if (m_File != nullptr) {
        FreePool(m_File, m_PoolTag);
    }
    QvDestroyRwLock(&m_Lock);
}

STATUS ChannelFileHolder::OpenRegistry(ComponentContext *owner)
{
    STATUS status = HostServices::CreateInstance(owner, CLSID_ChannelProcessor, IID_ChannelNotificationReg,
                                                 reinterpret_cast<void **>(&m_Registry));
    if (QV_FAILED(status)) {
        m_Registry = nullptr;
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Couldn't get ChannelNotificationReg interface: %!STATUS!", status);
    }
    return status;
}

STATUS ChannelFileHolder::Register(uint32_t channel, IChannelFileConsumer *consumer)
{
    Unregister();
    STATUS status = m_Registry->RegisterChannelNotification(channel, consumer, &m_Registration);
    if (QV_FAILED(status)) {
        m_Registration = nullptr;
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Couldn't register channel notification! %!STATUS!", status);
    }
    return status;
}

void ChannelFileHolder::Unregister()
{
    if (m_Registration != nullptr) {
        m_Registry->UnregisterChannelNotification(m_Registration);
        m_Registration = nullptr;
    }
}

void ChannelFileHolder::Close()
{
    if (m_Registry != nullptr) {
        Unregister();
        m_Registry->Release();
        m_Registry = nullptr;
    }
}

void ChannelFileHolder::Replace(const void *data, size_t size, Validate validate)
{
    auto *copy = static_cast<uint8_t *>(AllocatePool(PagedPool, size != 0 ? size : 1, m_PoolTag));
    if (copy == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to allocate");
        return;
    }
    std::memcpy(copy, data, size);
    const void *root = validate(copy, size);
    if (root == nullptr) {
        FreePool(copy, m_PoolTag);
        return;
    }
    uint8_t *previous = nullptr;
    {
        WriteHold hold(&m_Lock);
        previous = m_File;
        m_File = copy;
        m_Root = root;
    }
    if (previous != nullptr) {
        FreePool(previous, m_PoolTag);
    }
}
