// What the protobuf tests share: a bus whose manifest has a field of every kind the encoding
// knows, events built on it, both directions of the encoding as byte vectors, and protoc's raw
// decoder as the independent reader of what the encoder writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "EventManifest.h"
#include "EventStandIns.h"
#include "ITagSet.h"
#include "ProtobufEventDeserializer.h"
#include "ProtobufEventSerializer.h"
#include "ProtobufWire.h"
#include "ReleaseColumn.h"
#include "TraceLogCapture.h"

using Bytes = std::vector<uint8_t>;

// Field ids of the test manifest; each travels under its own id as protobuf number unless an
// event type says otherwise.
enum TestField : uint16_t {
    F_TIME = 1,       // type 1, 8 bytes, fixed 64-bit
    F_UPID = 2,       // type 2, 8 bytes, varint
    F_COUNT32 = 3,    // type 3, 4 bytes, fixed 32-bit
    F_BYTE = 12,      // type 12, 1 byte, varint
    F_NAME = 15,      // string
    F_WORD = 49,      // type 11, 2 bytes, varint
    F_TREE = 72,      // tree id, 8 bytes, fixed 64-bit
    F_PATTERN = 74,   // pattern id, 8 bytes, varint
    F_BLOB = 222,     // byte buffer
    F_LARGE = 300,    // large UTF-16 string
    F_GUID = 301,     // 16-byte buffer type
    F_TAGS = 337,     // tag collection
    F_OTHER_SET = 338 // a collection that is not a tag collection
};

// A field of every kind, in this order.
inline constexpr uint16_t EVERY_KIND[] = {F_TIME, F_UPID, F_COUNT32, F_BYTE, F_NAME,
                                          F_WORD, F_BLOB, F_LARGE,   F_GUID, F_TAGS};

class ProtobufTest : public ::testing::Test {
protected:
    ProtobufTest();
    ~ProtobufTest() override;

    // An event type listing EVERY_KIND, each optional and numbered by its id.
    void AddEveryKindType(uint32_t eventId);

    // The event of the type with the fields set (test failure when the record refuses one).
    IEvent *Event(uint32_t eventId, std::vector<FieldPair> fields);
    // EventSerialize after a size query; the status of whichever failed first.
    STATUS Serialize(IEvent *event, Bytes *out, bool includeFlagged = false, uint32_t treeSource = 0);
    IEvent *Deserialize(uint32_t eventId, const Bytes &bytes, STATUS *status);
    // A tag collection holding the tags, released with the test.
    ITagCollection *Tags(std::vector<uint64_t> tags);

    TraceLogCapture m_Trace{TRACE_WARNING};
    StandInClasses m_Classes;
    StandInBus *m_Bus = nullptr;
    StandInUidState *m_Uids = nullptr;

private:
    std::vector<IObject *> m_Objects;
    int32_t m_LiveAtStart;
};

// protoc --decode_raw over the bytes: its text, or "(protoc failed)".
std::string DecodeRaw(const Bytes &bytes);

Bytes Hex(const std::string &text);
std::string HexText(const Bytes &bytes);

UNICODE_STRING Text(std::u16string &units);

// The collection's tags in enumeration order.
std::vector<uint64_t> Members(ITagCollection *collection);
