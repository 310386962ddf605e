// The event types and fields of a configuration source ("fields", "events", "commonTail") and
// their manifest in the blob: the FIELD_DATA table indexed by field id and the event type
// entries in ascending id order. A field given without a type is known by id (and id class) only:
// its FIELD_DATA has type 0, so no value of it can be set until its type is given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "BlobWriter.h"
#include "ConfigBlob.h"
#include "ConfigSource.h"
#include "EventManifest.h"

struct EventDefinition {
    uint32_t Id = 0;
    std::string Name;
    uint8_t AttributeA = 2;
    uint8_t AttributeB = 0;
    std::vector<EventFieldEntry> Fields;
};

// A list placed in the blob: element count and offset (0 for an empty list).
struct PlacedList {
    uint32_t Count = 0;
    uint32_t Offset = 0;
};

// The protobuf wire type that a FieldType is encoded with, when it has one.
std::optional<uint16_t> WireTypeOf(uint16_t fieldType);

class EventCatalog {
public:
    explicit EventCatalog(const Json &source);

    const std::map<uint32_t, EventDefinition> &Events() const { return m_Events; }
    // An event named by id ("0x..." or a number) or by its unique name.
    uint32_t EventId(const Json &reference, const std::string &what) const;

    // Writes the FIELD_DATA table and the event type entries; the manifest record itself is part
    // of the root, written by the caller from the two lists.
    void Write(BlobWriter &out, PlacedList *fieldData, PlacedList *eventTypes) const;

private:
    void ReadFields(const Json &fields);
    void ReadEvents(const Json &events, const std::vector<EventFieldEntry> &tail);

    std::map<uint16_t, FIELD_DATA> m_Fields;
    std::map<uint32_t, EventDefinition> m_Events;
    std::multimap<std::string, uint32_t> m_EventNames;
};
