// Component blocks written through the layout files of tools/configc/layouts: every record must
// come out at the size and offsets its component reads, with pointers that lead to the right
// bytes once the blob is fixed up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigSample.h"

namespace {
// One component of the given class with the given block, compiled with the layout files and
// fixed up; Block() is the block as the component receives it.
class OneBlock {
public:
    // Compiling happens here, so a block its layout refuses makes the constructor throw, which the
    // refusal test depends on. The source has a single class with id 1, one module listing it and
    // one singleton, hence index 0 in Block().
    OneBlock(const std::string &className, const Json &block)
    {
        Json source = LayoutSource();
        source["classes"] = Json{{className, "0x00000001"}};
        source["modules"] = Json::array({Json{{"name", "tavrin-sensor"}, {"classes", {className}}}});
        source["singletons"] = Json::array({Json{{"class", className}, {"block", block}}});
        m_Copy = std::make_unique<FixedUpCopy>(CompileSample(source));
    }
    // The span points into the fixed-up copy, so the OneBlock must stay alive while the bytes or
    // pointers taken from it are read.
    std::span<const uint8_t> Block() const { return ComponentBlock(ConfigSingletons(m_Copy->Root())[0]); }

private:
    std::unique_ptr<FixedUpCopy> m_Copy;
};

// Copies the bytes instead of casting the address, because the records are packed and fields fall
// on unaligned offsets, such as the pointer at 14 in the Communications block.
template <typename T> T Read(const uint8_t *at)
{
    T value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}
// Follows a field that fix-up has turned into an address. The offsets in the tests count eight
// bytes for it, so they fit a 64-bit build.
const uint8_t *Pointer(const uint8_t *at)
{
    return Read<const uint8_t *>(at);
}
std::vector<uint8_t> Bytes(const uint8_t *at, size_t size)
{
    return std::vector<uint8_t>(at, at + size);
}
// Takes the length in bytes, as the blob stores it: 26 bytes give 13 UTF-16 units.
std::u16string Utf16(const uint8_t *at, size_t bytes)
{
    std::u16string text(bytes / 2, u'\0');
    std::memcpy(text.data(), at, bytes);
    return text;
}

// A count and the entries follow one another in the block itself, with no pointer: 8 bytes of
// header and four entries of 16 make 72.
TEST(BlockLayouts, ErrorActionTableIsInline)
{
    OneBlock table("ErrorManager", Json::parse(R"({"entries": [
        {"status": "0xC0000001", "facility": 11, "minimumSeverity": 3, "actions": "0x12"},
        {"actions": 2}, {"actions": 0}, {"actions": "0x10"}]})"));
    const uint8_t *block = table.Block().data();
    ASSERT_EQ(table.Block().size(), 72u);
    EXPECT_EQ(Read<uint32_t>(block), 1u);
    EXPECT_EQ(Read<uint32_t>(block + 4), 4u);
    // The first entry sets the four 32-bit fields apart: status 0xC0000001 is stored low byte
    // first, then facility 11, severity 3 and actions 0x12.
    EXPECT_EQ(Bytes(block + 8, 16),
              (std::vector<uint8_t>{0x01, 0, 0, 0xC0, 11, 0, 0, 0, 3, 0, 0, 0, 0x12, 0, 0, 0}));
    EXPECT_EQ(Read<uint32_t>(block + 8 + 16 + 12), 2u);
    EXPECT_EQ(Read<uint32_t>(block + 8 + 48 + 12), 0x10u);
}

TEST(BlockLayouts, CommunicationsEndpointAndPins)
{
    OneBlock comms("Communications", Json::parse(R"({"serverName": "cloud.example", "port": 443,
        "pins": [{"derLength": 700, "chain": 2, "digest": {"hex": "00112233"}},
                 {"derLength": 9, "chain": 1, "digest": {"hex": "ff"}}]})"));
    const uint8_t *block = comms.Block().data();
    ASSERT_EQ(comms.Block().size(), 44u);
    EXPECT_EQ(Read<uint32_t>(block), 5u);
    EXPECT_EQ(Read<uint32_t>(block + 4), 0u);
    EXPECT_EQ(Read<uint16_t>(block + 12), 26);
    EXPECT_EQ(Utf16(Pointer(block + 14), 26), u"cloud.example");
    EXPECT_EQ(Read<uint16_t>(block + 22), 443);
    ASSERT_EQ(Read<uint16_t>(block + 24), 2);
    // A pin is 14 bytes: three 16-bit numbers, the last being the digest's length, and the digest
    // pointer at 6. The second pin therefore starts at 14.
    const uint8_t *pins = Pointer(block + 26);
    EXPECT_EQ(Read<uint16_t>(pins), 700);
    EXPECT_EQ(Read<uint16_t>(pins + 2), 2);
    ASSERT_EQ(Read<uint16_t>(pins + 4), 4);
    EXPECT_EQ(Bytes(Pointer(pins + 6), 4), (std::vector<uint8_t>{0x00, 0x11, 0x22, 0x33}));
    EXPECT_EQ(Read<uint16_t>(pins + 14), 9);
    EXPECT_EQ(Bytes(Pointer(pins + 14 + 6), 1), (std::vector<uint8_t>{0xFF}));

    // Leaving out the pins must give a zero count and a null pointer, not a pointer to an empty
    // list.
    OneBlock unpinned("Communications", Json::parse(R"({"serverName": "h", "port": 1})"));
    EXPECT_EQ(Read<uint16_t>(unpinned.Block().data() + 24), 0);
    EXPECT_EQ(Pointer(unpinned.Block().data() + 26), nullptr);
}

// Walks the nested lists from the block down. The 42 bytes are a 32-bit number, the schema pointer
// and three lists of a 16-bit count with a pointer: 4 + 8 + 3 * 10.
TEST(BlockLayouts, SituationalModelConfiguration)
{
    OneBlock model("SituationalModel", Json::parse(R"({
      "schema": {"stores": [{"id": "{11111111-2222-3333-4455-66778899aabb}", "flags": 1, "collections": [
        {"id": "c68df783-ec90-43ab-b6b3-03001700cc2b", "flags": 2,
         "attributes": [{"id": "00000000-0000-0000-ffff-000000000001", "dataType": "0x8817", "flags": 5},
                        {"id": "00000000-0000-0000-0000-000000000002", "dataType": "0x0008"}],
         "subCollections": ["00000000-0000-0000-0000-0000000000cc"]}]}]},
      "dispositions": [{"records": [{"key": {"collection": "c68df783-ec90-43ab-b6b3-03001700cc2b", "kind": 2,
                                             "value": {"field": 15}},
                                     "type": 16, "fields": [{"field": 49, "attribute":
                                        "00000000-0000-0000-0000-000000000002", "operation": 3}]}],
                        "rollups": [{"eventId": "0x308000EF", "fields": [{"source": 1, "target": 2}],
                                     "attributes": [{"chain": [{"kind": 4, "value": {"value": {"hex": "beef"}}}],
                                                     "columns": ["00000000-0000-0000-0000-000000000002"],
                                                     "targets": [140]}]}]}],
      "queries": [{"id": 7, "parameterCount": 1,
                   "chain": [{"kind": 1, "value": {"index": 0}},
                             {"kind": 3, "value": {"attribute": "00000000-0000-0000-0000-000000000002"}}]}],
      "uidDispositions": [{"eventId": "0x32000001", "items": [{"field": 2, "flags": "0x08"}]}]})"));
    const uint8_t *block = model.Block().data();
    ASSERT_EQ(model.Block().size(), 42u);
    EXPECT_EQ(Read<uint32_t>(block), 4u);
    const uint8_t *schema = Pointer(block + 4);
    ASSERT_EQ(Read<uint16_t>(schema), 1);
    const uint8_t *store = Pointer(schema + 2);
    // The first three groups of a GUID are stored low byte first and the last eight bytes as
    // written. This one's repeated digits cannot show the swap; the collection's c68df783 becoming
    // 83 f7 8d c6 does.
    EXPECT_EQ(Bytes(store, 16), (std::vector<uint8_t>{0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44,
                                                      0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb}));
    EXPECT_EQ(Read<uint16_t>(store + 16), 1);
    ASSERT_EQ(Read<uint16_t>(store + 18), 1);
    const uint8_t *collection = Pointer(store + 20);
    EXPECT_EQ(Bytes(collection, 16), (std::vector<uint8_t>{0x83, 0xf7, 0x8d, 0xc6, 0x90, 0xec, 0xab, 0x43,
                                                           0xb6, 0xb3, 0x03, 0x00, 0x17, 0x00, 0xcc, 0x2b}));
    EXPECT_EQ(Bytes(collection + 16, 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(Read<uint16_t>(collection + 32), 2);
    ASSERT_EQ(Read<uint16_t>(collection + 34), 2);
    const uint8_t *attributes = Pointer(collection + 36);
    EXPECT_EQ(Read<uint16_t>(attributes + 16), 0x8817);
    EXPECT_EQ(Read<uint16_t>(attributes + 18), 5);
    EXPECT_EQ(Pointer(attributes + 24), nullptr);
    EXPECT_EQ(Pointer(attributes + 34), nullptr);
    EXPECT_EQ(Read<uint16_t>(attributes + 42 + 16), 8); // the second 42-byte entry
    ASSERT_EQ(Read<uint16_t>(collection + 44), 1);
    EXPECT_EQ(Pointer(collection + 46)[15], 0xcc);

    ASSERT_EQ(Read<uint16_t>(block + 12), 1);
    const uint8_t *disposition = Pointer(block + 14);
    ASSERT_EQ(Read<uint16_t>(disposition), 1);
    const uint8_t *record = Pointer(disposition + 2);
    EXPECT_EQ(Read<uint16_t>(record), 1);
    // The key is a 28-byte link with its kind at 18 and a pointer at 20 to a value whose layout
    // the kind selects: kind 2 holds a field number, here 15.
    const uint8_t *key = Pointer(record + 2);
    EXPECT_EQ(key[0], 0x83);
    EXPECT_EQ(Read<uint16_t>(key + 18), 2);
    EXPECT_EQ(Read<uint16_t>(Pointer(key + 20)), 15);
    EXPECT_EQ(Read<uint16_t>(record + 10), 16);
    ASSERT_EQ(Read<uint16_t>(record + 12), 1);
    const uint8_t *fieldDisposition = Pointer(record + 14);
    EXPECT_EQ(Read<uint16_t>(fieldDisposition), 49);
    // The attribute GUID sits inline from offset 2 to 17, and only its first byte is looked at;
    // the operation is a single byte at the odd offset 19.
    EXPECT_EQ(fieldDisposition[2], 0x00);
    EXPECT_EQ(fieldDisposition[19], 3);
    ASSERT_EQ(Read<uint16_t>(disposition + 10), 1);
    const uint8_t *rollup = Pointer(disposition + 12);
    EXPECT_EQ(Read<uint32_t>(rollup), 0x308000EFu);
    EXPECT_EQ(Bytes(Pointer(rollup + 6), 6), (std::vector<uint8_t>{1, 0, 0, 0, 2, 0}));
    ASSERT_EQ(Read<uint16_t>(rollup + 14), 1);
    const uint8_t *attributeRollup = Pointer(rollup + 16);
    ASSERT_EQ(Read<uint16_t>(attributeRollup), 1);
    // Two steps lead to the literal: the chain's first link, then that link's value pointer. Kind
    // 4 holds a byte count and a pointer to the raw bytes be ef.
    const uint8_t *literal = Pointer(Pointer(attributeRollup + 2) + 20);
    ASSERT_EQ(Read<uint16_t>(literal), 2);
    EXPECT_EQ(Bytes(Pointer(literal + 2), 2), (std::vector<uint8_t>{0xbe, 0xef}));
    EXPECT_EQ(Read<uint16_t>(attributeRollup + 10), 1);
    // Targets have no count of their own next to the pointer at 20; they share the column count at
    // 10, which is why lists of unequal length are refused.
    EXPECT_EQ(Read<uint16_t>(Pointer(attributeRollup + 20)), 140);

    ASSERT_EQ(Read<uint16_t>(block + 22), 1);
    const uint8_t *query = Pointer(block + 24);
    EXPECT_EQ(Read<uint16_t>(query), 7);
    EXPECT_EQ(Read<uint16_t>(query + 4), 1);
    ASSERT_EQ(Read<uint16_t>(query + 6), 2);
    const uint8_t *chain = Pointer(query + 8);
    EXPECT_EQ(Read<uint16_t>(chain + 28 + 18), 3);
    EXPECT_EQ(Pointer(chain + 28 + 20)[15], 0x02);
    EXPECT_EQ(Read<uint16_t>(query + 16), 0);
    EXPECT_EQ(Pointer(query + 18), nullptr);

    ASSERT_EQ(Read<uint16_t>(block + 32), 1);
    const uint8_t *uid = Pointer(block + 34);
    EXPECT_EQ(Read<uint32_t>(uid), 0x32000001u);
    ASSERT_EQ(Read<uint16_t>(uid + 4), 1);
    EXPECT_EQ(Bytes(Pointer(uid + 6), 4), (std::vector<uint8_t>{2, 0, 8, 0}));
}

// The source leaves many fields out, so the checks cover defaults as well as given values, and not
// every default is zero.
TEST(BlockLayouts, CorrelatorConfiguration)
{
    OneBlock correlators("CorrelatorManager", Json::parse(R"({"specifications": [{
        "containerId": "0x00FB4A0CB54", "flags": 4, "instanceTableCount": 1,
        "indexSpecifications": [{"indexFields": [2, 3], "instanceLookupIndex": 0, "accumulatorCount": 1}],
        "stateCount": 1, "columnCount": 2, "transitionMatrix": [{"nextState": 0, "actionList": 0}, {"nextState": 0}],
        "actionLists": [{"actions": [{"code": 2, "value": -1}]}],
        "rollups": [{"eventId": "0x3080055F", "fieldRollups": [{"target": 1, "source": 1}]}],
        "timers": [{"handle": "0x00FB4A0CB5401000", "milliseconds": 5000, "timerId": 3}]}]})"));
    const uint8_t *block = correlators.Block().data();
    ASSERT_EQ(correlators.Block().size(), 14u);
    EXPECT_EQ(Read<uint32_t>(block), 7u);
    ASSERT_EQ(Read<uint16_t>(block + 4), 1);
    const uint8_t *container = Pointer(block + 6);
    EXPECT_EQ(Read<uint64_t>(container), 0x00FB4A0CB54u);
    EXPECT_EQ(Read<uint16_t>(container + 8), 4);
    EXPECT_EQ(Read<uint16_t>(container + 12), 1);
    ASSERT_EQ(Read<uint16_t>(container + 14), 1);
    const uint8_t *index = Pointer(container + 16);
    ASSERT_EQ(Read<uint16_t>(index), 2);
    EXPECT_EQ(Bytes(Pointer(index + 2), 4), (std::vector<uint8_t>{2, 0, 3, 0}));
    // The lookup link is laid out in place and takes its defaults: end of chain, no dimensions.
    EXPECT_EQ(Read<uint16_t>(index + 10), 0xFFFF);
    EXPECT_EQ(Read<uint16_t>(index + 12), 0);
    EXPECT_EQ(Read<uint16_t>(index + 22), 0);
    EXPECT_EQ(Read<uint16_t>(index + 24), 0xFFFF);
    EXPECT_EQ(Read<uint16_t>(index + 36), 1);
    EXPECT_EQ(Read<uint16_t>(index + 40), 0xFFFF);
    EXPECT_EQ(Read<uint16_t>(container + 24), 1);
    EXPECT_EQ(Read<uint16_t>(container + 26), 2);
    // One state by two columns gives two matrix entries of four bytes. The first sets action list
    // 0; the second leaves it out and gets 0xFFFF, which keeps it apart from list 0.
    EXPECT_EQ(Bytes(Pointer(container + 28), 8), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0xFF, 0xFF}));
    ASSERT_EQ(Read<uint16_t>(container + 36), 1);
    const uint8_t *actions = Pointer(Pointer(container + 38) + 2);
    EXPECT_EQ(Read<uint16_t>(actions), 2);
    // The source gives only code and value; these two 64-bit fields show different defaults, 0 and
    // all bits set.
    EXPECT_EQ(Read<uint64_t>(actions + 2), 0u);
    EXPECT_EQ(Read<uint64_t>(actions + 10), UINT64_MAX);
    EXPECT_EQ(Read<int64_t>(actions + 20), -1);
    ASSERT_EQ(Read<uint16_t>(container + 46), 1);
    const uint8_t *rollup = Pointer(container + 48);
    EXPECT_EQ(Read<uint32_t>(rollup), 0x3080055Fu);
    EXPECT_EQ(Read<uint16_t>(rollup + 14), 1);
    EXPECT_EQ(Read<uint16_t>(rollup + 44), 0xFFFF);
    ASSERT_EQ(Read<uint16_t>(container + 56), 1);
    const uint8_t *timer = Pointer(container + 58);
    EXPECT_EQ(Read<uint64_t>(timer), 0x00FB4A0CB5401000u);
    EXPECT_EQ(Read<uint32_t>(timer + 8), 5000u);
    EXPECT_EQ(Read<uint16_t>(timer + 12), 3);
}

// A value entry is 11 packed bytes: source, 16-bit field type and a pointer at 3. The record
// behind the pointer differs in shape between the three source numbers used here.
TEST(BlockLayouts, FilterBlocks)
{
    OneBlock multi("MultiFilter", Json::parse(R"({"operation": 3, "flags": 1, "values": [
        {"source": 1, "fieldType": 8, "record": {"length": 4, "field": 127}},
        {"source": 0, "fieldType": "0xA006", "record": {"query": 12, "key":
            {"source": 2, "fieldType": "0xA006", "record": {"value": {"utf16": "ab"}}}}}]})"));
    const uint8_t *block = multi.Block().data();
    ASSERT_EQ(multi.Block().size(), 4u + 2 * 11);
    // The four header fields are single bytes; the last two are operation 3 and the count of two
    // values.
    EXPECT_EQ(Bytes(block, 4), (std::vector<uint8_t>{1, 1, 3, 2}));
    EXPECT_EQ(block[4], 1);
    EXPECT_EQ(Read<uint16_t>(block + 5), 8);
    EXPECT_EQ(Bytes(Pointer(block + 7), 4), (std::vector<uint8_t>{4, 0, 127, 0}));
    // The second entry starts at 4 + 11 = 15. Its record is query number 12 followed at 2 by the
    // key, an entry of the same 11-byte shape laid out in place, so the key's pointer is at 2 + 3
    // = 5.
    const uint8_t *query = Pointer(block + 15 + 3);
    EXPECT_EQ(Read<uint16_t>(query), 12);
    EXPECT_EQ(query[2], 2);
    const uint8_t *literal = Pointer(query + 5);
    ASSERT_EQ(Read<uint16_t>(literal), 4);
    EXPECT_EQ(Utf16(Pointer(literal + 2), 4), u"ab");

    OneBlock tags("TagFilter", Json::parse(R"({"answerOnFailure": 1, "operands": [
        {"values": {"entries": [{"type": 3, "value": {"u64": "0x1234"}}]}},
        {"operation": 2, "field": 1619}]})"));
    block = tags.Block().data();
    ASSERT_EQ(tags.Block().size(), 14u);
    EXPECT_EQ(Bytes(block, 6), (std::vector<uint8_t>{2, 0, 1, 0, 2, 0}));
    // An operand is 14 bytes with its values pointer at 6. Here the path is operand, list, entry
    // and then the eight bytes of the number.
    const uint8_t *operands = Pointer(block + 6);
    const uint8_t *list = Pointer(operands + 6);
    ASSERT_EQ(Read<uint16_t>(list), 1);
    const uint8_t *entry = Pointer(list + 2);
    EXPECT_EQ(Read<uint16_t>(entry), 3);
    ASSERT_EQ(Read<uint16_t>(entry + 2), 8);
    EXPECT_EQ(Read<uint64_t>(Pointer(entry + 4)), 0x1234u);
    // Field 1619 is 0x0653, so its low byte 53 comes first; without values the pointer is null.
    EXPECT_EQ(Bytes(operands + 14, 6), (std::vector<uint8_t>{2, 0, 0, 0, 0x53, 0x06}));
    EXPECT_EQ(Pointer(operands + 14 + 6), nullptr);
}

// Text and lists lie behind pointers, so their lengths do not change the block sizes: the constant
// enhancer is three 16-bit numbers and a pointer, 14 bytes for a short text or a long one.
TEST(BlockLayouts, EnhancerBlockSizes)
{
    struct Case {
        const char *Class;
        const char *Block;
        size_t Size;
        uint32_t Version;
        size_t VersionBytes;
    };
    const Case cases[] = {
        {"ConstantEnhancer", R"({"field": 503, "text": "x"})", 14, 1, 2},
        {"TimeStampEnhancer", R"({"field": 736})", 4, 1, 2},
        {"StringDfaEnhancer", R"({"inputs": [15], "outputs": [0, 16], "dfa": {"hex": "00"}})", 34, 4, 4},
        {"TemplateDfaEnhancer", R"({"inputs": [15, 16], "valueField": 1, "byteField": 2, "highField": 3,
                                    "channel": 5})",
         24, 1, 4},
        {"StringSubstitutionEnhancer", R"({"input": 15, "output": 16, "channel": 12})", 12, 1, 4},
        {"StringFormatEnhancer", R"({"output": 20, "prefix": "p", "items": [{"conversion": 1, "fieldType": 8,
                                     "field": 49, "text": ";"}]})",
         24, 1, 1},
        {"SMEnhancer", R"({"fields": [{"source": 1, "target": 2}]})", 34, 1, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Class);
        OneBlock one(c.Class, Json::parse(c.Block));
        ASSERT_EQ(one.Block().size(), c.Size);
        // The version is one, two or four bytes wide depending on the class. Starting from zero
        // and copying only those bytes gives the right number on a little-endian machine and
        // leaves out the neighbouring field.
        uint32_t version = 0;
        std::memcpy(&version, one.Block().data(), c.VersionBytes);
        EXPECT_EQ(version, c.Version);
    }
    OneBlock constant("ConstantEnhancer", Json::parse(R"({"field": 503, "text": "1007.8.0009403.1"})"));
    EXPECT_EQ(Read<uint16_t>(constant.Block().data() + 2), 503);
    ASSERT_EQ(Read<uint16_t>(constant.Block().data() + 4), 32);
    EXPECT_EQ(Utf16(Pointer(constant.Block().data() + 6), 32), u"1007.8.0009403.1");
    OneBlock format("StringFormatEnhancer", Json::parse(R"({"output": 20, "items": [
        {"alignment": 3, "conversion": 1, "minimumWidth": 2, "maximumWidth": 8, "fieldType": 8, "field": 49}]})"));
    const uint8_t *item = Pointer(format.Block().data() + 16);
    // Alignment and conversion take a byte each, the widths, type and field 16 bits each. The item
    // gives no text, and the last two bytes are zero.
    EXPECT_EQ(Bytes(item, 12), (std::vector<uint8_t>{3, 1, 2, 0, 8, 0, 8, 0, 49, 0, 0, 0}));
    EXPECT_EQ(Pointer(format.Block().data() + 8), nullptr);
}

// Each block breaks one rule, and the compile error must contain the given words. The last class
// is in the source's class map, so what fails there is the lack of a layout.
TEST(BlockLayouts, RefusesBlocksThatDoNotFitTheirLayout)
{
    struct Case {
        const char *Class;
        const char *Block;
        const char *Error;
    };
    const Case cases[] = {
        {"ErrorManager", R"({"entries": [{"actoins": 2}]})", "has no field \"actoins\""},
        {"ErrorManager", R"({"entries": [{"status": 1}]})", "missing \"actions\""},
        {"SMEnhancer",
         R"({"attributes": [{"columns": ["00000000-0000-0000-0000-000000000001"], "targets": []}]})",
         "lists counted by columnCount differ in length"},
        {"SituationalModel", R"({"queries": [{"id": 1, "chain": [{"kind": 9}]}]})", "no layout for kind 9"},
        {"MultiFilter", R"({"operation": 300, "values": []})", "is above 255"},
        {"SituationalModel", R"({"schema": {"stores": [{"id": "not-a-guid"}]}})", "not a GUID"},
        {"Uid", R"({})", "no block layout for this class"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Block);
        try {
            OneBlock one(c.Class, Json::parse(c.Block));
            // Reached only when the constructor did not throw. An exception of another type is not
            // caught here and fails the test too.
            ADD_FAILURE() << "compiled";
        } catch (const ConfigError &error) {
            EXPECT_NE(std::string(error.what()).find(c.Error), std::string::npos) << error.what();
        }
    }
}
} // namespace
