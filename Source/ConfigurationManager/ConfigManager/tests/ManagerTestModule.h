// Components for the configuration manager's tests: a bus whose activation can be made to fail, a
// receiver that records every event with the configuration it belongs to, and a two-phase shared
// component that keeps reading the configuration block it was committed to. Configurations are
// compiled from small sources and handed to the manager as its embedded configuration.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ComponentManager.h"
#include "ConfigSample.h"
#include "IEvent.h"
#include "IEventBus.h"

inline constexpr uint32_t CLSID_MT_RECORDER = 0x04000B01;
inline constexpr uint32_t CLSID_MT_SHARED = 0x00000B02;
inline constexpr uint32_t CLSID_MT_PASS = 0x02000B03;
inline constexpr uint32_t IID_MT_PEEK = 0x7E570B01;
inline constexpr uint32_t EVENT_MT_PING = 0x30000001;
inline constexpr uint32_t EVENT_MT_MODE_SWITCH = 0x3080018B;
inline constexpr uint32_t EVENT_MT_CHANNEL_VERSION_REPORT = 0x308001D1;

// One event a recorder saw.
struct MtDelivery {
    uint32_t Generation; // the recorder's configuration block
    uint32_t EventId;
    uint32_t Sequence;       // field 2 of a ping
    bool BusReachable;       // the recorder's own context still finds the bus that delivered it
    std::u16string Location; // field 15 of the configuration-loaded events
};

// The shared component's view for the tests: its committed block read now, and its owner.
class ISharedPeek : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_MT_PEEK;
    virtual uint32_t Peek() = 0;
    virtual ComponentContext *Owner() = 0;

protected:
    ~ISharedPeek() = default;
};

struct ManagerRecorder {
    std::mutex Lock;
    std::vector<MtDelivery> Deliveries;
    std::vector<std::string> SharedCalls; // prepare/commit/abort/owner of the shared component
    std::atomic<bool> FailActivate{false};
    std::atomic<ISharedPeek *> Shared{nullptr}; // the live shared component (no reference)

    void Reset();
    std::vector<MtDelivery> Snapshot();
    std::vector<std::string> Calls();
};

extern ManagerRecorder g_Manager;

extern const BuiltInModule g_ManagerTestModule;

// A source with the recorder "rec" (block = generation) receiving ping, BusInitialization and both
// configuration-loaded events, the configuration manager receiving the mode switch and the
// channel-version report, and the shared component with block value sharedValue.
Json ManagerSource(uint32_t generation, uint32_t sharedValue);

// ManagerSource(1, 0) with the channel processor and these {channel, minimum version} records,
// its version reports routed to the recorder.
Json ChannelSource(const std::vector<std::pair<uint32_t, uint32_t>> &channels);

// A ping event carrying its sequence number (field 2), built against the bus's manifest.
IEvent *MakePing(IEventBus *bus, uint32_t sequence);
// A configuration-mode switch with the given fields (a negative value leaves the field out).
IEvent *MakeModeSwitch(IEventBus *bus, int64_t location, int64_t index);
// A channel-version report with its channel number and version (each left out when negative).
IEvent *MakeChannelVersionReport(IEventBus *bus, int64_t channel, int64_t version);

// The configurations the embedded-configuration reader hands out, in turn (the last repeats).
void SetEmbeddedSources(const std::vector<Json> &sources);
STATUS ReadTestConfig(uint32_t index, void **blob);
// A fixed-up blob of the source, allocated as the manager expects.
void *MakeBlob(const Json &source);
