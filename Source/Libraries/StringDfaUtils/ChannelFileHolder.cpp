/*
 * Holds one validated channel file at a time and swaps in a newer one while other threads read.
 * OpenRegistry has to succeed before Register, which calls through m_Registry unchecked. Replace
 * does its slow work on a private copy first and takes the lock only to exchange m_File, m_Root
 * and m_Derived together, so a reader never sees the root of one file with the derived data of
 * another.
 */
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
    // Ends the registration before the copy and the lock that Replace uses go away.
    Close();
    Drop(m_File, m_Derived);
    QvDestroyRwLock(&m_Lock);
}

STATUS ChannelFileHolder::OpenRegistry(ComponentContext *owner)
{
    STATUS status = HostServices::CreateInstance(owner, CLSID_ChannelProcessor, IID_ChannelNotificationReg,
                                                 reinterpret_cast<void **>(&m_Registry));
    if (QV_FAILED(status)) {
        // Close releases any non-null registry, so nothing a failed call left here may stay.
        m_Registry = nullptr;
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Couldn't get ChannelNotificationReg interface: %!STATUS!", status);
    }
    return status;
}

STATUS ChannelFileHolder::Register(uint32_t channel, IChannelFileConsumer *consumer)
{
    // The old registration ends first, so if the new one fails the consumer has none.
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
        // The registration was made through the registry, so it must be undone before that
        // reference is released.
        Unregister();
        m_Registry->Release();
        m_Registry = nullptr;
    }
}

void ChannelFileHolder::Drop(uint8_t *file, Derived derived)
{
    // Derived data goes first, as it was built from the file and may still refer to it.
    if (derived.Data != nullptr) {
        derived.Release(derived.Data);
    }
    if (file != nullptr) {
        FreePool(file, m_PoolTag);
    }
}

void ChannelFileHolder::Replace(const void *data, size_t size, Validate validate, Derive derive)
{
    // An empty file still asks for one byte, so a null result can only mean that the allocation
    // failed.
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
    // Built before the lock is taken, so readers are not held up meanwhile.
    const Derived derived = derive != nullptr ? derive(root) : Derived{nullptr, nullptr};
    uint8_t *previous = nullptr;
    Derived previousDerived;
    {
        WriteHold hold(&m_Lock);
        previous = m_File;
        previousDerived = m_Derived;
        m_File = copy;
        m_Root = root;
        m_Derived = derived;
    }
    // Exclusive access was granted only after the readers of the old copy had let go, so nobody
    // can still be using it. On the first call both are null and nothing is freed.
    Drop(previous, previousDerived);
}
