// The string DFA enhancer on real event records: string lists with their separator, integers as
// decimal text, the value written without a match, captures (cut, empty, spanning two strings),
// the refusals of the block in order, and captures against RE2 on random paths.
#include <re2/re2.h>

#include <random>

#include "ChannelFiles.h"
#include "ComponentFactory.h"
#include "DfaBlobWriter.h"
#include "EnhancerEvents.h"
#include "RegexCompiler.h"
#include "StringDfaEnhancer.h"

namespace {

// One enhancer block in readable form, which StringDfaReceivers turns into the configuration. The
// first output is the field for the match value, with 0 for none; the others take the captures in
// order.
struct Receiver {
    std::vector<uint16_t> inputs, outputs;
    const char *pattern; // over UTF-16 code units; \x00 is the separator between inputs
    uint16_t value;
};

// The test's blocks, by index.
const Receiver Receivers[] = {
    /* 0 */ {{EF_PATH, EF_NAME}, {EF_VALUE, EF_RESULT}, "a(b)c\\x00xyz", 7},
    /* 1 */ {{EF_PATH, EF_NAME}, {EF_VALUE, EF_RESULT}, "a(bc\\x00x)yz", 7},
    /* 2 */ {{EF_NUMBER}, {EF_BIG}, "42", 3},
    /* 3 */ {{EF_LONG_PATH}, {0, EF_RESULT, EF_LONG_RESULT}, "(x*)-(y*)", 9},
    /* 4 */ {{EF_PATH}, {EF_VALUE, EF_RESULT, EF_RESULT2}, "(.*)/([^/]*)", 5},
};

// Compiles the pattern into a DFA that yields the given value on a match, and returns its bytes as
// hex text for the configuration.
std::string DfaHex(const char *pattern, uint16_t value)
{
    DfaBuild::CompileOptions options;
    // The enhancer matches WCHAR strings, so the DFA has to step over 16-bit units rather than
    // bytes.
    options.kind = DfaBuild::InputKind::Utf16;
    options.acceptValue = value;
    return ChannelFiles::Hex(DfaBuild::BuildDfa(DfaBuild::CompileRegex(pattern, options)));
}

// Keeps the order of Receivers, so an index into that table is also the receiver number given to
// Prepared and BlockCopy.
Json StringDfaReceivers()
{
    Json receivers = Json::array();
    for (const Receiver &r : Receivers) {
        receivers.push_back({{"class", "StringDfaEnhancer"},
                             {"block",
                              {{"inputs", r.inputs},
                               {"outputs", r.outputs},
                               {"dfa", {{"hex", DfaHex(r.pattern, r.value)}}}}}});
    }
    return receivers;
}

// Reads a long string field. The marker for a missing field lets a test tell a capture that was
// never written from one written empty.
std::u16string LongText(IEvent *event, uint16_t fieldId)
{
    const auto *field = static_cast<const FieldBuffer *>(event->GetFieldPointer(fieldId));
    if (field == nullptr) {
        return u"<absent>";
    }
    // Length counts bytes, so it is halved to get characters.
    return std::u16string(static_cast<const char16_t *>(field->Data), field->Length / sizeof(char16_t));
}

// Creates enhancers on the configured blocks and releases them after the test. It also holds the
// texts of the current event, because the counted strings passed to Event only point to them.
class StringDfaTest : public EnhancerTest {
protected:
    StringDfaTest() : EnhancerTest(StringDfaReceivers()) {}

    StringDfaEnhancer *Make()
    {
        IObject *object = nullptr;
        EXPECT_EQ(PlainFactory<StringDfaEnhancer>(nullptr, &object), STATUS_SUCCESS);
        // Keeps the reference for TearDown, so a test can use the returned pointer without
        // releasing it.
        m_Made.push_back(object);
        return dynamic_cast<StringDfaEnhancer *>(object);
    }
    StringDfaEnhancer *Prepared(size_t receiver)
    {
        // The configured block itself is used and not a copy, since the enhancer keeps the pointer
        // for as long as it handles events.
        std::span<const uint8_t> block = Block(receiver);
        StringDfaEnhancer *enhancer = Make();
        EXPECT_EQ(enhancer->PrepareSetConfiguration(block.data(), block.size(), nullptr, &m_Bus),
                  STATUS_SUCCESS);
        return enhancer;
    }
    // Uses a new enhancer for each call. An accepted block would be remembered by pointer, so this
    // suits blocks that are expected to be refused.
    STATUS Prepare(const std::vector<uint8_t> &block)
    {
        return Make()->PrepareSetConfiguration(block.data(), block.size(), nullptr, &m_Bus);
    }
    // An event with the path and name texts.
    IEvent *Texts(const std::u16string &path, const std::u16string &name)
    {
        // Copied into members because the arguments may be temporaries, while the counted strings
        // need their characters after this call. The next call replaces them.
        m_PathText = path;
        m_NameText = name;
        m_Path = Counted(m_PathText);
        m_Name = Counted(m_NameText);
        return Event({{EF_PATH, &m_Path}, {EF_NAME, &m_Name}});
    }
    void TearDown() override
    {
        // The enhancers hold pointers into blocks that the base class supplies, so they go before
        // its own teardown.
        for (IObject *object : m_Made) {
            object->Release();
        }
        EnhancerTest::TearDown();
    }

private:
    std::vector<IObject *> m_Made;
    std::u16string m_PathText, m_NameText;
    UNICODE_STRING m_Path, m_Name;
};

// Goes from a plain match through the cases that differ in what gets written: no match writes 0
// and an empty text, a refused capture leaves only the value, and a missing input leaves nothing.
TEST_F(StringDfaTest, MatchesListsAndWritesValueAndCaptures)
{
    StringDfaEnhancer *list = Prepared(0);
    IEvent *event = Deliver(list, Texts(u"abc", u"xyz"));
    EXPECT_EQ(ScalarOf<uint32_t>(event->GetFieldPointer(EF_VALUE)), 7u);
    EXPECT_EQ(Text(event, EF_RESULT), u"b");

    // Without a match: value 0 and an empty capture.
    event = Deliver(list, Texts(u"abd", u"xyz"));
    EXPECT_EQ(ScalarOf<uint32_t>(event->GetFieldPointer(EF_VALUE)), 0u);
    EXPECT_EQ(Text(event, EF_RESULT), u"");

    // The two strings are not one: "abcxyz" in the first alone does not match.
    event = Deliver(list, Texts(u"abcxyz", u""));
    EXPECT_EQ(ScalarOf<uint32_t>(event->GetFieldPointer(EF_VALUE)), 0u);

    // A capture over both strings is refused and written nowhere; the value is written first.
    event = Deliver(Prepared(1), Texts(u"abc", u"xyz"));
    // The group opens in the path and closes after the first character of the name. WriteCapture
    // therefore refuses it, when the value 7 is already in the event.
    EXPECT_EQ(ScalarOf<uint32_t>(event->GetFieldPointer(EF_VALUE)), 7u);
    EXPECT_FALSE(Has(event, EF_RESULT));
    EXPECT_TRUE(Logged("StringDfa capture spans multiple input strings."));

    // An integer is matched as its decimal text, the value written into an 8-byte field.
    const uint32_t number = 42, other = 420;
    event = Deliver(Prepared(2), Event({{EF_NUMBER, &number}}));
    EXPECT_EQ(ScalarOf<uint64_t>(event->GetFieldPointer(EF_BIG)), 3u);
    // 420 begins with 42 but must not match, because the pattern has to cover the whole text.
    event = Deliver(Prepared(2), Event({{EF_NUMBER, &other}}));
    EXPECT_EQ(ScalarOf<uint64_t>(event->GetFieldPointer(EF_BIG)), 0u);

    // An absent input: one line, nothing written.
    ClearTraceLog();
    event = Deliver(Prepared(2), Event({}));
    // This differs from the mismatch above, where the field was present and held 0.
    EXPECT_FALSE(Has(event, EF_BIG));
    EXPECT_TRUE(Logged("Input field string for id 20 missing."));
}

TEST_F(StringDfaTest, LongCapturesAreCutForCountedFields)
{
    StringDfaEnhancer *enhancer = Prepared(3);
    // The run of x takes 80000 bytes, more than a counted string can describe. The counted field
    // is expected to hold the first 65532 bytes, which are 32766 characters.
    std::u16string text = std::u16string(40000, u'x') + u"-yy";
    FieldBuffer input = {uint32_t(text.size() * 2), text.data()};
    IEvent *event = Deliver(enhancer, Event({{EF_LONG_PATH, &input}}));
    EXPECT_TRUE(Text(event, EF_RESULT) == std::u16string(0xFFFC / 2, u'x')) << TraceLog();
    // The second capture starts at character 40001 and still arrives whole: the cut applies to the
    // text written, not to the positions in the input.
    EXPECT_EQ(LongText(event, EF_LONG_RESULT), u"yy");
    EXPECT_FALSE(Has(event, EF_VALUE)); // value field 0: not written

    // A long capture into the long-string field is whole, and no match leaves both empty.
    text = u"-" + std::u16string(40000, u'y');
    // Assigning to text may move its characters, so the buffer description is made anew each time.
    input = {uint32_t(text.size() * 2), text.data()};
    event = Deliver(enhancer, Event({{EF_LONG_PATH, &input}}));
    // Here the first group matches but covers no characters, which gives an empty text just as a
    // missing match does.
    EXPECT_EQ(Text(event, EF_RESULT), u"");
    EXPECT_EQ(LongText(event, EF_LONG_RESULT).size(), 40000u);
    // Without a hyphen the pattern cannot match, so both capture fields must be written empty.
    text = u"x";
    input = {uint32_t(text.size() * 2), text.data()};
    event = Deliver(enhancer, Event({{EF_LONG_PATH, &input}}));
    EXPECT_EQ(Text(event, EF_RESULT), u"");
    EXPECT_EQ(LongText(event, EF_LONG_RESULT), u"");
}

// Damages one thing in a copy of a good block and expects the check for it to answer. Everything
// tested before that point is still valid, so the cases also pin down the order of the checks.
TEST_F(StringDfaTest, BlockRefusals)
{
    // Memory that belongs to no configuration, as a target for pointers that must be refused.
    const uint8_t elsewhere[64] = {};
    // Byte offsets in the packed block: the version takes 4 bytes and the input count 1, so the
    // input ids pointer is at 5. The output count is at 13, its pointer at 14, DfaSize at 22 and
    // the DFA pointer at 26.
    const uint32_t inputs = 5, outputs = 14, dfaSize = 22, dfa = 26;
    // Changes one id in a copy of an id array placed behind the block; the block is then checked
    // against a configuration that is the copy.
    const auto setId = [&](std::vector<uint8_t> &b, uint32_t slot, size_t index, uint16_t id) {
        // Both arrays move even though one id changes. The block is then checked against the
        // copy's range alone, where an array left behind would be refused before the changed id is
        // reached.
        for (const uint32_t array : {inputs, outputs}) {
            const uint8_t *ids = GetAt<const uint8_t *>(b, array);
            const size_t at = b.size();
            // The count is the byte just before the pointer in the block, and each id takes two
            // bytes. The source lies in the original configuration, so growing the copy does not
            // disturb it.
            b.insert(b.end(), ids, ids + 2 * size_t(b[array - 1]));
            PutAt(b, array, static_cast<const uint8_t *>(b.data() + at));
        }
        // The pointer in the slot now leads into the copy, so subtracting the copy's start gives
        // the array's offset. Id 1 then lies two bytes after it.
        PutAt<uint16_t>(b, uint32_t(GetAt<const uint8_t *>(b, slot) - b.data() + 2 * index), id);
    };
    // moved is set for the cases that use setId and so need the copy as their configuration. Their
    // DFA pointer still leads to the original block, which does no harm because they are all
    // refused at the field checks, before the DFA is looked at.
    struct Case {
        const char *name;
        size_t receiver;
        std::function<void(std::vector<uint8_t> &)> damage;
        STATUS status;
        std::string message;
        bool moved = false;
    } cases[] = {
        {"33 bytes", 0, [](auto &b) { b.resize(33); }, STATUS_QV_INVALID_CONTENT,
         "String DFA ConfigSize too small: 33 < 34"},
        {"version 5", 0, [](auto &b) { PutAt<uint32_t>(b, 0, 5); }, STATUS_QV_INVALID_CONTENT,
         "String DFA enhancer config version mismatch: 5 != 4"},
        {"DfaSize 27", 0, [&](auto &b) { PutAt<uint32_t>(b, dfaSize, 27); }, STATUS_QV_INVALID_CONTENT,
         "Bad blob size: 27 < 28"},
        {"no inputs", 0, [](auto &b) { b[4] = 0; }, STATUS_QV_INVALID_CONTENT,
         "Configuration field count (0) is invalid."},
        {"9 inputs", 0, [](auto &b) { b[4] = 9; }, STATUS_QV_INVALID_CONTENT,
         "Configuration field count (9) is invalid."},
        {"7 outputs", 0, [](auto &b) { b[13] = 7; }, STATUS_QV_INVALID_CONTENT,
         "Configuration field count (7) is invalid."},
        {"ids outside", 0, [&](auto &b) { PutAt(b, inputs, static_cast<const uint8_t *>(elsewhere)); },
         STATUS_QV_INVALID_CONTENT, "String DFA field ids lie outside the configuration."},
        {"input id 0", 0, [&](auto &b) { setId(b, inputs, 1, 0); }, STATUS_QV_UNSUPPORTED_LENGTH,
         "Config field id 1 is set to invalid.", true},
        {"input not described", 0, [&](auto &b) { setId(b, inputs, 0, EF_UNKNOWN); },
         STATUS_QV_UNSUPPORTED_LENGTH, "Bus has no field data for FieldId: 900", true},
        {"input of type 3", 0, [&](auto &b) { setId(b, inputs, 0, EF_KIND); }, STATUS_QV_INVALID_FIELD,
         "Invalid type (3) for FieldId: 22", true},
        {"capture field 0", 0, [&](auto &b) { setId(b, outputs, 1, 0); }, STATUS_QV_UNSUPPORTED_LENGTH,
         "Config field id 1 is set to invalid.", true},
        {"capture field a number", 0, [&](auto &b) { setId(b, outputs, 1, EF_NUMBER); },
         STATUS_QV_INVALID_FIELD, "Invalid type (8) for FieldId: 20", true},
        {"nothing to write", 2, [&](auto &b) { setId(b, outputs, 0, 0); }, STATUS_QV_INVALID_CONTENT,
         "PatternId field must be provided in non-capturing configs.", true},
        {"value field a text", 2, [&](auto &b) { setId(b, outputs, 0, EF_PATH); }, STATUS_QV_INVALID_FIELD,
         "Invalid type (40966) for FieldId: 30", true},
        {"DFA outside", 0, [&](auto &b) { PutAt(b, dfa, static_cast<const uint8_t *>(elsewhere)); },
         STATUS_QV_INVALID_CONTENT,
         "String DFA of " + std::to_string(GetAt<uint32_t>(BlockCopy(0), dfaSize)) +
             " bytes lies outside its configuration"},
        {"one capture field too few", 4, [](auto &b) { b[13] = 2; }, STATUS_QV_INVALID_CONTENT,
         "DfaValidateConfig(captures = 1) failed: STATUS=0xE0000002"},
    };
    for (const Case &c : cases) {
        ClearTraceLog();
        // Each case starts from an undamaged copy, so the damage does not add up.
        std::vector<uint8_t> block = BlockCopy(c.receiver);
        block.reserve(block.size() + 64); // the moved array's pointer stays valid
        c.damage(block);
        if (c.moved) {
            BlockCheckEnvironment environment;
            ASSERT_EQ(BlockCheckEnvironment::OfBus(&m_Bus, &environment), STATUS_SUCCESS);
            // Only the range is replaced; the field descriptions still come from the bus.
            environment.Blob = ConfigBlobRange(block.data(), block.size());
            // Called directly, since PrepareSetConfiguration would take the environment from the
            // bus and with it the original range.
            EXPECT_EQ(CheckStringDfaBlock(block.data(), block.size(), environment), c.status) << c.name;
        } else {
            // In these copies the pointers that were not damaged still lead into the bus's own
            // configuration, so they pass.
            EXPECT_EQ(Prepare(block), c.status) << c.name;
        }
        // Many cases share a status, so it is the logged message that shows which check refused
        // the block.
        EXPECT_TRUE(Logged(c.message)) << c.name << "\n" << TraceLog();
    }
}

// Captures of random paths, against RE2 with the same groups: the enhancer writes what RE2
// captures, and the value only where RE2 matches whole.
TEST_F(StringDfaTest, CapturesAgreeWithRe2)
{
    StringDfaEnhancer *enhancer = Prepared(4);
    // Has to stay the same expression as receiver 4, or the two sides are no longer comparable.
    const RE2 reference("(.*)/([^/]*)");
    // The fixed seed makes a failing path come up again in the next run.
    std::mt19937 random(8109);
    const char alphabet[] = "ab/.";
    for (int round = 0; round < 300; round++) {
        std::string path;
        // Lengths run from 0 to 11, so the empty path and paths without a slash, which must not
        // match, can occur as well.
        for (size_t n = random() % 12; n > 0; n--) {
            path.push_back(alphabet[random() % 4]);
        }
        // Declared inside the loop so that they are empty when RE2 does not match, which is what
        // the enhancer must write then.
        std::string directory, name;
        // The first group is greedy, so the split is at the last slash: "a/b/." gives "a/b" and
        // ".".
        const bool matched = RE2::FullMatch(path, reference, &directory, &name);
        std::u16string text(path.begin(), path.end());
        // Receiver 4 reads only the path, so the name plays no part in the match.
        IEvent *event = Deliver(enhancer, Texts(text, u""));
        EXPECT_EQ(ScalarOf<uint32_t>(event->GetFieldPointer(EF_VALUE)), matched ? 5u : 0u) << path;
        EXPECT_EQ(Text(event, EF_RESULT), std::u16string(directory.begin(), directory.end())) << path;
        EXPECT_EQ(Text(event, EF_RESULT2), std::u16string(name.begin(), name.end())) << path;
    }
}

} // namespace
