// What an enhancer fed by a content channel keeps of it: the channel registry of the owner's
// context, the registration, and its own copy of the file in force with the root of that file's
// content. Dispatch threads read the root under Lock() held shared; a new copy is swapped in under
// it held exclusive, and the copy it replaces is freed after.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ComponentContracts.h"
#include "IChannelNotification.h"
#include "QvRwLock.h"

class ChannelFileHolder {
public:
    // Checks a copy of a file, logging why it refuses one: the root of its content, or null.
    using Validate = const void *(*)(uint8_t *copy, size_t size);
    // What a consumer builds from a valid copy's root when it is taken (a table made for fast
    // matching), kept and dropped with the copy: Release(Data) frees it. Data may be null.
    struct Derived {
        void *Data;
        void (*Release)(void *data);
    };
    using Derive = Derived (*)(const void *root);

    // Copies are allocated with the pool tag.
    explicit ChannelFileHolder(uint32_t poolTag);
    // Unregisters, drops the registry and frees the copy.
    ~ChannelFileHolder();
    ChannelFileHolder(const ChannelFileHolder &) = delete;
    ChannelFileHolder &operator=(const ChannelFileHolder &) = delete;

    // Gets the channel registry in the owner's context.
    STATUS OpenRegistry(ComponentContext *owner);
    // Registers the consumer for the channel in place of any earlier registration.
    STATUS Register(uint32_t channel, IChannelFileConsumer *consumer);
    // Drops the registration, or also the registry.
    void Unregister();
    void Close();

    // A copy of the file whose root `validate` gives replaces the copy in force, with what
    // `derive` (if given) builds from it; any other, or a copy that cannot be allocated, leaves it.
    void Replace(const void *data, size_t size, Validate validate, Derive derive = nullptr);

    QvRwLock *Lock() { return &m_Lock; }
    // The root of the copy in force (null before the first), under Lock() held.
    template <class Root> const Root *RootAs() const { return static_cast<const Root *>(m_Root); }
    // What was derived from the copy in force (null without), under Lock() held.
    template <class Data> const Data *DerivedAs() const { return static_cast<const Data *>(m_Derived.Data); }

private:
    // Frees a copy (may be null) and what was derived from it.
    void Drop(uint8_t *file, Derived derived);

    const uint32_t m_PoolTag;
    QvRwLock m_Lock;
    uint8_t *m_File = nullptr;
    const void *m_Root = nullptr;
    Derived m_Derived = {nullptr, nullptr};
    IChannelNotificationReg *m_Registry = nullptr;
    ChannelRegistration *m_Registration = nullptr;
};
