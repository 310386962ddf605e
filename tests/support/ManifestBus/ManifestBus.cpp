/*
 * Answers event-type and field questions by passing them on to the manifest lookups of a
 * configuration compiled from JSON. The throw methods all end in Keep, which either refuses the
 * event or stores it in m_Thrown, depending on m_KeepThrows. Stored events are released by
 * ReleaseThrown, at the latest from the destructor.
 */
#include "ManifestBus.h"

#include "EventManifest.h"
#include "IEvent.h"

// The numeric ids must stay in step with TestFieldId and TestEventId in the header. Flags 1 in an
// event's field list marks the field optional, and the gaps between ids leave numbers that no
// field has. Field 34 closes the table without being used by an event, so F_UNKNOWN (90) lies
// beyond it.
Json EventRecordTestSource()
{
    return Json::parse(R"json({
  "header": {"baseId": "0x03EF0001", "buildId": 1, "platformId": 8},
  "classes": {"Actor": "0x040003EE", "Filter": "0x020003E9"},
  "modules": [{"name": "tavrin-sensor", "kind": 1, "classes": ["Actor", "Filter"]}],
  "receivers": [{"name": "first", "class": "Actor"}],
  "filters": [{"name": "pass", "class": "Filter"}],
  "fields": [
    {"id": 1, "name": "TimeStamp", "type": "0x0001"},
    {"id": 2, "name": "Upid", "type": "0x0002", "idClass": 2},
    {"id": 3, "name": "Utid", "type": "0x0002", "idClass": 3},
    {"id": 10, "name": "U32", "type": "0x0003"},
    {"id": 11, "name": "U16", "type": "0x000B"},
    {"id": 12, "name": "U8", "type": "0x000C"},
    {"id": 15, "name": "Text", "type": "0xA006"},
    {"id": 20, "name": "Bytes", "type": "0xD01F"},
    {"id": 21, "name": "Bytes16", "type": "0x8029", "wire": 2},
    {"id": 30, "name": "Tags", "type": "0x8817"},
    {"id": 31, "name": "OtherSet", "type": "0x0801", "wire": 2},
    {"id": 32, "name": "Sizeless", "type": "0x0006", "wire": 0},
    {"id": 33, "name": "Untyped"},
    {"id": 34, "name": "Last", "type": "0x0003"}
  ],
  "events": [
    {"id": "0x30000001", "name": "EveryKind",
     "fields": [{"id": 1}, {"id": 10}, {"id": 11}, {"id": 12}, {"id": 15}, {"id": 20}, {"id": 21, "flags": 1},
                {"id": 30, "flags": 1}]},
    {"id": "0x30000002", "name": "Hook", "fields": [{"id": 1}, {"id": 2}, {"id": 3}, {"id": 10, "flags": 1}]},
    {"id": "0x30000003", "name": "Three", "fields": [{"id": 10}, {"id": 11}, {"id": 12}]},
    {"id": "0x30000004", "name": "Empty"},
    {"id": "0x30000005", "name": "Optional", "fields": [{"id": 10, "flags": 1}]},
    {"id": "0x30000006", "name": "Odd",
     "fields": [{"id": 31, "flags": 1}, {"id": 32, "flags": 1}, {"id": 33, "flags": 1}]}
  ],
  "routes": {"EveryKind": [{"filter": "pass", "pass": [{"sync": "first"}]}]}
})json");
}

ManifestBus::ManifestBus(const Json &source) : m_Copy(std::make_unique<FixedUpCopy>(CompileSample(source))) {}

ManifestBus::~ManifestBus()
{
    ReleaseThrown();
}

void ManifestBus::ReleaseThrown()
{
    for (IEvent *event : m_Thrown) {
        event->Release();
    }
    // Emptying the list keeps a later call, such as the destructor's, from releasing the same
    // events twice.
    m_Thrown.clear();
}

// Takes over the caller's reference on success, hence no extra reference is added. On refusal the
// event is left untouched and still belongs to the thrower.
STATUS ManifestBus::Keep(IEvent *event)
{
    if (!m_KeepThrows) {
        return STATUS_NOT_IMPLEMENTED;
    }
    m_Thrown.push_back(event);
    return STATUS_SUCCESS;
}

STATUS ManifestBus::QVThrow(IEvent *event)
{
    return Keep(event);
}

STATUS ManifestBus::ThrowImmediate(IEvent *event)
{
    return Keep(event);
}

// The queue index is ignored: an asynchronous throw is kept or refused at once, like the other
// two.
STATUS ManifestBus::QVAsyncEventThrow(IEvent *event, uint32_t)
{
    return Keep(event);
}

uint8_t ManifestBus::IsThrowInProgress()
{
    return 0;
}

// Gives the same answer for each id, even for EveryKind, which the test source does route.
STATUS ManifestBus::IsEventNeeded(uint32_t)
{
    return STATUS_QV_EVENT_NOT_ROUTED;
}

STATUS ManifestBus::GetEventTypeData(uint32_t eventId, uint16_t *fieldCount, const EventFieldEntry **fields)
{
    // The leading :: reaches the free function of the same name, which this member would otherwise
    // hide. The lookups below do the same.
    return ::GetEventTypeData(Manifest(), eventId, fieldCount, fields);
}

const FIELD_DATA *ManifestBus::GetFieldData(uint32_t fieldId)
{
    return ::GetFieldData(Manifest(), fieldId);
}

STATUS ManifestBus::GetEventTypeAttributes(uint32_t eventId, uint8_t *attributeA, uint8_t *attributeB)
{
    return ::GetEventTypeAttributes(Manifest(), eventId, attributeA, attributeB);
}

uint32_t ManifestBus::GetBaseFieldTypeSize(uint16_t fieldType)
{
    return ::GetBaseFieldTypeSize(fieldType);
}

STATUS ManifestBus::GetFieldSizeByFieldId(uint32_t fieldId, uint32_t *size)
{
    return ::GetFieldSizeByFieldId(Manifest(), fieldId, size);
}

STATUS ManifestBus::GetFieldTypeByFieldId(uint32_t fieldId, uint16_t *fieldType)
{
    return ::GetFieldTypeByFieldId(Manifest(), fieldId, fieldType);
}

uint8_t ManifestBus::IsOptionalField(IEvent *event, uint32_t fieldId)
{
    // An event type missing from the manifest has no optional fields, so the answer is 0.
    const EventTypeEntry *type = FindEventType(Manifest(), event->GetEventId());
    // Ids above 0xFFFF are turned away before the cast, which would cut 0x1000A down to 10 and
    // wrongly match F_U32.
    const EventFieldEntry *field =
        type != nullptr && fieldId <= 0xFFFF ? FindEventField(*type, uint16_t(fieldId)) : nullptr;
    return field != nullptr && (field->Flags & EVENT_FIELD_OPTIONAL) != 0 ? 1 : 0;
}

STATUS ManifestBus::ReservedOperation1()
{
    return STATUS_NOT_IMPLEMENTED;
}

STATUS ManifestBus::ReservedOperation2()
{
    return STATUS_NOT_IMPLEMENTED;
}
