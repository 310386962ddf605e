// The Uid service's test setting: a stand-in bus that answers field classes and records the
// events thrown at it, a disposition source over a table, a fixed time-stamp counter, and the
// real settings store in a private install root.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "TraceLogTest.h"
#include "Uid.h"
#include "UidSeams.h"

namespace UidTesting {

// Field ids of the embedded configuration and their classes.
inline constexpr uint16_t FIELD_UPID = 2;
inline constexpr uint16_t FIELD_UTID = 3;
inline constexpr uint16_t FIELD_PARENT_UPID = 6;
inline constexpr uint16_t FIELD_TREEID = 72;
inline constexpr uint16_t FIELD_PATTERN_ID = 74;
inline constexpr uint16_t FIELD_PLAIN = 100; // class 1: no table
inline constexpr uint16_t FIELD_UNKNOWN = 999;
inline constexpr uint32_t EVENT_CREATE_PROCESS = 0x32000001;
inline constexpr uint32_t EVENT_OTHER = 0x30800002;

inline constexpr uint64_t TSC_LOW_BITS = 0xCBA98;

struct ThrownEvent {
    uint32_t EventId;
    uint64_t Field2;
    uint32_t Queue;
};

// The events the stand-in bus was handed since the test began.
std::vector<ThrownEvent> ThrownEvents();

class TableSource : public UidDispositionSource {
public:
    void Set(uint32_t eventId, uint16_t fieldId, uint16_t flags);
    STATUS GetFieldDisposition(uint16_t fieldId, uint32_t eventId, uint16_t *flags) override;
    uint64_t Calls();

private:
    std::mutex m_Lock;
    std::map<std::pair<uint32_t, uint16_t>, uint16_t> m_Flags;
    uint64_t m_Calls = 0;
};

// Each test starts with an empty settings store, the stand-in bus and the fixed counter; the
// model instances a test attached are detached after it.
class UidTest : public TraceLogTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Attaches and commits the test's source; the service is then reachable.
    void StartService();
    // Detaches every source and reopens the settings store, as after a restart.
    void Restart();
    UidState *Service();

    uint64_t StoredWatermark(const char16_t *key);
    void StoreValue(const char16_t *key, const void *data, uint32_t length);

    TableSource m_Source;

private:
    void ReleaseService();

    UidState *m_Service = nullptr;
    std::vector<UidDispositionSource *> m_Attached;

protected:
    void Attach(UidDispositionSource *source);
    void Detach(UidDispositionSource *source);
};

inline uint64_t CounterOf(uint64_t uid)
{
    return uid >> 20;
}

} // namespace UidTesting
