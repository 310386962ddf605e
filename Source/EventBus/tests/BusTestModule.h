// Test components for the event bus, in a module of their own: a filter that counts its
// evaluations, receivers that record what reaches them (one answering both receiver interfaces),
// receivers that throw a second event while they run, a counted event source, a two-phase
// singleton, a restricted class, and classes that fail. What they see goes to one recorder that
// the tests read.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ComponentManager.h"
#include "IEvent.h"
#include "IEventBus.h"

inline constexpr uint32_t CLSID_BT_FILTER = 0x02000A01;
inline constexpr uint32_t CLSID_BT_ACTOR = 0x04000A02;
inline constexpr uint32_t CLSID_BT_CONSUMER = 0x04000A03;
inline constexpr uint32_t CLSID_BT_AGAIN = 0x04000A04; // QVThrow of event B from inside event A
inline constexpr uint32_t CLSID_BT_LATER = 0x04000A05; // ThrowImmediate of event B from inside event A
inline constexpr uint32_t CLSID_BT_SOURCE = 0x01000A06;
inline constexpr uint32_t CLSID_BT_STAGED = 0x00000A07;
inline constexpr uint32_t CLSID_BT_RESTRICTED = 0x80000A08;
inline constexpr uint32_t CLSID_BT_FAILING = 0x00000A09;
inline constexpr uint32_t CLSID_BT_MUTE = 0x04000A0A; // neither receiver interface

inline constexpr uint32_t IID_BT_PING = 0x7E570A01;

inline constexpr uint32_t EVENT_A = 0x30000001;
inline constexpr uint32_t EVENT_B = 0x30000002;
inline constexpr uint32_t EVENT_LISTED = 0x30000003; // in the manifest, routed nowhere
inline constexpr uint32_t EVENT_UNKNOWN = 0x3000FFFF;

// An event with an id and a sequence number, counting its Marshal calls.
class TestEvent : public Implements<IEvent> {
public:
    TestEvent(uint32_t eventId, uint32_t sequence = 0)
        : ObjectBase(nullptr), m_EventId(eventId), Sequence(sequence)
    {}
    uint32_t GetEventId() override { return m_EventId; }
    const void *GetFieldPointer(uint32_t) override { return nullptr; }
    STATUS Marshal() override;
    bool IsPopulated() override { return false; }

    std::atomic<uint32_t> Marshals{0};

private:
    uint32_t m_EventId;

public:
    const uint32_t Sequence;
};

// One call of a receiver.
struct Delivery {
    uint32_t Tag;
    uint32_t EventId;
    uint32_t Sequence;
    uint64_t Route;
    uint8_t InThrow;     // IsThrowInProgress during the call
    uint8_t ScratchSeen; // the scratch space's first byte when the call began (each writes its tag)
    uint64_t Thread;
};

// Everything the test components saw; reset by each test.
struct BusRecorder {
    std::mutex Lock;
    std::vector<Delivery> Deliveries;
    std::vector<std::string> Calls; // source and singleton calls, in order
    std::atomic<uint32_t> Evaluations[8];
    std::atomic<uint64_t> Delivered{0};
    STATUS MarshalStatus = STATUS_SUCCESS;
    STATUS SourceStartStatus = STATUS_SUCCESS;

    void Reset();
    std::vector<Delivery> Snapshot();
    void Call(const std::string &call);
    std::vector<std::string> CallsSoFar();
    // Waits up to five seconds for that many deliveries.
    bool WaitFor(size_t count);
};

extern BusRecorder g_Recorder;
extern const BuiltInModule g_BusTestModule;
