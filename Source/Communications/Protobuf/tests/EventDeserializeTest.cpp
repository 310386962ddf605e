// EventDeserialize: byte vectors into fields, round trips of every kind, and refusal of messages
// that do not fit the event type or run past their own bytes.
#include <optional>
#include <string>

#include "ITagSet.h"
#include "ProtobufTestSupport.h"

namespace {
constexpr uint32_t EVENT_ALL = 0x30001100;
constexpr uint32_t EVENT_MANDATORY = 0x30001101;

class Deserializer : public ProtobufTest {
protected:
    Deserializer()
    {
        AddEveryKindType(EVENT_ALL);
        m_Bus->AddEventType(EVENT_MANDATORY,
                            {FieldEntry(F_UPID, 2), FieldEntry(F_NAME, 15, EVENT_FIELD_OPTIONAL)});
    }

    // Reads 64 bits whatever the field's width, so tests with literal values narrow the result
    // first. An absent field reads as all ones, which a field that really holds ~0 cannot be told
    // from.
    static uint64_t Scalar(IEvent *event, uint32_t fieldId)
    {
        auto value = static_cast<const uint64_t *>(event->GetFieldPointer(fieldId));
        return value != nullptr ? *value : ~0ull;
    }
    static std::u16string String(IEvent *event, uint32_t fieldId)
    {
        // Length counts bytes, so half of it is the number of UTF-16 units.
        auto value = static_cast<const UNICODE_STRING *>(event->GetFieldPointer(fieldId));
        return value != nullptr
                   ? std::u16string(reinterpret_cast<const char16_t *>(value->Buffer), value->Length / 2)
                   : u"(absent)";
    }
    // An absent field, a null data pointer and a zero length all come back as an empty vector, so
    // this helper cannot tell them apart.
    static Bytes Buffer(IEvent *event, uint32_t fieldId)
    {
        auto value = static_cast<const FieldBuffer *>(event->GetFieldPointer(fieldId));
        auto bytes = value != nullptr ? static_cast<const uint8_t *>(value->Data) : nullptr;
        return bytes != nullptr ? Bytes(bytes, bytes + value->Length) : Bytes{};
    }
    static std::vector<uint64_t> TagsOf(IEvent *event, uint32_t fieldId)
    {
        // The field's pointer leads to a collection pointer, not to the collection itself, hence
        // the second dereference. A lone ~0 marks an absent field, which keeps it apart from an
        // empty collection.
        auto value = static_cast<ITagCollection *const *>(event->GetFieldPointer(fieldId));
        return value != nullptr ? Members(*value) : std::vector<uint64_t>{~0ull};
    }
};

TEST_F(Deserializer, ByteVectorsIntoFields)
{
    STATUS status;
    // Each value follows its tag, which is the field number times 8 plus the wire type. 88 03 is
    // 0x188 = 392, so field 49 as a varint; 89 15 is 2697, so field 337 as a fixed64; F2 0D is
    // 1778, so field 222 with a length. The fields come in no numeric order, and the three 89 15
    // entries all go into one collection.
    IEvent *event =
        Deserialize(EVENT_ALL,
                    Hex("88 03 0A 7A 04 5A 65 72 6F "
                        "89 15 03 00 00 00 00 00 00 00 89 15 07 00 00 00 00 00 00 00 "
                        "89 15 01 00 00 00 02 00 00 00 "
                        "1D 07 00 00 00 60 C8 01 F2 0D 03 00 FF 01 E2 12 07 E0 A0 80 F0 9F 98 80"),
                    &status);
    ASSERT_EQ(status, STATUS_SUCCESS) << m_Trace.Text();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->GetEventId(), EVENT_ALL);
    // The casts keep just the bits that belong to a 16-bit field; the 32-bit and 8-bit fields
    // below are narrowed in the same way.
    EXPECT_EQ(uint16_t(Scalar(event, F_WORD)), 10);
    EXPECT_EQ(String(event, F_NAME), u"Zero");
    EXPECT_EQ(TagsOf(event, F_TAGS), (std::vector<uint64_t>{3, 7, 0x0000000200000001}));
    EXPECT_EQ(uint32_t(Scalar(event, F_COUNT32)), 7u);
    EXPECT_EQ(uint8_t(Scalar(event, F_BYTE)), 200);
    EXPECT_EQ(Buffer(event, F_BLOB), (Bytes{0x00, 0xFF, 0x01}));
    // A large string arrives as UTF-8 but is kept as UTF-16 in a plain buffer: the seven bytes E0
    // A0 80 F0 9F 98 80 become three units, six bytes.
    Bytes large = Buffer(event, F_LARGE);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(large.data()), large.size() / 2),
              u"\u0800\U0001F600");
    // F_TIME was not in the message. It stays without a value and the message is still accepted.
    EXPECT_EQ(event->GetFieldPointer(F_TIME), nullptr);
}

TEST_F(Deserializer, RoundTripOfEveryKind)
{
    // The values sit at the edges of the encoding: all ones in 64 and 32 bits, a zero byte that
    // must arrive as a set value and not as an absent one, and 0x8001, which needs three varint
    // bytes.
    uint64_t time = 0x01D9A1B2C3D4E5F6, upid = ~0ull;
    uint32_t count = 0xFFFFFFFF;
    uint8_t byte = 0;
    uint16_t word = 0x8001;
    // Characters of two, three and four UTF-8 bytes next to plain ASCII, so the text's length
    // differs between the two encodings.
    std::u16string nameText = u"r\u00e9sum\u00e9 \U0001F600 \u4e2d";
    // Longer than the decoder converts on its stack: its own block.
    std::u16string largeText = u"path/\u0800/\U00010348" + std::u16string(600, u'x');
    UNICODE_STRING name = Text(nameText);
    // 300 bytes need a two-byte length varint (AC 02), and the pattern starts with a zero byte, so
    // a copy that stopped at zero would show.
    uint8_t blob[300];
    for (size_t i = 0; i < sizeof(blob); i++) {
        blob[i] = uint8_t(i * 7);
    }
    FieldBuffer buffer = {sizeof(blob), blob};
    FieldBuffer large = {uint32_t(largeText.size() * 2), largeText.data()};
    // Shares the first 16 bytes of the blob.
    FieldBuffer guid = {16, blob};
    ITagCollection *tags = Tags({1, 511, 512, 0x0001000000000000, 0xFFFF00000000FFFF});
    IEvent *original = Event(EVENT_ALL, {{F_TIME, &time},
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
    ASSERT_EQ(Serialize(original, &bytes), STATUS_SUCCESS);
    STATUS status;
    IEvent *copy = Deserialize(EVENT_ALL, bytes, &status);
    ASSERT_EQ(status, STATUS_SUCCESS) << m_Trace.Text();
    // Original and copy are compared over the full 64 bits here, without narrowing.
    for (uint32_t id : {F_TIME, F_UPID, F_COUNT32, F_BYTE, F_WORD}) {
        EXPECT_EQ(Scalar(copy, id), Scalar(original, id)) << id;
    }
    EXPECT_EQ(String(copy, F_NAME), nameText);
    EXPECT_EQ(Buffer(copy, F_BLOB), Buffer(original, F_BLOB));
    EXPECT_EQ(Buffer(copy, F_LARGE), Buffer(original, F_LARGE));
    EXPECT_EQ(Buffer(copy, F_GUID), Buffer(original, F_GUID));
    EXPECT_EQ(TagsOf(copy, F_TAGS), TagsOf(original, F_TAGS));
    // Encoding the copy must give the same bytes again. This also covers what the helpers cannot
    // see: F_UPID holds ~0, the very value Scalar returns for an absent field, but a lost field
    // would change the message.
    Bytes again;
    ASSERT_EQ(Serialize(copy, &again), STATUS_SUCCESS);
    EXPECT_EQ(again, bytes);
}

TEST_F(Deserializer, EmptyValuesAndAnEmptyMessage)
{
    STATUS status;
    // Tag 15 and tag 222, each with length zero. A string of no bytes is a set value, so String
    // gives an empty text and not its "(absent)" mark.
    IEvent *event = Deserialize(EVENT_ALL, Hex("7A 00 F2 0D 00"), &status);
    ASSERT_EQ(status, STATUS_SUCCESS) << m_Trace.Text();
    EXPECT_EQ(String(event, F_NAME), u"");
    EXPECT_TRUE(Buffer(event, F_BLOB).empty());
    // Collections are always set, empty when no value came.
    EXPECT_TRUE(TagsOf(event, F_TAGS).empty());

    // No bytes at all is a valid message as long as the type has no mandatory field; the optional
    // ones simply stay unset.
    event = Deserialize(EVENT_ALL, {}, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(event->GetFieldPointer(F_UPID), nullptr);
}

// Each case is a complete message with one thing wrong. The refusal must give the exact status,
// hand out no event and leave the listed messages in the trace. The two releases differ in some
// statuses and texts, so a case can carry a second set of expectations.
TEST_F(Deserializer, RefusedMessages)
{
    // A field whose type and wire type do not go together. The type can be registered, and the
    // refusal comes only when a value for the field is read.
    m_Bus->AddField(401, 0xA006, WIRE_VARINT);
    m_Bus->AddEventType(0x30001102, {FieldEntry(401, 1, EVENT_FIELD_OPTIONAL)});
    struct Case {
        const char *Name;
        uint32_t EventId;
        Bytes Input;
        STATUS Expected;
        std::vector<std::string> Messages;
        // 8103's refusal, where it differs.
        std::optional<STATUS> EarlierExpected = {};
        // Read only when EarlierExpected is set. A case whose status is the same in both releases
        // but whose messages differ must therefore still fill in EarlierExpected, as "tag above 32
        // bits" does.
        std::vector<std::string> EarlierMessages = {};
    };
    // The length 80 80 02 is 2 << 14 = 32768 bytes of 'a'. As UTF-16 they would take 65536 bytes,
    // one more than the 16-bit Length of a UNICODE_STRING can hold.
    std::string longText = "7A 80 80 02";
    for (int i = 0; i < 32768; i++) {
        longText += " 61";
    }
    // A leading 10 01 is a good field 2, so those cases fail only at what follows. A8 1F is 4008 =
    // 501 * 8, a number the type lacks. The large string claims 0xFFFFFFFF bytes and has one, so a
    // bounds check that added the length to the position in 32 bits would wrap. 80 80 80 80 10 is
    // 2^32, which makes field 536870912. 11 names field 2 as a fixed64 where the type has a
    // varint. A repeated string is refused even when both values are empty.
    const std::vector<Case> cases = {
        {"field the type does not list",
         EVENT_ALL,
         Hex("10 01 A8 1F 01"),
         STATUS_DATA_ERROR,
         {"Field read from stream not found.  event:30001100 pbTag: 501"}},
        {"11-byte varint",
         EVENT_ALL,
         Hex("10 80 80 80 80 80 80 80 80 80 80 00"),
         STATUS_QV_OPERAND_LENGTHS_DIFFER,
         {"Error reading varint: e0080017", "Could not read field: STATUS=0xE0080017"},
         STATUS_UNSUCCESSFUL,
         {"Too many bytes in a Varint", "Error reading varint: c0000001"}},
        {"truncated fixed64",
         EVENT_ALL,
         Hex("09 01 02 03"),
         STATUS_BUFFER_OVERFLOW,
         {"Error reading varint: 80000005"},
         STATUS_BUFFER_TOO_SMALL,
         {"Error reading varint: c0000023"}},
        {"truncated fixed32",
         EVENT_ALL,
         Hex("1D 01"),
         STATUS_BUFFER_OVERFLOW,
         {"Error reading fixed32: 80000005"},
         STATUS_BUFFER_TOO_SMALL,
         {"Error reading varint: c0000023"}},
        {"string past the end",
         EVENT_ALL,
         Hex("7A 05 41"),
         STATUS_BUFFER_OVERFLOW,
         {"Error reading string: 80000005"},
         STATUS_BUFFER_TOO_SMALL,
         {"Error reading varint: c0000023"}},
        {"bytes past the end",
         EVENT_ALL,
         Hex("F2 0D 02 41"),
         STATUS_BUFFER_OVERFLOW,
         {"Error reading byte array: 80000005"},
         STATUS_BUFFER_TOO_SMALL,
         {"Error reading varint: c0000023"}},
        {"large string past the end",
         EVENT_ALL,
         Hex("E2 12 FF FF FF FF 0F 41"),
         STATUS_BUFFER_OVERFLOW,
         {"Error reading large string: 80000005"},
         STATUS_BUFFER_TOO_SMALL,
         {"Error reading varint: c0000023"}},
        {"truncated tag value",
         EVENT_ALL,
         Hex("89 15 01"),
         STATUS_BUFFER_OVERFLOW,
         {"Error reading 64bit: 80000005", "Could not read collection field: STATUS=0x80000005"},
         STATUS_BUFFER_TOO_SMALL,
         {"Error reading 64bit: c0000023"}},
        {"truncated tag",
         EVENT_ALL,
         Hex("10 01 88"),
         STATUS_BUFFER_OVERFLOW,
         {"Error reading tag: STATUS=0x80000005"},
         STATUS_BUFFER_TOO_SMALL,
         {"More bytes needed for varint than are present in the buffer", "Could not read Varint: c0000023",
          "Error reading tag: STATUS=0xC0000023"}},
        {"tag above 32 bits",
         EVENT_ALL,
         Hex("80 80 80 80 10 00"),
         STATUS_DATA_ERROR,
         {"Field read from stream not found.  event:30001100 pbTag: 536870912"},
         STATUS_DATA_ERROR,
         {"Read invalid tag value(too big): 0000000100000000", "Error reading tag: STATUS=0xC000003E"}},
        {"repeated scalar",
         EVENT_ALL,
         Hex("10 01 10 02"),
         STATUS_QV_SET_FIELD_FAILED,
         {"Field not set in protobufEvent: e003000e"}},
        {"repeated string",
         EVENT_ALL,
         Hex("7A 00 7A 00"),
         STATUS_QV_SET_FIELD_FAILED,
         {"Field not set in protobufEvent: e003000e"}},
        {"wire type other than the field's",
         EVENT_ALL,
         Hex("11 01 00 00 00 00 00 00 00"),
         STATUS_DATA_ERROR,
         {"WireType and fieldData->WireType mismatch, malformed protobuf event"}},
        {"string of 0xFFFF bytes or more",
         EVENT_ALL,
         Hex(longText),
         STATUS_QV_OPERAND_LENGTHS_DIFFER,
         {"Error reading string: e0080017"},
         STATUS_INTEGER_OVERFLOW,
         {"Could not convert unicodeBufferLength to USHORT: c0000095", "Error reading string: c0000095"}},
        {"number for a string field",
         0x30001102,
         Hex("08 01"),
         STATUS_NOT_SUPPORTED,
         {"Unsupported Type read: 0x0000a006"}},
        {"mandatory field missing",
         EVENT_MANDATORY,
         Hex("7A 00"),
         STATUS_NOT_FOUND,
         {"Could not complete event: STATUS=0xC0000225"}},
        {"unknown event type", 0x3000FFFF, {}, STATUS_NOT_FOUND, {}},
    };
    for (const Case &c : cases) {
        STATUS status;
        IEvent *event = Deserialize(c.EventId, c.Input, &status);
        // Without a status of its own for 8103, a case expects the same one from both releases.
        EXPECT_EQ(status, ByRelease(c.Expected, c.EarlierExpected.value_or(c.Expected))) << c.Name << "\n"
                                                                                         << m_Trace.Text();
        // Fields read before the bad one do not matter: a refused message gives no partly filled
        // event.
        EXPECT_EQ(event, nullptr) << c.Name;
        for (const std::string &message :
             ByRelease(c.Messages, c.EarlierExpected ? c.EarlierMessages : c.Messages)) {
            EXPECT_GE(m_Trace.Count(message), 1u) << c.Name << ": " << message << "\n" << m_Trace.Text();
        }
    }
}

// The current release keeps what precedes the first byte that is not UTF-8, with a warning; 8103
// refuses the message.
TEST_F(Deserializer, TextThatIsNotUtf8)
{
    // The byte FF occurs nowhere in UTF-8. In the first input it stands between "ab" and 'c', so
    // 'c' is dropped although it is valid by itself; in the second it comes first, so the field is
    // set to an empty text.
    const struct {
        const char *Input;
        std::u16string Kept;
        const char *Warning;
    } cases[] = {
        {"7A 04 61 62 FF 63", u"ab", "Some characters were not converted to UTF-16: 'ab'"},
        {"7A 03 FF 61 62", u"", "Some characters were not converted to UTF-16: ''"},
    };
    for (const auto &c : cases) {
        STATUS status;
        IEvent *event = Deserialize(EVENT_ALL, Hex(c.Input), &status);
        ASSERT_EQ(status, ByRelease(STATUS_SUCCESS, STATUS_UNSUCCESSFUL)) << c.Input << "\n"
                                                                          << m_Trace.Text();
        // The status was settled above, so a null event here means the release that refuses the
        // message, and each branch checks that release's own trace.
        if (event != nullptr) {
            EXPECT_EQ(String(event, F_NAME), c.Kept) << c.Input;
            EXPECT_EQ(m_Trace.Count(c.Warning), 1u) << c.Input << "\n" << m_Trace.Text();
        } else {
            EXPECT_GE(m_Trace.Count("Unexpected status from RtlUTF8ToUnicodeN: c0000001"), 1u)
                << m_Trace.Text();
            EXPECT_GE(m_Trace.Count("Error reading string: c0000001"), 1u) << m_Trace.Text();
        }
    }
}
// A tag names the first field of the type that has its number, whatever order the type lists its
// fields in and whatever field came before it.
TEST_F(Deserializer, FieldsAreFoundByNumberInAnyOrder)
{
    constexpr uint16_t OPTIONAL = EVENT_FIELD_OPTIONAL;
    // All three messages carry F_UPID = 7 and F_NAME = "a", so one set of checks serves them all.
    // In the first, 4A is field 9 with a length and 18 is field 3 as a varint. In the third, 28 is
    // field 5 as a varint; F_TIME is a fixed64, so taking it for number 5 would also end in a wire
    // type mismatch.
    const struct {
        uint32_t EventId;
        std::vector<EventFieldEntry> Fields;
        const char *Input;
    } cases[] = {
        // Numbers that rise, the message in another order.
        {0x30001110, {FieldEntry(F_UPID, 3, OPTIONAL), FieldEntry(F_NAME, 9, OPTIONAL)}, "4A 01 61 18 07"},
        // Numbers that fall.
        {0x30001111, {FieldEntry(F_UPID, 9, OPTIONAL), FieldEntry(F_NAME, 3, OPTIONAL)}, "48 07 1A 01 61"},
        // Two fields under one number: the first listed takes it, even right after the field
        // that stands before the second.
        {0x30001112,
         {FieldEntry(F_UPID, 5, OPTIONAL), FieldEntry(F_NAME, 6, OPTIONAL), FieldEntry(F_TIME, 5, OPTIONAL)},
         "32 01 61 28 07"},
    };
    for (const auto &c : cases) {
        m_Bus->AddEventType(c.EventId, c.Fields);
        STATUS status;
        IEvent *event = Deserialize(c.EventId, Hex(c.Input), &status);
        ASSERT_EQ(status, STATUS_SUCCESS) << c.Input << "\n" << m_Trace.Text();
        EXPECT_EQ(Scalar(event, F_UPID), 7u) << c.Input;
        EXPECT_EQ(String(event, F_NAME), u"a") << c.Input;
        // This matters for the third type, the only one that lists F_TIME; for the others the
        // field is not part of the event.
        EXPECT_EQ(event->GetFieldPointer(F_TIME), nullptr) << c.Input;
    }
}
// Types longer than the decoder keeps its tables for inline (more than 64 fields, more than four
// collections) take them from the pool: every value lands in its field, nothing is left behind,
// and a refused block refuses the message.
TEST_F(Deserializer, TypesBeyondTheInlineTables)
{
    // The identifiers must not overlap: up to 80 scalars take 1000 to 1079, and the collections
    // start at 1100.
    constexpr uint16_t FIRST_SCALAR = 1000, FIRST_SET = 1100;
    constexpr uint32_t POOL_TAG_DECODER = PoolTag("QVpb");
    // The first type passes only the field limit (72 fields, 2 collections), the second only the
    // collection limit (16 fields, 6 collections), and the third passes both. For the third, the
    // message looked for is that of the field data.
    const struct {
        uint32_t EventId;
        uint16_t Scalars;
        uint16_t Collections;
        const char *Refusal;
    } cases[] = {
        {0x30001120, 70, 2, "Could not allocate the field data of 72 fields"},
        {0x30001121, 10, 6, "Could not allocate collectionList"},
        {0x30001122, 80, 5, "Could not allocate the field data of 85 fields"},
    };
    for (uint16_t id = FIRST_SCALAR; id < FIRST_SCALAR + 80; id++) {
        m_Bus->AddField(id, 2, WIRE_VARINT);
    }
    for (uint16_t id = FIRST_SET; id < FIRST_SET + 6; id++) {
        m_Bus->AddField(id, FIELD_TYPE_TAG_COLLECTION, WIRE_FIXED64);
    }
    // Encodes without the help of ProtobufWriter. The cast keeps the low eight bits, and bit 7 is
    // forced on while more follows: 3000 becomes B8 17.
    const auto varint = [](Bytes &out, uint64_t value) {
        for (; value >= 0x80; value >>= 7) {
            out.push_back(uint8_t(value | 0x80));
        }
        out.push_back(uint8_t(value));
    };
    for (const auto &c : cases) {
        const uint16_t count = c.Scalars + c.Collections;
        std::vector<EventFieldEntry> fields;
        // Scalars take the first protobuf numbers and collections the rest, counted from 1. No
        // entry is marked optional, so the message below has to supply every field.
        for (uint16_t i = 0; i < count; i++) {
            const uint16_t id = i < c.Scalars ? FIRST_SCALAR + i : FIRST_SET + (i - c.Scalars);
            fields.push_back(FieldEntry(id, i + 1));
        }
        m_Bus->AddEventType(c.EventId, fields);
        // The scalars from the last to the first, then each collection's first tag and each one's
        // second.
        Bytes message;
        // The test lowers i before the body uses it, so the unsigned counter runs from Scalars - 1
        // down to 0 without wrapping. Each value is three times its field's identifier, which
        // makes a value in the wrong field visible.
        for (uint16_t i = c.Scalars; i-- > 0;) {
            varint(message, uint64_t(i + 1) << 3 | WIRE_VARINT);
            varint(message, 3ull * (FIRST_SCALAR + i));
        }
        // The collections take turns, so each one's second tag arrives after tags for all the
        // others. Set 0 gets 1 and later 0x100, set 1 gets 2 and later 0x101.
        for (uint64_t round = 0; round < 2; round++) {
            for (uint16_t i = 0; i < c.Collections; i++) {
                varint(message, uint64_t(c.Scalars + i + 1) << 3 | WIRE_FIXED64);
                const uint64_t tag = round == 0 ? i + 1 : 0x100 + i;
                for (int b = 0; b < 8; b++) {
                    message.push_back(uint8_t(tag >> (8 * b)));
                }
            }
        }
        SCOPED_TRACE(testing::Message() << std::hex << c.EventId);
        // Counting has to start before the decoder runs, or its blocks would be missed.
        ASSERT_TRUE(PoolTagCounts::Watch(POOL_TAG_DECODER));
        STATUS status;
        IEvent *event = Deserialize(c.EventId, message, &status);
        ASSERT_EQ(status, STATUS_SUCCESS) << m_Trace.Text();
        for (uint16_t i = 0; i < c.Scalars; i++) {
            EXPECT_EQ(Scalar(event, FIRST_SCALAR + i), 3u * (FIRST_SCALAR + i)) << "field " << i;
        }
        for (uint16_t i = 0; i < c.Collections; i++) {
            EXPECT_EQ(TagsOf(event, FIRST_SET + i), (std::vector<uint64_t>{i + 1u, 0x100u + i}))
                << "set " << i;
        }
        // Without this, a larger inline table would let the test pass while no longer reaching the
        // pool path. The count of outstanding blocks below is taken while the event still exists,
        // so none of its contents may live under this tag.
        EXPECT_GT(PoolTagCounts::Peak(POOL_TAG_DECODER), 0) << "the type did not reach the pool";
        EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_DECODER), 0);
        PoolTagCounts::Reset();

        // The same message once more, now with the decoder's allocations refused. The fault is
        // lifted right after the call so that it cannot reach the checks or the next case.
        PoolFaults::FailTag(POOL_TAG_DECODER);
        EXPECT_EQ(Deserialize(c.EventId, message, &status), nullptr);
        PoolFaults::Reset();
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_NE(m_Trace.Text().find(c.Refusal), std::string::npos) << m_Trace.Text();
    }
}
} // namespace
