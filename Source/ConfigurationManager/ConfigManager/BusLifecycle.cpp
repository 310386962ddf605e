// Building, activating and retiring buses: a new bus is built beside the current one, made
// current once its singletons are committed, and only then is the old bus retired, so events keep
// flowing during a switch.
#include <unistd.h>

#include <utility>

#include "ConfigBlob.h"
#include "ConfigValidate.h"
#include "ConfigurationLoadedEvent.h"
#include "ConfigurationManagerObject.h"
#include "HostServices.h"
#include "IErrorManager.h"
#include "IVortel.h"
#include "Rtl.h"
#include "Trace.h"

namespace {
// Stands in for the location when a load names none.
const UNICODE_STRING ZERO_LOCATION = RtlConstantString(u"Zero");

// Builds one of the two configuration-loaded events; both are marshalled at once, so they never
// refer to the caller's location string.
ConfigurationLoadedEvent *MakeLoadedEvent(ComponentContext *context, uint32_t eventId, const void *blob,
                                          PCUNICODE_STRING location)
{
    const ConfigHeader *header = GetConfigHeader(blob);
    const ConfigurationIdentity identity{header->Version, header->ConfigurationBaseId,
                                         header->ConfigurationBuildId, header->BasePlatformId};
    auto *event = new ConfigurationLoadedEvent(context, eventId, identity, location);
    if (event != nullptr) {
        event->Marshal();
    }
    return event;
}

// Accepts null so that the failure path can release both loaded events without knowing which of
// them was built.
void ReleaseEvent(IEvent *event)
{
    if (event != nullptr) {
        event->Release();
    }
}
} // namespace

// Takes over the blob whatever the outcome: it is freed here when no bus could be built, and
// otherwise belongs to ActivateEventBus. The location stays the caller's. m_LoadLock keeps loads
// apart, except while ActivateEventBus gives it up to retire the former bus.
STATUS ConfigurationManager::LoadNewConfiguration(void *blob, PCUNICODE_STRING location)
{
    IEventBus *bus = nullptr;
    BusConfiguration configuration{};
    AcquireOwnedMutex(&m_LoadLock);
    STATUS status = CreateEventBus(blob, &bus, &configuration);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION,
                 "Freeing Configuration buffer because CreateEventBus returned %!STATUS!", status);
        FreePool(blob, CONFIG_BLOB_POOL_TAG);
    } else {
        status = ActivateEventBus(bus, configuration, location);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "ActivateEventBus returned %!STATUS!", status);
        }
    }
    ReleaseOwnedMutex(&m_LoadLock);
    return status;
}

// Initializes the components from the blob's root, creates the bus in their context, then has the
// bus read its description, singletons and manifest straight from the blob, which must therefore
// outlive it. On success the caller gets one bus reference and the configuration; on failure the
// blob is still the caller's to free.
STATUS ConfigurationManager::CreateEventBus(void *blob, IEventBus **bus, BusConfiguration *configuration)
{
    *bus = nullptr;
    *configuration = BusConfiguration{nullptr, blob};
    const ConfigRoot *root = GetConfigRoot(blob);
    STATUS status = m_Manager->InitializeComponents(root, &configuration->Context);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_CRITICAL, FAC_CONFIGURATION, "Error initializing components: %!STATUS!", status);
        return status;
    }
    IEventBusPrivate *busPrivate = nullptr;
    status =
        m_Manager->CreateInstanceWithLicense(m_Token, configuration->Context, CLSID_EventBus,
                                             IID_IEventBusPrivate, reinterpret_cast<void **>(&busPrivate));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Error creating EventBus: %!STATUS!", status);
    }
    if (busPrivate != nullptr) {
        status = busPrivate->InitializeEventBus(m_Manager, m_Token, configuration->Context, &root->Bus,
                                                root->SingletonCount, root->Singletons.Get(), &root->Manifest,
                                                blob);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Error initializing EventBus: %!STATUS!", status);
        } else {
            status = QueryInterfaceAs(busPrivate, bus);
        }
        // On success the reference just obtained through the public interface keeps the bus alive.
        // On failure the bus is let go here, ahead of the context it was created in.
        busPrivate->Release();
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Error in CreateEventBus: %!STATUS!", status);
        *bus = nullptr;
        // The caller frees the blob.
        configuration->Blob = nullptr;
        FreeConfiguration(*configuration);
    }
    return status;
}

// Takes over the bus reference and the configuration. Steps that can fail cheaply come first and
// are undone completely; then the bus enters its slot, commits its singletons, becomes current and
// is activated. If Activate fails, the former bus becomes current again; otherwise the former bus
// is retired last.
STATUS ConfigurationManager::ActivateEventBus(IEventBus *bus, const BusConfiguration &configuration,
                                              PCUNICODE_STRING location)
{
    ComponentContext *context = configuration.Context;
    void *blob = configuration.Blob;
    if (location == nullptr || location->Length == 0) {
        location = &ZERO_LOCATION;
    }
    STATUS status = STATUS_SUCCESS;
    IEventBusPrivate *busPrivate = nullptr;
    IEvent *busInitialization = nullptr;
    uint32_t slot = 0;
    int32_t former = -1;
    // Both events are built before any shared state changes, so a failed allocation leaves the
    // current bus undisturbed.
    IEvent *loaded = MakeLoadedEvent(context, EVENT_ID_CONFIGURATION_LOADED, blob, location);
    IEvent *userModeLoaded =
        MakeLoadedEvent(context, EVENT_ID_USER_MODE_CONFIGURATION_LOADED, blob, location);
    if (loaded == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Couldn't allocate ConfigurationLoaded event");
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else if (userModeLoaded == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Couldn't allocate UserModeConfigurationLoaded event");
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else if (status = QueryInterfaceAs(bus, &busPrivate); QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION,
                 "Couldn't query private EventBus interface, returned %!STATUS!", status);
    } else {
        QvAcquireRwLockShared(&m_BusLock);
        // A negative m_Current means that no bus is current: from -1 the slot is 0, and after the
        // last slot the number wraps back to 0. The slot stays free once the shared lock is
        // dropped, because the caller holds m_LoadLock and no other load can fill it.
        slot = uint32_t(m_Current + 1) % CONFIGURATION_BUS_SLOTS;
        const bool occupied = m_Slots[slot].Bus != nullptr;
        QvReleaseRwLock(&m_BusLock);
        // The next slot can still hold a bus that waits in FinalizeBus for its last user, since
        // m_LoadLock is not held during that wait. The load then fails instead of waiting.
        if (occupied) {
            QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "No room in bus array!");
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else if (busInitialization = new Event(context, EVENT_ID_BUS_INITIALIZATION);
                   busInitialization == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Couldn't allocate BusInitialization event");
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // One cleanup serves every failure so far. busInitialization needs no release, being null on
    // each of these paths.
    if (QV_FAILED(status)) {
        ReleaseEvent(loaded);
        ReleaseEvent(userModeLoaded);
        if (busPrivate != nullptr) {
            busPrivate->Release();
        }
        // The order matters: the bus is stopped, then released, and only then lose its context and
        // blob their memory, because the bus was initialized with pointers into both.
        StopBus(bus);
        bus->Release();
        FreeConfiguration(configuration);
        return status;
    }

    QvAcquireRwLockExclusive(&m_BusLock);
    // The slot takes over the caller's reference without adding one, which is why FinalizeBus
    // waits for a count of 1. From here GetEventBusByContext finds the bus by its own context,
    // although a null context still yields the former bus.
    m_Slots[slot] = BusSlot{bus, configuration, false};
    QvReleaseRwLock(&m_BusLock);
    busPrivate->CommitSingletons(true);
    // The shared components now point into this configuration, not into one kept after a
    // roll-back.
    ReleaseKeptConfiguration();
    // The new bus gets its initialization event before its channels are activated and before
    // callers without a context can reach it.
    bus->ThrowImmediate(busInitialization);
    ActivateChannels(blob, context, bus);

    // The new index and the bus's own mark change under one exclusive lock, so a lookup under the
    // shared lock sees neither without the other.
    QvAcquireRwLockExclusive(&m_BusLock);
    former = m_Current;
    m_Current = int32_t(slot);
    busPrivate->MarkCurrent();
    QvReleaseRwLock(&m_BusLock);

    // Runs without m_BusLock, which GetEventBusByContext needs, so lookups made during activation
    // can go through and already find the new bus.
    status = busPrivate->Activate();
    // This reference has to go before the roll-back below: FinalizeBus waits until only the slot's
    // reference is left and would otherwise never return.
    busPrivate->Release();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Activate returned %!STATUS!, rolling back", status);
        QvAcquireRwLockExclusive(&m_BusLock);
        // The former bus has not been stopped yet, so restoring the index is enough to bring it
        // back. If there was none, the value is negative again and no bus is current.
        m_Current = former;
        m_Slots[slot].Retiring = true;
        QvReleaseRwLock(&m_BusLock);
        ReleaseEvent(loaded);
        ReleaseEvent(userModeLoaded);
        // Its singletons were committed to this configuration: it lives on until a later bus
        // commits them again.
        FinalizeBus(slot, true);
        return status;
    }
    // Counts successful activations only; a rolled-back bus returned above.
    m_Activations.fetch_add(1);
    bus->QVThrow(loaded);
    bus->QVThrow(userModeLoaded);
    if (former >= 0) {
        QvAcquireRwLockExclusive(&m_BusLock);
        m_Slots[former].Retiring = true;
        QvReleaseRwLock(&m_BusLock);
        // FinalizeBus can wait for as long as someone holds the former bus, and keeping the mutex
        // would block every other load meanwhile. It is taken again afterwards because
        // LoadNewConfiguration releases it on return.
        ReleaseOwnedMutex(&m_LoadLock);
        STATUS retired = FinalizeBus(uint32_t(former));
        // Only traced: the new bus is already current, so the load counts as successful even if
        // the old one did not stop properly.
        if (QV_FAILED(retired)) {
            QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "FinalizeBus returned %!STATUS!", retired);
        }
        AcquireOwnedMutex(&m_LoadLock);
    }
    return STATUS_SUCCESS;
}

// Requests a minimum version for each listed channel and then activates the channel on the given
// bus. Nothing is returned, so a channel that fails or is too old never stops the bus from
// becoming current.
void ConfigurationManager::ActivateChannels(const void *blob, ComponentContext *context, IEventBus *bus)
{
    const ConfigRoot *root = GetConfigRoot(blob);
    // Without channels the channel processor is not even created.
    if (root->ChannelCount == 0) {
        return;
    }
    IVortel *vortel = nullptr;
    STATUS status = HostServices::CreateInstance(context, CLSID_ChannelProcessor, IID_IVortel,
                                                 reinterpret_cast<void **>(&vortel));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Couldn't create Vortel interface: %!STATUS!", status);
    } else {
        for (const ConfigChannelRecord &record : ConfigChannels(*root)) {
            const uint32_t channel = record.Channel;
            const uint32_t minimum = record.MinimumVersion;
            status = vortel->SetRequestedChannelVersion(channel, minimum);
            // A refused version request ends the loop and leaves the remaining channels untouched,
            // while a failed activation below only affects its own channel.
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION,
                         "SetRequestedChannelVersion failed for %lu: %!STATUS!",
                         static_cast<unsigned long>(channel), status);
                break;
            }
            uint32_t version = 0;
            // Kept apart from status so that one channel's failed activation does not show up as
            // an overall error in the closing warning.
            STATUS activated = vortel->ActivateChannel(bus, channel, &version);
            if (QV_FAILED(activated)) {
                QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Required channel %d, err activating = %!STATUS!",
                         int(channel), activated);
                // Discards whatever the failed call may have stored. With a minimum of 3 the
                // channel is then reported as too low (0 < 3); with a minimum of 0 it still
                // passes.
                version = 0;
            }
            if (version < minimum) {
                QV_TRACE(TRACE_WARNING, FAC_CONFIGURATION, "Channel %d version %d / %d (too low)",
                         int(channel), int(version), int(minimum));
            } else {
                QV_TRACE(TRACE_DEBUG, FAC_CONFIGURATION, "Channel %d version %d / %d", int(channel),
                         int(version), int(minimum));
            }
        }
        vortel->Release();
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_WARNING, FAC_CONFIGURATION, "ActivateChannels error %!STATUS! - ignoring", status);
    }
}

// Deactivates the bus before signalling its stop. The private reference is returned before
// leaving, so it does not hold up the count FinalizeBus waits for, and the caller's own reference
// is left alone.
STATUS ConfigurationManager::StopBus(IEventBus *bus)
{
    IEventBusPrivate *busPrivate = nullptr;
    STATUS status = QueryInterfaceAs(bus, &busPrivate);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Couldn't get EventBus private interface: %!STATUS!",
                 status);
        return status;
    }
    busPrivate->Deactivate();
    busPrivate->SignalBusStop();
    busPrivate->Release();
    return STATUS_SUCCESS;
}

// Either part may be null: CreateEventBus clears the blob to leave it to its caller, and an empty
// kept configuration has neither. The context goes first because its components were initialized
// from the blob. The bus must already be released.
void ConfigurationManager::FreeConfiguration(const BusConfiguration &configuration)
{
    if (configuration.Context != nullptr) {
        m_Manager->UninitializeComponents(configuration.Context);
    }
    if (configuration.Blob != nullptr) {
        FreePool(configuration.Blob, CONFIG_BLOB_POOL_TAG);
    }
}

// Stops the bus in the slot, waits without a time limit for its other users, then empties the slot
// and destroys the bus. With keep set, the configuration is parked in m_Kept instead of being
// freed.
STATUS ConfigurationManager::FinalizeBus(uint32_t slot, bool keep)
{
    QvAcquireRwLockShared(&m_BusLock);
    IEventBus *bus = m_Slots[slot].Bus;
    QvReleaseRwLock(&m_BusLock);
    // A bus that cannot be stopped is still released, so its slot empties.
    STATUS status = StopBus(bus);
    // The slot's reference must be the last one: the bus is destroyed on this thread, never on one
    // of its own.
    for (;;) {
        if (bus->GetRefCount() == 1) {
            QvAcquireRwLockExclusive(&m_BusLock);
            // The count is checked again because GetEventBusByContext can hand out a reference
            // between the first check and the lock. Once it is 1 under the exclusive lock, no
            // lookup can raise it. The break leaves the loop with the lock held, and the slot is
            // emptied under it.
            if (bus->GetRefCount() == 1) {
                break;
            }
            QvReleaseRwLock(&m_BusLock);
        }
        sleep(1);
    }
    BusConfiguration retired = m_Slots[slot].Configuration;
    m_Slots[slot] = BusSlot{};
    if (keep) {
        // Afterwards retired holds what was kept before, which is freed below; if nothing was
        // kept, that does nothing.
        std::swap(retired, m_Kept);
    }
    QvReleaseRwLock(&m_BusLock);

    // The bus goes before the configuration it points into, and both outside m_BusLock.
    bus->Release();
    FreeConfiguration(retired);
    return status;
}

// The kept configuration is detached under the lock and freed outside it, so a lookup never
// compares against a context that is already being torn down.
void ConfigurationManager::ReleaseKeptConfiguration()
{
    QvAcquireRwLockExclusive(&m_BusLock);
    const BusConfiguration kept = m_Kept;
    m_Kept = BusConfiguration{};
    QvReleaseRwLock(&m_BusLock);
    FreeConfiguration(kept);
}

// A null context asks for the current bus; a bus's own context finds that bus even before it is
// current or while it retires. With no match the object stays null and STATUS_QV_NO_ACTIVE_BUS is
// returned.
STATUS ConfigurationManager::GetEventBusByContext(ComponentContext *context, uint32_t interfaceId,
                                                  void **object)
{
    *object = nullptr;
    STATUS status = STATUS_QV_NO_ACTIVE_BUS;
    QvAcquireRwLockShared(&m_BusLock);
    const BusSlot *found = nullptr;
    if (context == nullptr || (context == m_Kept.Context && m_Kept.Context != nullptr)) {
        // Components kept on a rolled-back configuration serve the current bus.
        found = m_Current >= 0 ? &m_Slots[m_Current] : nullptr;
    } else {
        for (const BusSlot &slot : m_Slots) {
            if (slot.Bus != nullptr && slot.Configuration.Context == context) {
                found = &slot;
                break;
            }
        }
    }
    if (found != nullptr) {
        // The reference is taken while the shared lock is held, so FinalizeBus either sees the
        // higher count and goes on waiting, or has already emptied the slot.
        status = found->Bus->QueryInterface(interfaceId, object);
    }
    QvReleaseRwLock(&m_BusLock);
    if (found == nullptr) {
        QV_TRACE(TRACE_WARNING, FAC_CONFIGURATION, "Current EventBus requested but none is active");
    }
    return status;
}
