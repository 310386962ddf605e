// Random events against libprotobuf, both ways: its generic reader (UnknownFieldSet) must find in
// what EventSerialize writes exactly the values set, and what its CodedOutputStream writes must
// decode to those values. Text includes characters from U+0800 up and beyond the BMP.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>

#include <random>
#include <string>

#include "ProtobufTestSupport.h"

namespace {
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

// Both tests use this id; the fixture's constructor registers it with the EVERY_KIND fields before
// a test body runs.
constexpr uint32_t EVENT_RANDOM = 0x30001200;

// UTF-16 to UTF-8, written here apart from the agent's converter.
std::string Utf8(const std::u16string &text)
{
    // The caller must pass well-formed UTF-16: a high surrogate takes the next unit as its partner
    // without checking it. RandomEvent::Text keeps to that by appending surrogates in pairs.
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00) {
            // The pair counts as one character, so the index moves on here as well as in the loop.
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            // The shift binds tighter than the OR. 0xE9 becomes C3 A9: the upper bits, 3, go into
            // the lead byte and the low six, 0x29, into the trailing one.
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            // Four bytes carry 3 + 6 + 6 + 6 bits, so 0x1F600 becomes F0 9F 98 80.
            out += char(0xF0 | c >> 18);
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// One random value of every field kind; each field is set or not at random.
struct RandomEvent {
    // Indexed like EVERY_KIND, from 0 for F_TIME to 9 for F_TAGS. The values array and the
    // hand-written indexes in both tests rely on that order, so a change to one means changing
    // them together.
    bool Set[10];
    uint64_t Time, Upid;
    uint32_t Count;
    uint8_t Byte;
    uint16_t Word;
    std::u16string Name, Large;
    std::string Blob, Guid;
    std::vector<uint64_t> Tags;

    // Values are drawn for unset fields too, so the flags do not alter how much is taken from the
    // generator. Adding or moving a draw changes the data of the rounds that follow.
    explicit RandomEvent(std::mt19937_64 &random)
    {
        for (bool &set : Set) {
            set = random() % 3 != 0;
        }
        Time = random();
        // The random shift of 0 to 63 spreads the values over the varint lengths; a shift of 60
        // leaves at most four bits, which fit one byte. Unshifted, nearly all values would need
        // nine or ten bytes.
        Upid = random() >> (random() % 64);
        Count = uint32_t(random());
        Byte = uint8_t(random());
        Word = uint16_t(random());
        Name = Text(random, 40);
        Large = Text(random, 400);
        // Lengths run from 0 to 299, so they fall on both sides of 128, where the length prefix
        // grows from one byte to two.
        Blob = Raw(random, random() % 300);
        Guid = Raw(random, 16);
        for (size_t i = random() % 6; i > 0; i--) {
            uint64_t tag = random() % 2 ? random() % 512 : random() & 0x0000FFFFFFFFFFFF;
            // A repeated tag is dropped, so the list may come out shorter than the count drawn.
            if (std::find(Tags.begin(), Tags.end(), tag) == Tags.end()) {
                Tags.push_back(tag);
            }
        }
        // Both tests compare this list element by element, so it states the expected order as well
        // as the content: ascending.
        std::sort(Tags.begin(), Tags.end());
    }
    // Draws 0 to most - 1 characters, so most must not be zero. A character beyond the BMP takes
    // two units, which lets the text have up to twice that many units. An empty text in a set
    // field is a valid outcome.
    static std::u16string Text(std::mt19937_64 &random, size_t most)
    {
        std::u16string text;
        for (size_t i = random() % most; i > 0; i--) {
            // The four cases match the four UTF-8 lengths, one to four bytes. The three-byte case
            // stops at 0xD7FF so that it cannot produce a lone surrogate.
            switch (random() % 4) {
            case 0:
                text += char16_t(0x20 + random() % 0x5F);
                break;
            case 1:
                text += char16_t(0x80 + random() % 0x780);
                break;
            case 2:
                text += char16_t(0x800 + random() % (0xD800 - 0x800));
                break;
            default: {
                uint32_t c = 0x10000 + random() % 0x100000;
                text += char16_t(0xD800 + ((c - 0x10000) >> 10));
                // Subtracting 0x10000 would not change the low ten bits, so they are taken from c
                // directly. 0x1F600 gives D83D DE00.
                text += char16_t(0xDC00 + (c & 0x3FF));
            }
            }
        }
        return text;
    }
    static std::string Raw(std::mt19937_64 &random, size_t length)
    {
        std::string bytes;
        for (size_t i = 0; i < length; i++) {
            // The cast keeps the low eight bits, so zero bytes occur and the string's size, not a
            // terminator, marks the end.
            bytes += char(random());
        }
        return bytes;
    }
};

class Differential : public ProtobufTest {
protected:
    Differential() { AddEveryKindType(EVENT_RANDOM); }
};

TEST_F(Differential, LibprotobufReadsWhatEventSerializeWrites)
{
    std::mt19937_64 random(24);
    for (int round = 0; round < 200; round++) {
        RandomEvent r(random);
        // The string and the buffers below point into r, so r must stay alive and unchanged until
        // Serialize has returned.
        UNICODE_STRING name = Text(r.Name);
        FieldBuffer blob = {uint32_t(r.Blob.size()), r.Blob.data()};
        // The length is in bytes, two per UTF-16 unit. F_LARGE goes in as a plain buffer of
        // UTF-16, whereas F_NAME goes in as a UNICODE_STRING.
        FieldBuffer large = {uint32_t(r.Large.size() * 2), r.Large.data()};
        FieldBuffer guid = {16, r.Guid.data()};
        ITagCollection *tags = Tags(r.Tags);
        // Entry i belongs to EVERY_KIND[i]. For the tags the entry is the address of the
        // collection pointer, not the collection itself.
        const void *values[10] = {&r.Time, &r.Upid, &r.Count, &r.Byte, &name,
                                  &r.Word, &blob,   &large,   &guid,   &tags};
        std::vector<FieldPair> fields;
        for (int i = 0; i < 10; i++) {
            if (r.Set[i]) {
                fields.push_back({EVERY_KIND[i], values[i]});
            }
        }
        Bytes bytes;
        ASSERT_EQ(Serialize(Event(EVENT_RANDOM, fields), &bytes), STATUS_SUCCESS);
        UnknownFieldSet set;
        // The parse needs no message definition: each field lands in the set with its number, wire
        // type and value, in the order of the bytes.
        ASSERT_TRUE(set.ParseFromArray(bytes.data(), int(bytes.size()))) << round;

        // Each field becomes a text such as "3=f32:7" for a Count of 7. Because the wire type is
        // part of the text, a right value in the wrong encoding still fails.
        std::vector<std::string> expected, found;
        auto add = [&](int number, const std::string &value) {
            expected.push_back(std::to_string(number) + "=" + value);
        };
        // The additions follow the order of EVERY_KIND, and the final comparison checks order, so
        // the serializer is held to the order of the event type.
        if (r.Set[0])
            add(F_TIME, "f64:" + std::to_string(r.Time));
        if (r.Set[1])
            add(F_UPID, "v:" + std::to_string(r.Upid));
        if (r.Set[2])
            add(F_COUNT32, "f32:" + std::to_string(r.Count));
        if (r.Set[3])
            add(F_BYTE, "v:" + std::to_string(r.Byte));
        if (r.Set[4])
            add(F_NAME, "s:" + Utf8(r.Name));
        if (r.Set[5])
            add(F_WORD, "v:" + std::to_string(r.Word));
        if (r.Set[6])
            add(F_BLOB, "s:" + r.Blob);
        if (r.Set[7])
            add(F_LARGE, "s:" + Utf8(r.Large));
        if (r.Set[8])
            add(F_GUID, "s:" + r.Guid);
        // One entry per tag means that each one is expected under its own field tag. A packed list
        // would be found as a single length-delimited field and would not match.
        for (uint64_t tag : r.Set[9] ? r.Tags : std::vector<uint64_t>{}) {
            add(F_TAGS, "f64:" + std::to_string(tag));
        }
        for (int i = 0; i < set.field_count(); i++) {
            const UnknownField &field = set.field(i);
            std::string value;
            switch (field.type()) {
            case UnknownField::TYPE_VARINT:
                value = "v:" + std::to_string(field.varint());
                break;
            case UnknownField::TYPE_FIXED64:
                value = "f64:" + std::to_string(field.fixed64());
                break;
            case UnknownField::TYPE_FIXED32:
                value = "f32:" + std::to_string(field.fixed32());
                break;
            case UnknownField::TYPE_LENGTH_DELIMITED:
                value = "s:" + field.length_delimited();
                break;
            default:
                value = "group";
            }
            found.push_back(std::to_string(field.number()) + "=" + value);
        }
        EXPECT_EQ(found, expected) << "round " << round;
    }
}

TEST_F(Differential, EventDeserializeReadsWhatLibprotobufWrites)
{
    std::mt19937_64 random(2024);
    for (int round = 0; round < 200; round++) {
        RandomEvent r(random);
        std::string body;
        {
            // The inner block matters: CodedOutputStream hands its unused buffer space back to the
            // string when it is destroyed, so body has its final size only after the closing
            // brace.
            google::protobuf::io::StringOutputStream stream(&body);
            google::protobuf::io::CodedOutputStream out(&stream);
            using google::protobuf::internal::WireFormatLite;
            auto tag = [&](int number, WireFormatLite::WireType wire) {
                out.WriteTag(WireFormatLite::MakeTag(number, wire));
            };
            // Fields in reverse order: the decoder must not depend on the type's order.
            for (uint64_t t : r.Set[9] ? r.Tags : std::vector<uint64_t>{}) {
                // The tags go out in ascending order even here; the reversal concerns the fields,
                // not the members of the collection.
                tag(F_TAGS, WireFormatLite::WIRETYPE_FIXED64);
                out.WriteLittleEndian64(t);
            }
            const std::pair<int, std::string> texts[] = {
                {F_GUID, r.Guid}, {F_LARGE, Utf8(r.Large)}, {F_BLOB, r.Blob}, {F_NAME, Utf8(r.Name)}};
            // Runs parallel to texts and gives the Set index for each entry; reordering one array
            // requires reordering the other.
            const int textSlots[] = {8, 7, 6, 4};
            for (int i = 0; i < 4; i++) {
                if (r.Set[textSlots[i]]) {
                    tag(texts[i].first, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
                    // The prefix counts UTF-8 bytes, not UTF-16 units. An empty text still writes
                    // its tag and a zero length, so the decoder must report it as present and
                    // empty.
                    out.WriteVarint32(uint32_t(texts[i].second.size()));
                    out.WriteString(texts[i].second);
                }
            }
            if (r.Set[5]) {
                tag(F_WORD, WireFormatLite::WIRETYPE_VARINT);
                out.WriteVarint64(r.Word);
            }
            if (r.Set[3]) {
                tag(F_BYTE, WireFormatLite::WIRETYPE_VARINT);
                out.WriteVarint64(r.Byte);
            }
            if (r.Set[2]) {
                tag(F_COUNT32, WireFormatLite::WIRETYPE_FIXED32);
                out.WriteLittleEndian32(r.Count);
            }
            if (r.Set[1]) {
                tag(F_UPID, WireFormatLite::WIRETYPE_VARINT);
                out.WriteVarint64(r.Upid);
            }
            if (r.Set[0]) {
                tag(F_TIME, WireFormatLite::WIRETYPE_FIXED64);
                out.WriteLittleEndian64(r.Time);
            }
        }
        STATUS status;
        IEvent *event = Deserialize(EVENT_RANDOM, Bytes(body.begin(), body.end()), &status);
        // Stopping here on failure keeps the lambdas below from using an event that was not
        // produced. The captured trace shows the decoder's own messages.
        ASSERT_EQ(status, STATUS_SUCCESS) << round << "\n" << m_Trace.Text();

        // Reads each scalar through a 64-bit pointer; the comparisons below cut F_COUNT32, F_BYTE
        // and F_WORD to their own width first.
        auto scalar = [&](uint32_t id) -> const uint64_t * {
            return static_cast<const uint64_t *>(event->GetFieldPointer(id));
        };
        auto text = [&](uint32_t id) {
            auto s = static_cast<const UNICODE_STRING *>(event->GetFieldPointer(id));
            // Length is in bytes, hence the halving. The "(absent)" marker keeps a missing field
            // apart from an empty one.
            return s ? std::u16string(reinterpret_cast<const char16_t *>(s->Buffer), s->Length / 2)
                     : u"(absent)";
        };
        auto bytes = [&](uint32_t id) {
            auto b = static_cast<const FieldBuffer *>(event->GetFieldPointer(id));
            return b ? std::string(static_cast<const char *>(b->Data), b->Length) : std::string("(absent)");
        };
        // A null pointer counts as 0 for the scalars, so an unset field and a set one holding 0
        // compare alike here.
        EXPECT_EQ(scalar(F_TIME) ? *scalar(F_TIME) : 0, r.Set[0] ? r.Time : 0);
        EXPECT_EQ(scalar(F_UPID) ? *scalar(F_UPID) : 0, r.Set[1] ? r.Upid : 0);
        EXPECT_EQ(scalar(F_COUNT32) ? uint32_t(*scalar(F_COUNT32)) : 0, r.Set[2] ? r.Count : 0);
        EXPECT_EQ(scalar(F_BYTE) ? uint8_t(*scalar(F_BYTE)) : 0, r.Set[3] ? r.Byte : 0);
        EXPECT_EQ(text(F_NAME), r.Set[4] ? r.Name : u"(absent)");
        EXPECT_EQ(scalar(F_WORD) ? uint16_t(*scalar(F_WORD)) : 0, r.Set[5] ? r.Word : 0);
        EXPECT_EQ(bytes(F_BLOB), r.Set[6] ? r.Blob : "(absent)");
        // The large text was written as UTF-8 but comes back as a byte buffer of UTF-16, with no
        // terminator counted in its length.
        std::string large = bytes(F_LARGE);
        EXPECT_EQ(large, r.Set[7]
                             ? std::string(reinterpret_cast<const char *>(r.Large.data()), r.Large.size() * 2)
                             : "(absent)");
        EXPECT_EQ(bytes(F_GUID), r.Set[8] ? r.Guid : "(absent)");
        auto tags = static_cast<ITagCollection *const *>(event->GetFieldPointer(F_TAGS));
        // Required even in rounds that wrote no tags: the decoder must then supply an empty
        // collection, not a missing field.
        ASSERT_NE(tags, nullptr);
        EXPECT_EQ(Members(*tags), r.Set[9] ? r.Tags : std::vector<uint64_t>{}) << round;
    }
}
} // namespace
