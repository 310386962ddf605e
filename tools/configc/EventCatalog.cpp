/*
 * Reads the field and event definitions, checks them against each other and writes them as two
 * tables of the blob. The constructor takes the fields first, because an event is accepted only if
 * its fields are defined, then the common tail and the events. EventId resolves references against
 * the finished catalog. Write lays the fields out as an array indexed by field id, and each event
 * as an entry that points to its own field list. Input that breaks a rule throws ConfigError.
 */
#include "EventCatalog.h"

#include <algorithm>
#include <set>

namespace {
// Serves as the largest value "flags" may take, so both flags can be set together.
constexpr uint16_t FLAG_MASK = EVENT_FIELD_OPTIONAL | EVENT_FIELD_ON_REQUEST;

// Pads to eight digits, so 1234 prints as 0x000004D2; with the terminator that takes 11 of the 16
// characters.
std::string Hex(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", value);
    return text;
}

EventFieldEntry ReadEventField(const Json &entry, const std::string &what)
{
    AllowOnly(entry, {"id", "number", "flags"}, what);
    auto id = uint16_t(ReadNumber(Member(entry, "id", what), 0xFFFF, what + ".id"));
    // The protobuf number defaults to the field id: {"id": 6} is written under number 6.
    auto number = uint16_t(ReadMember(entry, "number", 0xFFFF, id, what));
    auto flags = uint16_t(ReadMember(entry, "flags", FLAG_MASK, 0, what));
    return EventFieldEntry{id, number, flags};
}
} // namespace

std::optional<uint16_t> WireTypeOf(uint16_t fieldType)
{
    // Tested before the collection flag, so a type with both a string or buffer flag and the
    // collection flag is length-delimited.
    if ((fieldType & (FIELD_TYPE_STRING | FIELD_TYPE_BUFFER)) != 0 || fieldType == FIELD_TYPE_BUFFER_16) {
        return WIRE_LENGTH_DELIMITED;
    }
    if ((fieldType & FIELD_TYPE_COLLECTION) != 0) {
        return WIRE_FIXED64; // one fixed 64-bit field per tag
    }
    switch (fieldType) {
    case 1:
    case 30:
        return WIRE_FIXED64;
    case 3:
    case 7:
        return WIRE_FIXED32;
    case 2:
    case 4:
    case 5:
    case 8:
    case 11:
    case 12:
    case 13:
    case 14:
    case 16:
    case 18:
    case 21:
    case 22:
    case 25:
    case 28:
    case 29:
    case 39:
    case 40:
    case 44:
    case 46:
    case 48:
        return WIRE_VARINT;
    // No value rather than a guess: the caller then demands an explicit "wire".
    default:
        return std::nullopt;
    }
}

EventCatalog::EventCatalog(const Json &source)
{
    ReadFields(source.contains("fields") ? source["fields"] : Json::array());
    std::vector<EventFieldEntry> tail;
    // The tail is read before the events because ReadEvents appends it to them.
    if (source.contains("commonTail")) {
        for (const Json &entry : source["commonTail"]) {
            tail.push_back(ReadEventField(entry, "commonTail"));
        }
    }
    ReadEvents(source.contains("events") ? source["events"] : Json::array(), tail);
}

void EventCatalog::ReadFields(const Json &fields)
{
    for (const Json &field : fields) {
        std::string what = "field " + field.value("name", field.contains("id") ? field["id"].dump() : "?");
        AllowOnly(field, {"id", "name", "type", "idClass", "wire"}, what);
        auto id = uint16_t(ReadNumber(Member(field, "id", what), 0xFFFF, what + ".id"));
        // A field whose type is not known yet keeps type 0: its values cannot be set or encoded.
        auto type = uint16_t(ReadMember(field, "type", 0xFFFF, 0, what));
        // Field 0 defaults to class 0 and all other fields to 1.
        auto idClass = uint16_t(ReadMember(field, "idClass", ID_CLASS_PATTERN_ID, id == 0 ? 0 : 1, what));
        std::optional<uint16_t> wire = WireTypeOf(type);
        // A given "wire" wins over the type's own. The limit 5 still lets 3 and 4 through, which
        // the check below refuses along with a type that has no known wire type.
        if (field.contains("wire")) {
            wire = uint16_t(ReadNumber(field["wire"], 5, what));
        } else if (type == 0) {
            wire = WIRE_VARINT;
        }
        if (!wire || (*wire != WIRE_VARINT && *wire != WIRE_FIXED64 && *wire != WIRE_LENGTH_DELIMITED &&
                      *wire != WIRE_FIXED32)) {
            throw ConfigError(what + ": FieldType " + Hex(type) +
                              " has no protobuf wire type; give \"wire\"");
        }
        if (!m_Fields.emplace(id, FIELD_DATA{type, *wire, idClass}).second) {
            throw ConfigError(what + ": field id " + std::to_string(id) + " is defined twice");
        }
    }
}

void EventCatalog::ReadEvents(const Json &events, const std::vector<EventFieldEntry> &tail)
{
    for (const Json &event : events) {
        std::string what = "event " + event.value("name", event.contains("id") ? event["id"].dump() : "?");
        AllowOnly(event, {"id", "name", "attributes", "fields"}, what);
        EventDefinition definition;
        definition.Id = uint32_t(ReadNumber(Member(event, "id", what), UINT32_MAX, what + ".id"));
        definition.Name = event.value("name", "");
        if (definition.Id == 0) {
            throw ConfigError(what + ": event id 0 is invalid");
        }
        if (event.contains("attributes")) {
            const Json &attributes = event["attributes"];
            if (!attributes.is_array() || attributes.size() != 2) {
                throw ConfigError(what + ": attributes must be [A, B]");
            }
            definition.AttributeA = uint8_t(ReadNumber(attributes[0], 0xFF, what + ".attributes"));
            definition.AttributeB = uint8_t(ReadNumber(attributes[1], 0xFF, what + ".attributes"));
        }
        // Naming a single tail field turns the automatic tail off for the whole event. With tail
        // fields 1 and 2, an event listing 7 gets 7, 1, 2, while one listing 7, 2 stays as written
        // and lacks 1.
        bool listsTail = false;
        for (const Json &entry : event.contains("fields") ? event["fields"] : Json::array()) {
            EventFieldEntry field = ReadEventField(entry, what);
            listsTail =
                listsTail || std::any_of(tail.begin(), tail.end(), [&](const EventFieldEntry &common) {
                    return common.FieldId == field.FieldId;
                });
            definition.Fields.push_back(field);
        }
        if (!listsTail) {
            definition.Fields.insert(definition.Fields.end(), tail.begin(), tail.end());
        }
        // The check runs after the tail is added, so a clash between an event's own protobuf
        // numbers and those of the tail is caught too.
        std::set<uint16_t> ids, numbers;
        for (const EventFieldEntry &field : definition.Fields) {
            if (!m_Fields.contains(field.FieldId) || field.FieldId == 0) {
                throw ConfigError(what + ": field " + std::to_string(field.FieldId) + " is not defined");
            }
            if (field.ProtobufNumber == 0 || !numbers.insert(field.ProtobufNumber).second ||
                !ids.insert(field.FieldId).second) {
                throw ConfigError(what + ": field " + std::to_string(field.FieldId) +
                                  " is listed twice or has a bad or repeated protobuf number");
            }
        }
        if (!m_Events.emplace(definition.Id, definition).second) {
            throw ConfigError(what + ": event id " + Hex(definition.Id) + " is defined twice");
        }
        // Several events may share a name; that becomes an error only when EventId is asked for
        // it.
        if (!definition.Name.empty()) {
            m_EventNames.emplace(definition.Name, definition.Id);
        }
    }
}

uint32_t EventCatalog::EventId(const Json &reference, const std::string &what) const
{
    // A leading digit decides that the reference is an id, whether it is a JSON number or a string
    // such as "0x10". Anything else is looked up as a name, so a name that starts with a digit
    // cannot be used here.
    std::string text = reference.is_string() ? reference.get<std::string>() : reference.dump();
    if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
        auto id = uint32_t(ReadNumber(reference, UINT32_MAX, what));
        if (!m_Events.contains(id)) {
            throw ConfigError(what + ": event " + Hex(id) + " has no event type");
        }
        return id;
    }
    auto [first, last] = m_EventNames.equal_range(text);
    // Both no match and more than one are refused, since an ambiguous name would pick an arbitrary
    // event.
    if (first == last || std::next(first) != last) {
        throw ConfigError(what + ": no single event named " + text);
    }
    return first->second;
}

void EventCatalog::Write(BlobWriter &out, PlacedList *fieldData, PlacedList *eventTypes) const
{
    // One entry per id from 0 to the highest defined, gaps included, so that an id can serve as
    // the index. An empty catalog still writes one entry.
    uint32_t entries = m_Fields.empty() ? 1 : uint32_t(m_Fields.rbegin()->first) + 1;
    // Three times the entry count has to fit 16 bits: 21845 entries give exactly 65535, so 21844
    // is the highest field id.
    if (entries * 3 > 0xFFFF) {
        throw ConfigError("field ids beyond " + std::to_string(0xFFFF / 3 - 1) + " do not fit the manifest");
    }
    // Field 0 and the ids that no field takes stay all zero: no type, so nothing can use them.
    fieldData->Count = entries;
    fieldData->Offset = out.Reserve(entries * sizeof(FIELD_DATA));
    for (const auto &[id, data] : m_Fields) {
        out.Put(fieldData->Offset + id * uint32_t(sizeof(FIELD_DATA)), data);
    }
    if (m_Events.size() > 0xFFFF) {
        throw ConfigError("more than 65535 event types");
    }
    eventTypes->Count = uint32_t(m_Events.size());
    // The whole event table is reserved at once so that its entries stay contiguous; the field
    // lists appended in the loop land outside it.
    eventTypes->Offset = m_Events.empty() ? 0 : out.Reserve(m_Events.size() * sizeof(EventTypeEntry));
    uint32_t at = eventTypes->Offset;
    for (const auto &[id, event] : m_Events) {
        EventTypeEntry entry{};
        entry.EventId = id;
        entry.AttributeA = event.AttributeA;
        entry.AttributeB = event.AttributeB;
        entry.FieldCount = uint16_t(event.Fields.size());
        out.Put(at, entry);
        uint32_t fields = event.Fields.empty() ? 0
                                               : out.Append(event.Fields.data(),
                                                            event.Fields.size() * sizeof(EventFieldEntry));
        // The pointer is set after the entry is put, since putting the entry later would overwrite
        // it with zero.
        out.Point(at + uint32_t(offsetof(EventTypeEntry, Fields)), fields);
        at += sizeof(EventTypeEntry);
    }
}
