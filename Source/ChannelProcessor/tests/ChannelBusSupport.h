// The channel processor on a real event bus: a module of the processor, real event records, tag
// sets and hashers, the dynamic-pattern actor (a consumer of channel 21), and a recorder that
// writes one line per event routed to it; consumers that
// register through the processor and record every call; download-completion and rundown events
// built against the bus's manifest.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ChannelProcessor.h"
#include "ChannelTestSupport.h"
#include "RealBus.h"

inline constexpr uint32_t CLSID_CHANNEL_EVENT_LOG = 0x04000C01;

// Lines of the events routed to the recorder: "versions CHANNEL ACTIVE REQUESTED" and
// "tags EVENT HASH-PREFIX TAG,TAG..." (tags in hex).
std::vector<std::string> RecordedEvents();
void ClearRecordedEvents();

// One consumer of one channel: "file CHANNEL START-END SIZE" and "up-to-date CHANNEL VERSION".
class RecordingConsumer : public Implements<IChannelFileConsumer> {
public:
    RecordingConsumer(IChannelNotificationReg *processor, uint32_t channel);
    ~RecordingConsumer() override;

    std::vector<std::string> Calls();

    STATUS ProcessingChannelFile(IEventBus *bus, uint32_t channel, const void *data, size_t size) override;
    STATUS ChannelUpToDate(IEventBus *bus, uint32_t channel, uint32_t version) override;

    STATUS Registered = STATUS_UNSUCCESSFUL;

private:
    IChannelNotificationReg *m_Processor;
    ChannelRegistration *m_Registration = nullptr;
    std::mutex m_Mutex;
    std::vector<std::string> m_Calls;
};

// A configuration routing downloads and rundowns to the processor and its events to the recorder
// (tag events only with routeTags).
Json ChannelBusSource(bool routeTags);

class ChannelBusTest : public ChannelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new bus and processor (the previous ones go first), as after a restart of the agent.
    void StartBus(bool routeTags = true);
    void StopBus();
    IVortel *Vortel();
    std::unique_ptr<RecordingConsumer, void (*)(RecordingConsumer *)> Consumer(uint32_t channel);

    // Stores the file under its name and throws its download completion (status, name, hash) on
    // the bus (by default the test's).
    void Download(const Bytes &file, STATUS status = STATUS_SUCCESS, std::string name = "",
                  IEventBus *bus = nullptr);
    void Throw(uint32_t eventId, const FieldPair *fields, IEventBus *bus = nullptr);
    void Rundown(uint16_t kind, uint32_t channel);
    // A component of the bus's context, made through the component manager.
    template <class Interface> Interface *Create(uint32_t classId)
    {
        void *object = nullptr;
        if (QV_FAILED(m_Bus->Manager()->CreateInstanceWithLicense(m_Bus->Token(), m_Bus->Context(), classId,
                                                                  Interface::InterfaceId, &object))) {
            return nullptr;
        }
        return static_cast<Interface *>(object);
    }

    std::unique_ptr<RealBus> m_Bus;
    IVortel *m_Vortel = nullptr;
};
