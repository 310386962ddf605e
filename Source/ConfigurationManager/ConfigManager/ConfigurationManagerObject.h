// The configuration manager object behind ConfigurationManager.h: the ring of up to four buses
// with exactly one current, the loader thread's state, and the bus lifecycle (build, activate,
// retire).
#pragma once

#include <atomic>
#include <cstdint>

#include "ComponentContracts.h"
#include "ConfigurationManager.h"
#include "IComponentManager.h"
#include "IEventBus.h"
#include "OwnedMutex.h"
#include "QvRwLock.h"
#include "QvThread.h"
#include "ReleaseEvents.h"

class IErrorManager;

inline constexpr uint32_t CONFIGURATION_BUS_SLOTS = 4;
inline constexpr uint32_t EVENT_TYPE_CONFIG_MODE_SWITCH = 395;
inline constexpr uint32_t FIELD_ID_CONFIG_LOCATION = 311;
inline constexpr uint32_t FIELD_ID_CONFIG_INDEX = 312;

class ConfigurationManager : public Implements<IConfigurationManager, IActor, IConfigurationManagerIdle> {
public:
    explicit ConfigurationManager(void *owner);

    STATUS QueryInterface(uint32_t interfaceId, void **object) override
    {
        return FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED);
    }

    // Takes a reference on the component manager.
    void Setup(IErrorManager *errorManager, IComponentManager *manager, ComponentToken token,
               const ConfigurationSources &sources);
    STATUS ReadEmbeddedConfig(uint32_t index, void **blob)
    {
        return m_Sources.ReadEmbeddedConfig(index, blob);
    }

    // IConfigurationManager
    STATUS LoadNewConfiguration(void *blob, PCUNICODE_STRING location) override;
    // IActor: the configuration-mode-switch event.
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;
    // The view 1014.
    void Idle() override {}

    STATUS GetEventBusByContext(ComponentContext *context, uint32_t interfaceId, void **object);
    STATUS LoadConfigurationFromFile(PCUNICODE_STRING path);
    // Stops the loader, retires every bus and drops the component manager.
    void Finalize();

    // A line for the error log (vsnprintf formats), beside the trace line of the same failure.
    void ErrorLog(const char *format, ...) __attribute__((format(printf, 2, 3)));

    uint32_t ActivationCount() const { return m_Activations.load(); }

protected:
    ~ConfigurationManager() override;

private:
    // What a bus was built from; it goes when the bus retires.
    struct BusConfiguration {
        ComponentContext *Context;
        void *Blob;
    };
    struct BusSlot {
        IEventBus *Bus;
        BusConfiguration Configuration;
        bool Retiring; // FinalizeBus runs for it: no one else retires it again
    };

    // Bus lifecycle (BusLifecycle.cpp).
    STATUS CreateEventBus(void *blob, IEventBus **bus, BusConfiguration *configuration);
    STATUS ActivateEventBus(IEventBus *bus, const BusConfiguration &configuration, PCUNICODE_STRING location);
    void ActivateChannels(const void *blob, ComponentContext *context, IEventBus *bus);
    // Retires the bus of a slot; with keep, its context and blob stay alive as the configuration
    // that shared components were last committed to.
    STATUS FinalizeBus(uint32_t slot, bool keep = false);
    // Steps that retire a bus once nothing else can reach it: stop, release, free.
    STATUS StopBus(IEventBus *bus);
    void FreeConfiguration(const BusConfiguration &configuration);
    // The configuration that shared components point into after a roll-back, given up once a
    // later bus commits them (or at stop).
    void ReleaseKeptConfiguration();

    // Loader (ConfigLoader.cpp).
    static void LoaderThread(void *argument);
    void RunLoader();
    STATUS HandleConfigModeSwitch(IEvent *event);
    void FreePendingLocked();

    IErrorManager *m_ErrorManager = nullptr;
    ConfigurationSources m_Sources{};
    IComponentManager *m_Manager = nullptr;
    ComponentToken m_Token = nullptr;

    // Loads run one at a time up to the retirement of the former bus, so two never pick the same
    // slot; the retirement may then wait for the old bus's users while the next load goes on.
    OwnedMutex m_LoadLock = OWNED_MUTEX_INITIALIZER;
    QvRwLock m_BusLock{};
    BusSlot m_Slots[CONFIGURATION_BUS_SLOTS] = {};
    int32_t m_Current = -1;
    std::atomic<uint32_t> m_Activations{0};
    BusConfiguration m_Kept{};

    QvRwLock m_LoaderLock{};
    void *m_PendingBlob = nullptr;
    uint32_t m_PendingSize = 0;
    UNICODE_STRING m_PendingName{};
    bool m_Exiting = false;
    bool m_LoaderRunning = false;
    bool m_LoaderStarted = false;
    QvThreadHandle m_Loader{};

    // The other events this release takes.
    ReleaseEvents m_ReleaseEvents;
};
