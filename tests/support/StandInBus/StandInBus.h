// The stand-in event bus of every test and benchmark that needs a bus but not its routing. It
// follows the real bus's contract where a caller can tell:
// - every throw (QVThrow, ThrowImmediate, QVAsyncEventThrow) takes over the caller's reference,
//   whatever the outcome: a refused or dropped event is released here, a kept one is held with
//   the very reference the caller handed over until ReleaseThrown or the bus's end;
// - the event-type and field questions are answered by the manifest look-ups the real bus uses,
//   over a manifest compiled from a configuration source (as the agent compiles its own) or one
//   assembled from field and type tables;
// - IsEventNeeded answers routed for every id not listed in NotRouted;
// - the configuration is handed out as the real bus hands out the blob it was built from (the
//   compiled form's blob; none in the table form, as a bus not yet built).
// What a throw does is the test's choice (refuse by default, keep, or drop as a bus with
// receivers that keep nothing would); a test can also act inside each throw, as a receiver would.
// It lives on the test's stack (never released to 0) or on the heap (released by its holder).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "ConfigSample.h"
#include "IEvent.h"
#include "IEventBus.h"

inline EventFieldEntry FieldEntry(uint16_t fieldId, uint16_t number, uint16_t flags = 0)
{
    EventFieldEntry entry;
    entry.FieldId = fieldId;
    entry.ProtobufNumber = number;
    entry.Flags = flags;
    return entry;
}

class StandInBus : public Implements<IEventBus, IEventBusConfiguration> {
public:
    // Which throw call took an event.
    enum class ThrowForm : uint8_t { Throw, Immediate, Async };
    // What a throw does with the event it took over: Refuse releases it and answers 0xC0000002,
    // Keep holds it and answers success, Drop releases it and answers success.
    enum class ThrowOutcome : uint8_t { Refuse, Keep, Drop };

    struct Thrown {
        IEvent *Event; // the reference the thrower handed over, held by the bus
        uint32_t EventId;
        ThrowForm Form;
        uint32_t Queue; // QVAsyncEventThrow's queue index (0 for the other forms)
        long Thread;    // the thrower's thread id
    };

    // An empty manifest, filled by AddField and AddEventType.
    StandInBus();
    // The manifest of a configuration compiled from the source (throws ConfigError on a faulty one).
    explicit StandInBus(const Json &source);
    ~StandInBus() override;

    // Table form only: one field's FIELD_DATA, one event type's field list (each replaces an
    // earlier one of the same id). Pointers handed out before stay valid only until the next call.
    void AddField(uint32_t fieldId, uint16_t fieldType, uint16_t wireType,
                  uint16_t idClass = ID_CLASS_ORDINARY);
    void AddEventType(uint32_t eventId, std::vector<EventFieldEntry> fields);
    const EventInfoManifest &Manifest() const { return *m_Manifest; }

    void SetOutcome(ThrowOutcome outcome) { m_Outcome = outcome; }
    void KeepThrows() { SetOutcome(ThrowOutcome::Keep); }
    // The next count asynchronous throws fail as the real bus's do when its queue is full: the
    // event is released and 0xC000009A returned, whatever the outcome set.
    void RefuseAsyncThrows(uint32_t count) { m_AsyncRefusals = count; }
    // Event ids IsEventNeeded answers as not routed.
    std::set<uint32_t> NotRouted;
    // Called inside each throw with the event, as a receiver would be: a kept event is already in
    // the list, any other is released after the call. Not under the bus's lock: it may throw again.
    std::function<void(IEvent *event)> DuringThrow;

    // The kept throws, in order (the bus keeps the references).
    std::vector<Thrown> ThrownSoFar();
    std::vector<uint32_t> ThrownIds();
    std::vector<IEvent *> ThrownWithId(uint32_t eventId);
    // Whether count throws were kept (of that event id) within the timeout.
    bool WaitForThrows(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool WaitForThrow(uint32_t eventId, size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Drops the kept events' references.
    void ReleaseThrown();
    // Every throw so far, whatever its outcome.
    uint64_t ThrowCount() const { return m_ThrowCount.load(); }

    STATUS QVThrow(IEvent *event) override { return Take(event, ThrowForm::Throw, 0); }
    STATUS ThrowImmediate(IEvent *event) override { return Take(event, ThrowForm::Immediate, 0); }
    STATUS QVAsyncEventThrow(IEvent *event, uint32_t queueIndex) override;
    uint8_t IsThrowInProgress() override { return 0; }
    STATUS IsEventNeeded(uint32_t eventId) override;
    STATUS GetEventTypeData(uint32_t eventId, uint16_t *fieldCount, const EventFieldEntry **fields) override;
    const FIELD_DATA *GetFieldData(uint32_t fieldId) override;
    STATUS GetEventTypeAttributes(uint32_t eventId, uint8_t *attributeA, uint8_t *attributeB) override;
    uint32_t GetBaseFieldTypeSize(uint16_t fieldType) override;
    STATUS GetFieldSizeByFieldId(uint32_t fieldId, uint32_t *size) override;
    STATUS GetFieldTypeByFieldId(uint32_t fieldId, uint16_t *fieldType) override;
    uint8_t IsOptionalField(IEvent *event, uint32_t fieldId) override;
    STATUS ReservedOperation1() override { return STATUS_NOT_IMPLEMENTED; }
    STATUS ReservedOperation2() override { return STATUS_NOT_IMPLEMENTED; }
    STATUS GetConfigurationBlob(const void **blob, uint32_t *size) override;

private:
    STATUS Take(IEvent *event, ThrowForm form, uint32_t queue);
    void RebuildTables();

    // Compiled form.
    std::unique_ptr<FixedUpCopy> m_Compiled;
    // Table form.
    std::vector<FIELD_DATA> m_FieldTable;
    std::map<uint32_t, std::vector<EventFieldEntry>> m_TypeFields;
    std::vector<EventTypeEntry> m_Types;
    EventInfoManifest m_Tables = {};
    const EventInfoManifest *m_Manifest = &m_Tables;

    std::atomic<ThrowOutcome> m_Outcome{ThrowOutcome::Refuse};
    std::atomic<uint64_t> m_ThrowCount{0};
    std::atomic<uint32_t> m_AsyncRefusals{0};
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<Thrown> m_Thrown;
};
