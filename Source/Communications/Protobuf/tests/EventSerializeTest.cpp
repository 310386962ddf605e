// EventSerialize: byte vectors of each field kind, the absent-value rules, the tree id, the size
// query, refusals of configurations the encoding cannot carry, and protoc's raw decoder reading
// what it writes.
#include <cstring>

#include "ProtobufTestSupport.h"

namespace {
constexpr uint32_t EVENT_KINDS = 0x30001000;

// Registers a type with a field of every kind, and builds one-field messages for the byte vectors.
class Serializer : public ProtobufTest {
protected:
    Serializer() { AddEveryKindType(EVENT_KINDS); }
    // The message of an event of one type with one field set.
    Bytes One(uint32_t fieldId, const void *value, uint16_t flags = EVENT_FIELD_OPTIONAL)
    {
        // The field's identifier doubles as its protobuf number and picks the event type, so each
        // field gets a type of its own. F_WORD is 49, and its tag is 49 * 8 = 392, bytes 88 03.
        m_Bus->AddEventType(0x30002000 + fieldId, {FieldEntry(uint16_t(fieldId), uint16_t(fieldId), flags)});
        Bytes bytes;
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a
        // function that returns one.
        EXPECT_EQ(Serialize(Event(0x30002000 + fieldId, {{fieldId, value}}), &bytes), STATUS_SUCCESS);
        return bytes;
    }
};

TEST_F(Serializer, ByteVectorsOfEachKind)
{
    uint16_t word = 0xFFFF, ten = 10;
    std::u16string zero = u"Zero";
    UNICODE_STRING name = Text(zero);
    // 65535 takes three varint bytes: two groups of seven ones (FF FF) and the remaining 3.
    EXPECT_EQ(HexText(One(F_WORD, &word)), "88 03 FF FF 03");
    EXPECT_EQ(HexText(One(F_NAME, &name)), "7A 04 5A 65 72 6F");
    m_Bus->AddEventType(0x30003000, {FieldEntry(F_WORD, 49)});
    Bytes bytes;
    ASSERT_EQ(Serialize(Event(0x30003000, {{F_WORD, &ten}}), &bytes), STATUS_SUCCESS);
    EXPECT_EQ(HexText(bytes), "88 03 0A");

    // The tags come out in rising order, not in the order given here, and each has the field's tag
    // in front of it; they are not packed under one length.
    ITagCollection *tags = Tags({3, 0x0000000200000001, 7});
    EXPECT_EQ(HexText(One(F_TAGS, &tags)), "89 15 03 00 00 00 00 00 00 00 "
                                           "89 15 07 00 00 00 00 00 00 00 "
                                           "89 15 01 00 00 00 02 00 00 00");
    // An empty collection leaves no trace in the message, unlike the empty buffer below, which
    // still writes its tag and a zero length.
    ITagCollection *none = Tags({});
    EXPECT_TRUE(One(F_TAGS, &none).empty());

    uint32_t count = 7;
    EXPECT_EQ(HexText(One(F_COUNT32, &count)), "1D 07 00 00 00");
    uint8_t byte = 200;
    EXPECT_EQ(HexText(One(F_BYTE, &byte)), "60 C8 01");
    uint8_t blob[] = {0x00, 0xFF, 0x01};
    FieldBuffer buffer = {3, blob};
    EXPECT_EQ(HexText(One(F_BLOB, &buffer)), "F2 0D 03 00 FF 01");
    FieldBuffer empty = {0, nullptr};
    EXPECT_EQ(HexText(One(F_GUID, &empty)), "EA 12 00");
}

// Large strings are sized by their UTF-8 length: text from U+0800 up needs more bytes in UTF-8
// than in UTF-16.
TEST_F(Serializer, LargeStringIsConvertedAndSizedAsUtf8)
{
    // U+0800 takes three bytes in UTF-8 and two in UTF-16; U+1F600 takes four in both. The length
    // is therefore 7 where the buffer holds 6 bytes, and room sized from the UTF-16 length would
    // be one byte short.
    std::u16string text = u"\u0800\U0001F600";
    FieldBuffer large = {uint32_t(text.size() * 2), text.data()};
    EXPECT_EQ(HexText(One(F_LARGE, &large)), "E2 12 07 E0 A0 80 F0 9F 98 80");
}

TEST_F(Serializer, ProtocReadsEveryKind)
{
    uint64_t time = 5, upid = 300;
    uint32_t count = 7;
    uint8_t byte = 200;
    uint16_t word = 0xFFFF;
    std::u16string nameText = u"Zero\U0001F600", largeText = u"\u0800x";
    UNICODE_STRING name = Text(nameText);
    uint8_t blob[] = {0x00, 0xFF, 0x01};
    FieldBuffer buffer = {3, blob};
    FieldBuffer large = {uint32_t(largeText.size() * 2), largeText.data()};
    uint8_t guidBytes[16];
    // A zero first and 0xAB after it: if the bytes were handled as a C string, the value would end
    // up empty.
    std::memset(guidBytes, 0xAB, sizeof(guidBytes));
    guidBytes[0] = 0;
    FieldBuffer guid = {16, guidBytes};
    ITagCollection *tags = Tags({5, 0x0000000100000001});
    IEvent *event = Event(EVENT_KINDS, {{F_TIME, &time},
                                        {F_UPID, &upid},
                                        {F_COUNT32, &count},
                                        {F_BYTE, &byte},
                                        {F_NAME, &name},
                                        {F_WORD, &word},
                                        {F_BLOB, &buffer},
                                        {F_LARGE, &large},
                                        {F_GUID, &guid},
                                        {F_TAGS, &tags}});
    Bytes bytes;
    ASSERT_EQ(Serialize(event, &bytes), STATUS_SUCCESS);
    // The raw decoder has no schema, so the form of each line shows the wire type: 16 hex digits
    // for fixed64, 8 for fixed32, decimal for varint and quotes for length-delimited. Bytes that
    // are not printable appear in octal, so \253 is 0xAB.
    EXPECT_EQ(DecodeRaw(bytes),
              "1: 0x0000000000000005\n"
              "2: 300\n"
              "3: 0x00000007\n"
              "12: 200\n"
              "15: \"Zero\\360\\237\\230\\200\"\n"
              "49: 65535\n"
              "222: \"\\000\\377\\001\"\n"
              "300: \"\\340\\240\\200x\"\n"
              "301: \"\\000\\253\\253\\253\\253\\253\\253\\253\\253\\253\\253\\253\\253\\253\\253\\253\"\n"
              "337: 0x0000000000000005\n"
              "337: 0x0000000100000001\n");
}

TEST_F(Serializer, AbsentValues)
{
    // Only an optional string that is not set: nothing to write, and no buffer needed.
    m_Bus->AddEventType(0x30004000, {FieldEntry(F_NAME, 15, EVENT_FIELD_OPTIONAL)});
    // Starts at a value the call must overwrite, so the zero checked below really comes from it.
    uint32_t size = 99;
    EXPECT_EQ(EventSerialize(m_Bus, Event(0x30004000, {}), nullptr, 0, 0, nullptr, false, &size),
              STATUS_SUCCESS);
    EXPECT_EQ(size, 0u);

    // Mandatory strings and buffers that are not set travel as empty values.
    m_Bus->AddEventType(0x30004001, {FieldEntry(F_NAME, 15), FieldEntry(F_BLOB, 222)});
    Bytes bytes;
    ASSERT_EQ(Serialize(Event(0x30004001, {}), &bytes), STATUS_SUCCESS);
    EXPECT_EQ(HexText(bytes), "7A 00 F2 0D 00");

    // Optional scalars that are not set are left out, though the size counts room for them.
    uint64_t time = 1;
    m_Bus->AddEventType(0x30004002, {FieldEntry(F_TIME, 1), FieldEntry(F_UPID, 2, EVENT_FIELD_OPTIONAL)});
    IEvent *event = Event(0x30004002, {{F_TIME, &time}});
    ASSERT_EQ(EventSerialize(m_Bus, event, nullptr, 0, 0, nullptr, false, &size), STATUS_BUFFER_TOO_SMALL);
    // The tag and value of F_TIME take 1 + 8 bytes. F_UPID is counted as one tag byte plus the
    // longest varint, 20 in all, although it is not set. The reported size is thus an upper bound,
    // and the message that follows has only 9 bytes.
    EXPECT_EQ(size, 9u + 1u + PB_MAX_VARINT_SIZE);
    ASSERT_EQ(Serialize(event, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(HexText(bytes), "09 01 00 00 00 00 00 00 00");
}

// A number or a collection has no empty form to fall back on, unlike the mandatory strings and
// buffers above. The refusal comes while the size is worked out.
TEST_F(Serializer, MissingMandatoryValuesFail)
{
    m_Bus->AddEventType(0x30005000, {FieldEntry(F_UPID, 2)});
    m_Bus->AddEventType(0x30005001, {FieldEntry(F_TAGS, 337)});
    for (uint32_t eventId : {0x30005000u, 0x30005001u}) {
        Bytes bytes;
        EXPECT_EQ(Serialize(Event(eventId, {}), &bytes), STATUS_QV_OPERAND_LENGTHS_DIFFER) << eventId;
    }
    EXPECT_EQ(m_Trace.Count("Encountered missing non-optional field"), 2u);
    EXPECT_EQ(m_Trace.Count("Could not calculate Serialized Size: STATUS=0xE0080017"), 2u);
}

TEST_F(Serializer, FlaggedFieldsOnlyWhenAskedFor)
{
    uint64_t upid = 1;
    uint16_t word = 2;
    // A field with this flag is left out even though it has a value, unless the caller asks for
    // such fields.
    m_Bus->AddEventType(0x30006000, {FieldEntry(F_UPID, 2), FieldEntry(F_WORD, 49, EVENT_FIELD_ON_REQUEST)});
    IEvent *event = Event(0x30006000, {{F_UPID, &upid}, {F_WORD, &word}});
    Bytes bytes;
    ASSERT_EQ(Serialize(event, &bytes, false), STATUS_SUCCESS);
    EXPECT_EQ(HexText(bytes), "10 01");
    ASSERT_EQ(Serialize(event, &bytes, true), STATUS_SUCCESS);
    EXPECT_EQ(HexText(bytes), "10 01 88 03 02");
}

TEST_F(Serializer, ProtobufNumbersComeFromTheEventType)
{
    uint16_t word = 10;
    std::u16string text = u"a";
    UNICODE_STRING name = Text(text);
    // F_WORD travels as 49 elsewhere; here the type's entry gives it number 1, so its tag is 08.
    m_Bus->AddEventType(0x300000B6, {FieldEntry(F_WORD, 1), FieldEntry(F_NAME, 2)});
    Bytes bytes;
    ASSERT_EQ(Serialize(Event(0x300000B6, {{F_WORD, &word}, {F_NAME, &name}}), &bytes), STATUS_SUCCESS);
    EXPECT_EQ(HexText(bytes), "08 0A 12 01 61");
}

TEST_F(Serializer, ShortOrAbsentBufferGetsTheSize)
{
    uint64_t time = 1;
    m_Bus->AddEventType(0x30007000, {FieldEntry(F_TIME, 1)});
    IEvent *event = Event(0x30007000, {{F_TIME, &time}});
    uint8_t buffer[9];
    uint32_t size = 0;
    // One byte short of the nine needed: the call fails but still reports the size to allocate.
    EXPECT_EQ(EventSerialize(m_Bus, event, buffer, 8, 0, nullptr, false, &size), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 9u);
    // A null buffer is accepted as a size query only with a capacity of 0. With any other capacity
    // it is an invalid parameter.
    EXPECT_EQ(EventSerialize(m_Bus, event, nullptr, 9, 0, nullptr, false, &size), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Trace.Count("Buffer is NULL"), 1u);
    EXPECT_EQ(EventSerialize(m_Bus, event, buffer, 9, 0, nullptr, false, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(EventSerialize(m_Bus, nullptr, buffer, 9, 0, nullptr, false, &size), STATUS_INVALID_PARAMETER);
    // A capacity equal to the size is enough.
    EXPECT_EQ(EventSerialize(m_Bus, event, buffer, 9, 0, nullptr, false, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 9u);
}

TEST_F(Serializer, ConfigurationsTheEncodingCannotCarry)
{
    m_Bus->AddField(400, 2, 3);                // wire type 3
    m_Bus->AddField(401, 0xA006, WIRE_VARINT); // a string as a number
    m_Bus->AddField(402, 6, WIRE_VARINT);      // a type without a size
    struct Case {
        std::vector<EventFieldEntry> Fields;
        STATUS Expected;
        const char *Message;
    };
    // The events in this table have no values set, and three of the four fields are optional, yet
    // each is refused: a bad configuration counts even when there is nothing to write.
    const std::vector<Case> cases = {
        {{FieldEntry(400, 400, EVENT_FIELD_OPTIONAL)},
         STATUS_QV_BAD_WIRE_TYPE,
         "Bad WireType for field: 400"},
        {{FieldEntry(F_OTHER_SET, 338, EVENT_FIELD_OPTIONAL)},
         STATUS_QV_INVALID_FIELD,
         "Cannot serialize non-tag collections"},
        {{FieldEntry(999, 999, EVENT_FIELD_OPTIONAL)},
         STATUS_QV_INVALID_FIELD,
         "Couldn't get FIELD_DATA for field id 999 (event 805339138)"},
        {{FieldEntry(401, 401)}, STATUS_QV_BAD_WIRE_TYPE, "Unexpected WireType: 0"},
    };
    // The third case's message contains its event id in decimal: 805339138 is 0x30008002. A case
    // put in front of it would shift that number.
    uint32_t eventId = 0x30008000;
    for (const Case &c : cases) {
        m_Bus->AddEventType(eventId, c.Fields);
        Bytes bytes;
        EXPECT_EQ(Serialize(Event(eventId, {}), &bytes), c.Expected) << c.Message;
        EXPECT_EQ(m_Trace.Count(c.Message), 1u) << m_Trace.Text();
        eventId++;
    }

    // Kept out of the table because this refusal is tested with a value set on the event.
    uint64_t value = 1;
    m_Bus->AddEventType(0x30008100, {FieldEntry(402, 402)});
    Bytes bytes;
    EXPECT_EQ(Serialize(Event(0x30008100, {{402, &value}}), &bytes), STATUS_QV_BAD_FIELD_SIZE);
    EXPECT_EQ(m_Trace.Count("Got 0 size for type 6"), 1u);
    EXPECT_EQ(m_Trace.Count("Field size is zero for field# 402"), 1u) << m_Trace.Text();
}

TEST_F(Serializer, TextThatUtf8CannotCarryKeepsWhatPrecedesIt)
{
    std::u16string text = u"ab";
    // A low surrogate with no high one before it has no UTF-8 form. It is appended as a number
    // because a string literal may not name a surrogate. The trace shows it as 'A', its low byte
    // 0x41.
    text += char16_t(0xDC41);
    text += u"cd";
    UNICODE_STRING name = Text(text);
    EXPECT_EQ(HexText(One(F_NAME, &name)), "7A 02 61 62");
    EXPECT_EQ(m_Trace.Count("Some characters were not converted to UTF-8: 'abAcd'"), 1u) << m_Trace.Text();
}

TEST_F(Serializer, TreeIdOnlyWithAPattern)
{
    // The tree id is written as field 72, a fixed64: 72 * 8 + 1 = 577, bytes C1 04.
    m_Bus->AddEventType(0x30009000, {FieldEntry(F_UPID, 2, EVENT_FIELD_OPTIONAL),
                                     FieldEntry(F_TREE, 72, EVENT_FIELD_OPTIONAL)});
    const STATUS failed = STATUS_UNSUCCESSFUL;
    struct Case {
        const char *Name;
        bool Carried;
        uint64_t TreeValue;
        uint32_t Source;
        uint64_t TreeAnswer; // 0: the look-up finds nothing
        STATUS TreeStatus;
        uint64_t PatternAnswer;
        STATUS PatternStatus;
        const char *Expected;
        const char *Message;
    };
    // A tree id carried by the event is used as it is, and an optional zero is left out. Otherwise
    // it is looked up from the source field, here F_UPID = 9, and written only if that tree id
    // also has a pattern that is not zero. A failed look-up costs only the field: it is traced,
    // and the message still succeeds with "10 09".
    const std::vector<Case> cases = {
        {"carried", true, 0x55, F_UPID, 0, 0, 0, 0, "10 09 C1 04 55 00 00 00 00 00 00 00", nullptr},
        {"carried zero, optional", true, 0, F_UPID, 0, 0, 0, 0, "10 09", nullptr},
        {"looked up with a pattern", false, 0, F_UPID, 0x77, 0, 3, 0, "10 09 C1 04 77 00 00 00 00 00 00 00",
         nullptr},
        {"no pattern", false, 0, F_UPID, 0x77, 0, 0, 0, "10 09", nullptr},
        {"no look-up asked", false, 0, 0, 0x77, 0, 3, 0, "10 09", nullptr},
        {"no tree", false, 0, F_UPID, 0, 0, 3, 0, "10 09", nullptr},
        {"tree look-up fails", false, 0, F_UPID, 0x77, failed, 3, 0, "10 09",
         "Lookup for treeId failed: STATUS=0xC0000001"},
        {"pattern look-up fails", false, 0, F_UPID, 0x77, 0, 3, failed, "10 09",
         "Could not lookup pattern Id: STATUS=0xC0000001"},
    };
    for (const Case &c : cases) {
        StandInUidState *uids = m_Uids;
        m_Uids = new StandInUidState();
        uids->Release();
        if (c.TreeAnswer != 0) {
            m_Uids->Answer(F_TREE, 9, c.TreeAnswer, c.TreeStatus);
            // The pattern is looked up by the tree id just found, not by the source value 9.
            m_Uids->Answer(F_PATTERN, c.TreeAnswer, c.PatternAnswer, c.PatternStatus);
        }
        uint64_t upid = 9, tree = c.TreeValue;
        std::vector<FieldPair> fields = {{F_UPID, &upid}};
        if (c.Carried) {
            fields.push_back({F_TREE, &tree});
        }
        Bytes bytes;
        ASSERT_EQ(Serialize(Event(0x30009000, fields), &bytes, false, c.Source), STATUS_SUCCESS) << c.Name;
        EXPECT_EQ(HexText(bytes), c.Expected) << c.Name;
        if (c.Message != nullptr) {
            EXPECT_EQ(m_Trace.Count(c.Message), 1u) << c.Name;
        }
        // When the event has its own tree id or no source is named, there must be no look-up at
        // all, not merely an unused answer.
        if (c.Carried || c.Source == 0) {
            EXPECT_EQ(m_Uids->Calls(), 0u) << c.Name;
        }
    }
}
} // namespace
