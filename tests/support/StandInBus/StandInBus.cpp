/*
 * Takes over events that code under test throws and answers questions about event types and fields
 * from a manifest. The three throw calls meet in Take, which counts the throw, records it if
 * asked, runs the test's hook and settles the reference; the asynchronous call checks and marshals
 * the event first. The record list is shared between threads under m_Lock, and m_Changed wakes
 * those waiting for it to grow. m_Manifest points either into a compiled configuration or at
 * tables rebuilt after each addition. The tables, NotRouted and DuringThrow have no lock, so a
 * test sets them before other threads use the bus.
 */
#include "StandInBus.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "EventManifest.h"

StandInBus::StandInBus() : ObjectBase(nullptr) {}

StandInBus::StandInBus(const Json &source)
    : ObjectBase(nullptr), m_Compiled(std::make_unique<FixedUpCopy>(CompileSample(source)))
{
    // Points into memory m_Compiled owns, so both last as long as the bus. AddField and
    // AddEventType change m_Tables alone and have no effect on the answers in this form.
    m_Manifest = &m_Compiled->Root().Manifest;
}

StandInBus::~StandInBus()
{
    ReleaseThrown();
}

void StandInBus::AddField(uint32_t fieldId, uint16_t fieldType, uint16_t wireType, uint16_t idClass)
{
    // The id is the index, so gaps are filled with zero entries: adding id 10 first gives 11
    // entries, 0 to 9 zero.
    if (fieldId >= m_FieldTable.size()) {
        m_FieldTable.resize(fieldId + 1, FIELD_DATA{0, 0, 0});
    }
    m_FieldTable[fieldId] = FIELD_DATA{fieldType, wireType, idClass};
    // The resize may have moved the entries, so the manifest needs their new address.
    RebuildTables();
}

void StandInBus::AddEventType(uint32_t eventId, std::vector<EventFieldEntry> fields)
{
    m_TypeFields[eventId] = std::move(fields);
    RebuildTables();
}

// The table form laid out as the blob lays out its manifest: FIELD_DATA indexed by field id, the
// types ascending by id.
void StandInBus::RebuildTables()
{
    m_Types.clear();
    for (auto &[eventId, fields] : m_TypeFields) {
        EventTypeEntry type = {};
        type.EventId = eventId;
        type.FieldCount = uint16_t(fields.size());
        // The address is that of the list inside the map; adding other types does not move it,
        // replacing this one does.
        type.Fields.Set(fields.data());
        m_Types.push_back(type);
    }
    // Counted in 16-bit words, three to an entry: 11 entries give 33. The count fits for field ids
    // up to 21844.
    m_Tables.FieldDataWords = uint16_t(m_FieldTable.size() * 3);
    m_Tables.FieldData.Set(m_FieldTable.data());
    m_Tables.EventTypeCount = uint16_t(m_Types.size());
    // Taken after the loop, because push_back may move the entries while the list grows.
    m_Tables.EventTypes.Set(m_Types.data());
}

STATUS StandInBus::Take(IEvent *event, ThrowForm form, uint32_t queue)
{
    m_ThrowCount++;
    // Read once, so that a change of outcome during the hook cannot lead to an event being both
    // kept and released.
    const ThrowOutcome outcome = m_Outcome.load();
    if (outcome == ThrowOutcome::Keep) {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            // The id is stored beside the pointer, so later searches by id need not call the
            // event.
            m_Thrown.push_back({event, event->GetEventId(), form, queue, long(syscall(SYS_gettid))});
        }
        m_Changed.notify_all();
    }
    if (DuringThrow) {
        DuringThrow(event);
    }
    if (outcome == ThrowOutcome::Keep) {
        return STATUS_SUCCESS;
    }
    event->Release();
    return outcome == ThrowOutcome::Refuse ? STATUS_NOT_IMPLEMENTED : STATUS_SUCCESS;
}

// As the bus: a queue index beyond its two queues, event id 0, a failed marshal or a full queue
// refuse the event, which is released all the same.
STATUS StandInBus::QVAsyncEventThrow(IEvent *event, uint32_t queueIndex)
{
    // The first failing check decides: queue 2 with event id 0 answers for the queue, and Marshal
    // runs only when both checks pass.
    STATUS status = queueIndex >= 2            ? STATUS_INVALID_PARAMETER_2
                    : event->GetEventId() == 0 ? STATUS_QV_INVALID_EVENT_ID
                                               : event->Marshal();
    uint32_t refusals = m_AsyncRefusals.load();
    // A failed exchange reloads refusals, so two threads competing for the last refusal end with
    // one refused and the other seeing 0 and going on. Events already failed above use up no
    // refusal.
    while (QV_SUCCESS(status) && refusals != 0) {
        if (m_AsyncRefusals.compare_exchange_weak(refusals, refusals - 1)) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (QV_FAILED(status)) {
        event->Release();
        return status;
    }
    return Take(event, ThrowForm::Async, queueIndex);
}

std::vector<StandInBus::Thrown> StandInBus::ThrownSoFar()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Thrown;
}

std::vector<uint32_t> StandInBus::ThrownIds()
{
    std::vector<uint32_t> ids;
    for (const Thrown &thrown : ThrownSoFar()) {
        ids.push_back(thrown.EventId);
    }
    return ids;
}

// The pointers are borrowed: no reference is added, so they hold only until ReleaseThrown.
std::vector<IEvent *> StandInBus::ThrownWithId(uint32_t eventId)
{
    std::vector<IEvent *> found;
    for (const Thrown &thrown : ThrownSoFar()) {
        if (thrown.EventId == eventId) {
            found.push_back(thrown.Event);
        }
    }
    return found;
}

bool StandInBus::WaitForThrows(size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_Lock);
    // Returns at once if the count is already reached, and after the timeout gives the condition's
    // final value. ReleaseThrown empties the list, so counting starts again from 0.
    return m_Changed.wait_for(lock, timeout, [&] { return m_Thrown.size() >= count; });
}

bool StandInBus::WaitForThrow(uint32_t eventId, size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_Lock);
    return m_Changed.wait_for(lock, timeout, [&] {
        return size_t(std::count_if(m_Thrown.begin(), m_Thrown.end(), [&](const Thrown &thrown) {
                   return thrown.EventId == eventId;
               })) >= count;
    });
}

void StandInBus::ReleaseThrown()
{
    std::vector<Thrown> thrown;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        // Swapping the list out lets the releases run without the lock, and a second call finds
        // nothing to release twice.
        thrown.swap(m_Thrown);
    }
    for (const Thrown &item : thrown) {
        item.Event->Release();
    }
}

STATUS StandInBus::IsEventNeeded(uint32_t eventId)
{
    return NotRouted.count(eventId) != 0 ? STATUS_QV_EVENT_NOT_ROUTED : STATUS_QV_EVENT_ROUTED;
}

STATUS StandInBus::GetEventTypeData(uint32_t eventId, uint16_t *fieldCount, const EventFieldEntry **fields)
{
    // Without the leading :: the name would find this member, which takes no manifest.
    return ::GetEventTypeData(*m_Manifest, eventId, fieldCount, fields);
}

const FIELD_DATA *StandInBus::GetFieldData(uint32_t fieldId)
{
    return ::GetFieldData(*m_Manifest, fieldId);
}

STATUS StandInBus::GetEventTypeAttributes(uint32_t eventId, uint8_t *attributeA, uint8_t *attributeB)
{
    return ::GetEventTypeAttributes(*m_Manifest, eventId, attributeA, attributeB);
}

uint32_t StandInBus::GetBaseFieldTypeSize(uint16_t fieldType)
{
    return ::GetBaseFieldTypeSize(fieldType);
}

STATUS StandInBus::GetFieldSizeByFieldId(uint32_t fieldId, uint32_t *size)
{
    return ::GetFieldSizeByFieldId(*m_Manifest, fieldId, size);
}

STATUS StandInBus::GetFieldTypeByFieldId(uint32_t fieldId, uint16_t *fieldType)
{
    return ::GetFieldTypeByFieldId(*m_Manifest, fieldId, fieldType);
}

uint8_t StandInBus::IsOptionalField(IEvent *event, uint32_t fieldId)
{
    const EventTypeEntry *type = FindEventType(*m_Manifest, event->GetEventId());
    // The range check comes before the cast: 0x1000A would otherwise be cut to 10 and match field
    // 10.
    const EventFieldEntry *field =
        type != nullptr && fieldId <= 0xFFFF ? FindEventField(*type, uint16_t(fieldId)) : nullptr;
    return field != nullptr && (field->Flags & EVENT_FIELD_OPTIONAL) != 0 ? 1 : 0;
}

STATUS StandInBus::GetConfigurationBlob(const void **blob, uint32_t *size)
{
    *blob = m_Compiled != nullptr ? m_Compiled->Blob() : nullptr;
    *size = *blob != nullptr ? uint32_t(GetConfigHeader(*blob)->TotalSize) : 0;
    // Both outputs are written on failure too, as null and 0.
    return *blob != nullptr ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}
