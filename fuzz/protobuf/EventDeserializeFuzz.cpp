// A message decoded against a manifest with a field of every kind (and two numbered alike, so the
// first listed wins); what decodes is encoded again, which must succeed within the size it asked
// for.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "EventManifest.h"
#include "EventStandIns.h"
#include "ProtobufEventDeserializer.h"
#include "ProtobufEventSerializer.h"

namespace {
constexpr uint32_t EVENT_ID = 0x30001000;

StandInBus *MakeBus()
{
    static StandInClasses classes;
    auto bus = new StandInBus();
    struct Field {
        uint16_t Id;
        uint16_t Type;
        uint16_t Wire;
        uint16_t Flags;
    };
    // Only field 1 lacks the optional flag. Fields 2 and 72 share type 2 but differ in wire form,
    // so one type is met in both encodings.
    const Field fields[] = {
        {1, 1, WIRE_FIXED64, 0},
        {2, 2, WIRE_VARINT, EVENT_FIELD_OPTIONAL},
        {3, 3, WIRE_FIXED32, EVENT_FIELD_OPTIONAL},
        {12, 12, WIRE_VARINT, EVENT_FIELD_OPTIONAL},
        {15, 0xA006, WIRE_LENGTH_DELIMITED, EVENT_FIELD_OPTIONAL},
        {49, 11, WIRE_VARINT, EVENT_FIELD_OPTIONAL | EVENT_FIELD_ON_REQUEST},
        {72, 2, WIRE_FIXED64, EVENT_FIELD_OPTIONAL},
        {222, 0xC00F, WIRE_LENGTH_DELIMITED, EVENT_FIELD_OPTIONAL},
        {300, FIELD_TYPE_LARGE_STRING, WIRE_LENGTH_DELIMITED, EVENT_FIELD_OPTIONAL},
        {301, FIELD_TYPE_BUFFER_16, WIRE_LENGTH_DELIMITED, EVENT_FIELD_OPTIONAL},
        {337, FIELD_TYPE_TAG_COLLECTION, WIRE_FIXED64, EVENT_FIELD_OPTIONAL},
        {401, 0xA006, WIRE_VARINT, EVENT_FIELD_OPTIONAL},
    };
    std::vector<EventFieldEntry> entries;
    for (const Field &field : fields) {
        bus->AddField(field.Id, field.Type, field.Wire);
        // Field 401 takes number 12, already used by field 12. The entries keep the order of the
        // table, so field 12 is listed first.
        entries.push_back(FieldEntry(field.Id, field.Id == 401 ? 12 : field.Id, field.Flags));
    }
    bus->AddEventType(EVENT_ID, entries);
    return bus;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static StandInBus *bus = MakeBus();
    IEvent *event = nullptr;
    if (QV_FAILED(EventDeserialize(bus, EVENT_ID, data, size, &event))) {
        // A failed decode must leave the event pointer null, or the caller could not tell whether
        // it has something to release.
        if (event != nullptr) {
            std::abort();
        }
        return 0;
    }
    uint32_t needed = 0;
    STATUS status = EventSerialize(bus, event, nullptr, 0, 0, nullptr, true, &needed);
    if (status == STATUS_BUFFER_TOO_SMALL) {
        std::vector<uint8_t> buffer(needed);
        uint32_t written = 0;
        status = EventSerialize(bus, event, buffer.data(), needed, 0, nullptr, true, &written);
        // Writing fewer bytes than were asked for is accepted, writing more is not.
        if (QV_FAILED(status) || written > needed) {
            std::abort();
        }
    } else if (QV_FAILED(status)) {
        std::abort();
    }
    event->Release();
    return 0;
}
