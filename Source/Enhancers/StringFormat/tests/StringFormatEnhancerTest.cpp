// The string format enhancer on real event records: a table of blocks and the text each writes,
// the refusals of the block check, the failures that leave an empty output, and the two passes
// agreeing on random items.
#include <random>

#include "ComponentFactory.h"
#include "EnhancerEvents.h"
#include "StringFormatEnhancer.h"

namespace {

struct Format {
    const char *name;
    // Parsed as JSON by FormatReceivers, so a malformed row breaks the whole fixture and not just
    // its own case.
    const char *block; // a StringFormatEnhancer block, as configuration source
    std::u16string expected;
};

// Inputs of every event: EF_NUMBER 42, EF_BIG 255 (8 bytes), EF_PORT 0x41, EF_PATH "abc",
// EF_ADDRESS 192.168.0.1, EF_ADDRESS6 fe80::1, EF_KIND 123456.
const Format Formats[] = {
    {"prefix only", R"({"output": 32, "prefix": "pre:"})", u"pre:"},
    {"zeros",
     R"({"output": 32, "items": [{"alignment": 3, "conversion": 0, "minimumWidth": 5, "maximumWidth": 8,
                                           "fieldType": 8, "field": 20}]})",
     u"00042"},
    {"left",
     R"({"output": 32, "items": [{"alignment": 2, "conversion": 0, "minimumWidth": 5, "maximumWidth": 8,
                                          "fieldType": 8, "field": 20}]})",
     u"42   "},
    {"right",
     R"({"output": 32, "items": [{"alignment": 0, "conversion": 0, "minimumWidth": 5, "maximumWidth": 8,
                                           "fieldType": 8, "field": 20}]})",
     u"   42"},
    {"cut to the maximum", R"({"output": 32, "items": [{"conversion": 0, "maximumWidth": 3, "fieldType": 3,
                                                          "field": 22}]})",
     u"123"},
    {"maximum 0 is no limit", R"({"output": 32, "items": [{"conversion": 0, "minimumWidth": 2, "fieldType": 3,
                                                             "field": 22}]})",
     u"123456"},
    {"lower-case hex", R"({"output": 32, "items": [{"conversion": 1, "fieldType": 2, "field": 24}]})", u"ff"},
    {"upper-case hex", R"({"output": 32, "items": [{"conversion": 2, "fieldType": 2, "field": 24}]})", u"FF"},
    {"pointer", R"({"output": 32, "items": [{"conversion": 5, "fieldType": 2, "field": 24}]})",
     u"00000000000000FF"},
    {"character", R"({"output": 32, "items": [{"conversion": 3, "fieldType": 11, "field": 21}]})", u"A"},
    {"string between texts",
     R"({"output": 32, "prefix": "<", "items": [{"conversion": 4, "fieldType": "0xA006", "field": 30, "text": ">"}]})",
     u"<abc>"},
    {"addresses",
     R"({"output": 32, "items": [{"conversion": 6, "fieldType": 25, "field": 25, "text": " "},
                                 {"conversion": 6, "fieldType": "0xD01A", "field": 26}]})",
     u"192.168.0.1 fe80::1"},
    {"several items",
     R"({"output": 32, "prefix": "pid=", "items": [{"conversion": 0, "fieldType": 8, "field": 20, "text": ", name="},
                                                  {"alignment": 2, "conversion": 4, "minimumWidth": 5,
                                                   "fieldType": "0xA006", "field": 30, "text": "|"}]})",
     u"pid=42, name=abc  |"},
};

// Makes one receiver per row in table order, so Block(i) belongs to Formats[i]. Other tests pick
// rows by number (0, 1 and 10), so new rows belong at the end.
Json FormatReceivers()
{
    Json receivers = Json::array();
    for (const Format &f : Formats) {
        receivers.push_back({{"class", "StringFormatEnhancer"}, {"block", Json::parse(f.block)}});
    }
    return receivers;
}

// Gives the tests enhancers that they prepare themselves from the fixture's blocks, and events
// whose values live in the fixture's members. Tests change m_PathText before calling Subject to
// vary the string input.
class StringFormatTest : public EnhancerTest {
protected:
    StringFormatTest() : EnhancerTest(FormatReceivers()) {}

    // The returned pointer is borrowed: the reference from the factory is kept in m_Made and
    // released in TearDown, so a test must not release it.
    StringFormatEnhancer *Make()
    {
        IObject *object = nullptr;
        // A function that returns a value cannot use ASSERT_EQ, so a failure here is recorded and
        // the code goes on.
        EXPECT_EQ(PlainFactory<StringFormatEnhancer>(nullptr, &object), STATUS_SUCCESS);
        m_Made.push_back(object);
        return dynamic_cast<StringFormatEnhancer *>(object);
    }
    // For blocks that should be accepted; a refusal is recorded as a test failure, but the
    // enhancer is still returned.
    StringFormatEnhancer *Prepared(const void *block, size_t size)
    {
        StringFormatEnhancer *enhancer = Make();
        EXPECT_EQ(enhancer->PrepareSetConfiguration(block, size, nullptr, &m_Bus), STATUS_SUCCESS);
        return enhancer;
    }
    // Returns the status unjudged, for cases that expect a refusal. A new enhancer each time means
    // no earlier configuration can affect the result.
    STATUS Prepare(const std::vector<uint8_t> &block)
    {
        return Make()->PrepareSetConfiguration(block.data(), block.size(), nullptr, &m_Bus);
    }
    // Hands over pointers to members rather than to locals, so the values outlive this call.
    // Without the number, the event lacks field 20, which the "zeros" row reads.
    IEvent *Subject(bool withNumber = true)
    {
        // Rebuilt on each call because a test that grows m_PathText may have moved its characters,
        // leaving the old view with a stale pointer and length.
        m_Path = Counted(m_PathText);
        m_Address6 = {16, m_Address6Bytes};
        FieldValues fields = {{EF_BIG, &m_Big},         {EF_PORT, &m_Port},         {EF_PATH, &m_Path},
                              {EF_ADDRESS, &m_Address}, {EF_ADDRESS6, &m_Address6}, {EF_KIND, &m_Kind}};
        if (withNumber) {
            fields.push_back({EF_NUMBER, &m_Number});
        }
        return Event(fields);
    }
    void TearDown() override
    {
        // The enhancers are released before the base class tears down its own part.
        for (IObject *object : m_Made) {
            object->Release();
        }
        EnhancerTest::TearDown();
    }

    std::u16string m_PathText = u"abc";

private:
    std::vector<IObject *> m_Made;
    uint32_t m_Number = 42, m_Kind = 123456, m_Address = 0xC0A80001;
    uint64_t m_Big = 255;
    uint16_t m_Port = 0x41;
    // The sixteen bytes in the order they are written, fe80 first and the final 1 last.
    uint8_t m_Address6Bytes[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // A view into m_PathText, not a copy; it is set in Subject.
    UNICODE_STRING m_Path;
    FieldBuffer m_Address6;
};

// Runs each row through a new enhancer and a new event. The row's name is added to a mismatch,
// since the loop would otherwise not show which block failed.
TEST_F(StringFormatTest, WritesEachFormat)
{
    for (size_t i = 0; i < std::size(Formats); i++) {
        std::span<const uint8_t> block = Block(i);
        IEvent *event = Deliver(Prepared(block.data(), block.size()), Subject());
        EXPECT_EQ(Text(event, EF_RESULT), Formats[i].expected) << Formats[i].name;
    }
}

TEST_F(StringFormatTest, FailuresWriteAnEmptyOutput)
{
    // An input the event lacks.
    std::span<const uint8_t> block = Block(1);
    IEvent *event = Deliver(Prepared(block.data(), block.size()), Subject(false));
    EXPECT_EQ(Text(event, EF_RESULT), u"");
    EXPECT_TRUE(Logged("GetFieldPointer for FieldId 20 failed."));

    // 32,766 characters at most: a prefix of one and a string of 32,764 with a one-character
    // text fit; one more character does not.
    block = Block(10);
    StringFormatEnhancer *strings = Prepared(block.data(), block.size());
    // 1 + 32,764 + 1 characters make exactly 32,766, the largest size that the counting pass
    // accepts.
    m_PathText.assign(32764, u'x');
    EXPECT_EQ(Text(Deliver(strings, Subject()), EF_RESULT).size(), 32766u);
    // Cleared so that the messages looked for below can come only from the second delivery.
    ClearTraceLog();
    // Now 32,767 characters, one past the limit. The same enhancer handles both events, so the
    // size has to be counted anew for each.
    m_PathText.push_back(u'y');
    EXPECT_EQ(Text(Deliver(strings, Subject()), EF_RESULT), u"");
    EXPECT_TRUE(Logged("Formatted string larger than UNICODE_STRING size."));
    EXPECT_TRUE(Logged("CalculateOutputStringSize failed: STATUS=0xC0000023"));
}

// Damages one thing at a time in a copy of a good block and expects both the refusal and its
// message, as the status is the same for each case. The first table spoils the block's header, the
// second its single item.
TEST_F(StringFormatTest, BlockRefusals)
{
    // These two locals lie outside the configuration, so a pointer to either must fail the range
    // check.
    const WCHAR outside[] = u"x";
    const StringFormatItem elsewhere[1] = {};
    const size_t item = 24; // the first item follows the block
    struct Case {
        const char *name;
        size_t receiver;
        // Edits the raw bytes by offset: 2 is the output field, 4 the item count, 8 the prefix
        // pointer and 16 the items pointer. A change to StringFormatConfig's layout must be
        // followed here.
        std::function<void(std::vector<uint8_t> &)> damage;
        std::string message;
    } cases[] = {
        {"23 bytes", 1, [](auto &b) { b.resize(23); },
         "ConfigSize 23 is too small, or version unrecognized."},
        {"version 2", 1, [](auto &b) { b[0] = 2; },
         "ConfigSize " + std::to_string(Block(1).size()) + " is too small, or version unrecognized."},
        {"output 0", 1, [](auto &b) { PutAt<uint16_t>(b, 2, 0); }, "OutputFieldId(0) is invalid."},
        {"output 1842", 1, [](auto &b) { PutAt<uint16_t>(b, 2, 1842); }, "OutputFieldId(1842) is invalid."},
        {"output not a string", 1, [](auto &b) { PutAt<uint16_t>(b, 2, EF_NUMBER); },
         "OutputFieldId(20) is not a string field."},
        {"11 items", 1, [](auto &b) { PutAt<uint16_t>(b, 4, 11); }, "Too many items. 11 > 10 (max)."},
        {"items outside", 1, [&](auto &b) { PutAt(b, 16, static_cast<const StringFormatItem *>(elsewhere)); },
         "The prefix or the items lie outside the configuration."},
        {"prefix outside", 0, [&](auto &b) { PutAt(b, 8, static_cast<const WCHAR *>(outside)); },
         "The prefix or the items lie outside the configuration."},
    };
    for (const Case &c : cases) {
        ClearTraceLog();
        // The copy's pointers still lead to the original configuration, so whatever a case leaves
        // alone stays valid.
        std::vector<uint8_t> block = BlockCopy(c.receiver);
        c.damage(block);
        EXPECT_EQ(Prepare(block), STATUS_QV_INVALID_CONTENT) << c.name;
        EXPECT_TRUE(Logged(c.message)) << c.name;
    }
    // Items are damaged in place, in a copy of the block's item array.
    struct ItemCase {
        const char *name;
        uint8_t conversion;
        // The rows are filled by position, so the order is type, field, minimum, maximum; swapping
        // two of these would still compile.
        uint16_t fieldType, field, minimum, maximum;
        std::string message;
    } items[] = {
        {"maximum below minimum", 0, 8, EF_NUMBER, 5, 4, "InputItem[0].FieldLengthMax < Min (5 > 4)."},
        {"pointer on type 4", 5, 4, EF_NUMBER, 0, 0, "InputItem[0] is a pointer, but FieldType=4 isn't."},
        {"address on type 8", 6, 8, EF_NUMBER, 0, 0,
         "InputItem[0] is IP(4|6)Address, but FieldType=8 isn't."},
        {"string on type 8", 4, 8, EF_NUMBER, 0, 0, "InputItem[0] is a string, but FieldType=8 isn't."},
        {"number of a type above 50", 0, 0xA006, EF_PATH, 0, 0,
         "InputItem[0] ConversionType=0 not valid on FieldType=40966."},
        {"number of a type without size", 0, 6, EF_SIZELESS, 0, 0,
         "InputItem[0] FieldType=6 has no size; invalid."},
        {"conversion 7", 7, 8, EF_NUMBER, 0, 0, "InputItem[0] ConversionType=7 not valid on FieldType=8."},
        {"type that is not the field's", 0, 3, EF_NUMBER, 0, 0,
         "InputItem[0] FieldType=3 is not the type of FieldId 20."},
        {"field the bus does not describe", 0, 8, EF_UNKNOWN, 0, 0,
         "InputItem[0] FieldType=8 is not the type of FieldId 900."},
    };
    for (const ItemCase &c : items) {
        ClearTraceLog();
        // Row 1 has one item, which is why the messages name InputItem[0].
        std::vector<uint8_t> block = BlockCopy(1);
        StringFormatItem copy;
        // The item is fetched through the copied pointer, which still leads to the original array.
        std::memcpy(&copy, reinterpret_cast<const StringFormatConfig *>(block.data())->Items.Get(),
                    sizeof(copy));
        copy.Conversion = c.conversion;
        copy.FieldType = c.fieldType;
        copy.FieldId = c.field;
        copy.MinimumWidth = c.minimum;
        copy.MaximumWidth = c.maximum;
        // Resizing may move the bytes, so the blob range and the items pointer are taken only
        // after it.
        block.resize(item + sizeof(copy));
        std::memcpy(block.data() + item, &copy, sizeof(copy));
        // The item array now lies in the copy: the check sees it through a bus whose
        // configuration is the copy.
        BlockCheckEnvironment environment;
        ASSERT_EQ(BlockCheckEnvironment::OfBus(&m_Bus, &environment), STATUS_SUCCESS);
        // The range now covers just the 24-byte header and the 20-byte item. The item's text may
        // lie outside it, but each refusal expected here comes before the text is checked.
        environment.Blob = ConfigBlobRange(block.data(), block.size());
        PutAt(block, 16, reinterpret_cast<const StringFormatItem *>(block.data() + item));
        // The size given is the header alone, since the check finds the items through the pointer
        // and the blob range.
        EXPECT_EQ(CheckStringFormatBlock(block.data(), item, environment), STATUS_QV_INVALID_CONTENT)
            << c.name;
        EXPECT_TRUE(Logged(c.message)) << c.name << "\n" << TraceLog();
    }
}

// The size the first pass counts is the size the second builds, for random items of every
// conversion, width and alignment.
TEST(StringFormatPasses, Agree)
{
    // A fixed seed makes a failing round come back on the next run.
    std::mt19937 random(8131);
    // Covers zero, which must still print one digit, and the largest value, which takes 20 decimal
    // digits.
    const uint64_t numbers[] = {0, 1, 42, 0xFF, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 123456789};
    std::u16string text = u"some text";
    UNICODE_STRING string = Counted(text);
    // The bytes not listed are zero, giving an address with a long run of zeros.
    uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    FieldBuffer address6 = {16, v6};
    const WCHAR after[] = u"--";
    for (int round = 0; round < 2000; round++) {
        std::vector<StringFormatItem> items(1 + random() % STRING_FORMAT_MAX_ITEMS);
        StringFormatInputs inputs = {};
        for (size_t i = 0; i < items.size(); i++) {
            StringFormatItem &item = items[i];
            item = {};
            item.Alignment = uint8_t(random() % 4);
            item.Conversion = uint8_t(random() % 7);
            item.MinimumWidth = uint16_t(random() % 30);
            // Half the items have no maximum; the rest get the minimum plus 0 to 19, so the rule
            // that the maximum is not below the minimum holds. This matters because the passes run
            // here without the block check.
            item.MaximumWidth = uint16_t(random() % 2 ? 0 : item.MinimumWidth + random() % 20);
            // 0, 2 or 4 bytes, which stays within the two characters of the trailing text.
            item.TextLength = uint16_t(2 * (random() % 3));
            item.Text.Set(after);
            // A reference into the array, not a copy: its address is stored in the inputs and must
            // still be good after this loop body ends.
            const uint64_t &number = numbers[random() % std::size(numbers)];
            inputs.Values[i] = &number;
            // Sizes of 1, 2, 4 or 8 bytes, so part of a larger number may be read; both passes
            // read the same part.
            inputs.Sizes[i] = uint8_t(1 << (random() % 4));
            if (item.Conversion == FORMAT_STRING) {
                inputs.Values[i] = &string;
            } else if (item.Conversion == FORMAT_POINTER) {
                inputs.Sizes[i] = 8;
            } else if (item.Conversion == FORMAT_ADDRESS) {
                const bool v4 = random() % 2;
                // The type is set only for addresses, as ConvertItem consults it for no other
                // conversion.
                item.FieldType = uint16_t(v4 ? 25 : 0xD01A);
                inputs.Values[i] = v4 ? static_cast<const void *>(&number) : &address6;
                inputs.Sizes[i] = 4;
            }
        }
        StringFormatConfig config = {};
        config.Version = 1;
        config.ItemCount = uint16_t(items.size());
        config.PrefixLength = 4;
        config.Prefix.Set(after);
        config.Items.Set(items.data());
        uint32_t bytes = 0;
        ASSERT_EQ(CalculateOutputStringSize(&config, inputs, &bytes), STATUS_SUCCESS);
        // One character more than was counted, matching the bytes + 2 below, so a build that runs
        // one character over shows up as a wrong length instead of a refused append.
        std::vector<WCHAR> buffer(bytes / 2 + 1);
        UNICODE_STRING output = {0, USHORT(bytes + 2), buffer.data()};
        ASSERT_EQ(BuildFormattedString(&config, &output, inputs), STATUS_SUCCESS);
        EXPECT_EQ(output.Length, bytes);
    }
}

} // namespace
