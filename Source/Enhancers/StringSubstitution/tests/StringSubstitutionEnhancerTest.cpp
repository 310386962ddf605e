// The string substitution enhancer on real event records, its list delivered through a stand-in
// channel registry: the text copied before any file, substitutions in list order, files that keep
// the list in force, growth past the longest text, the refusals of the block, the replacement of
// captures in a text, results against RE2 on random paths, and a swap while threads enhance.
#include <re2/re2.h>

#include <random>

#include "DfaBlobWriter.h"
#include "DfaFiles.h"
#include "EnhancerEvents.h"
#include "RegexCompiler.h"
#include "StringSubstitutionEnhancer.h"

namespace {

constexpr uint32_t CHANNEL = 16;

// The pattern is compiled for UTF-16 input, because the enhancer matches text as 16-bit code units
// and capture positions count those units.
ChannelFiles::Bytes Dfa(const char *pattern)
{
    DfaBuild::CompileOptions options;
    options.kind = DfaBuild::InputKind::Utf16;
    return DfaBuild::BuildDfa(DfaBuild::CompileRegex(pattern, options));
}

// A channel file of substitutions: (pattern, one replacement per capture group).
ChannelFiles::Bytes
SubstitutionsFile(const std::vector<std::pair<const char *, std::vector<std::u16string>>> &list,
                  uint16_t format = ChannelFiles::kSubstitutionFormat)
{
    std::vector<ChannelFiles::Substitution> substitutions;
    for (const auto &[pattern, replacements] : list) {
        // Count and texts come from one vector, so a pattern needs exactly as many entries as it
        // has capture groups: "/home/(<user>)/(.*)" has two groups and gets two texts.
        substitutions.push_back({Dfa(pattern), uint32_t(replacements.size()), replacements});
    }
    // The header names CHANNEL whatever channel the file is delivered on. LongStrings delivers
    // such a file on 17 and expects it to apply, so in these tests the channel given with the call
    // ties a file to an enhancer.
    return ChannelFiles::SubstitutionFile(substitutions, ChannelFiles::Header{CHANNEL, format}).File;
}

Json SubstitutionReceivers()
{
    // The position in this array is the receiver number that Prepared takes: 0 works on counted
    // strings, 1 on long strings with a channel of its own.
    return Json::array({{{"class", "StringSubstitutionEnhancer"},
                         {"block", {{"input", EF_PATH}, {"output", EF_RESULT}, {"channel", CHANNEL}}}},
                        {{"class", "StringSubstitutionEnhancer"},
                         {"block", {{"input", EF_LONG_PATH}, {"output", EF_LONG_RESULT}, {"channel", 17}}}}});
}

class SubstitutionTest : public ChannelEnhancerTest {
protected:
    SubstitutionTest() : ChannelEnhancerTest(SubstitutionReceivers()) {}

    StringSubstitutionEnhancer *Make()
    {
        return ChannelEnhancerTest::Make<StringSubstitutionEnhancer>(
            InitializingFactory<StringSubstitutionEnhancer>);
    }
    // The enhancer keeps a pointer to the block, not a copy, so the storage behind the span must
    // outlive the enhancer.
    StringSubstitutionEnhancer *Prepared(size_t receiver = 0)
    {
        std::span<const uint8_t> block = Block(receiver);
        StringSubstitutionEnhancer *enhancer = Make();
        EXPECT_EQ(enhancer->PrepareSetConfiguration(block.data(), block.size(), nullptr, &m_Bus),
                  STATUS_SUCCESS);
        return enhancer;
    }
    std::u16string Enhanced(IActor *enhancer, const std::u16string &path)
    {
        return Text(Deliver(enhancer, Path(path)), EF_RESULT);
    }
};

TEST_F(SubstitutionTest, AppliesTheListInOrder)
{
    StringSubstitutionEnhancer *enhancer = Prepared();
    EXPECT_EQ(m_Registry->RegistrationsMade(), std::vector<uint32_t>{CHANNEL});
    // Before any file the text is copied unchanged; an absent input gives an empty text.
    EXPECT_EQ(Enhanced(enhancer, u"/home/alice/notes"), u"/home/alice/notes");
    EXPECT_EQ(Text(Deliver(enhancer, Event({})), EF_RESULT), u"");

    // The second substitution matches only what the first made.
    const ChannelFiles::Bytes file =
        SubstitutionsFile({{"/home/([a-z]+)/.*", {u"<user>"}}, {"/home/(<user>)/(.*)", {u"~", u"..."}}});
    // For /home/alice/notes the first pattern captures alice and makes /home/<user>/notes; the
    // second then captures <user> and notes. In the reverse order the second would find no <user>,
    // and the result would stay /home/<user>/notes.
    DeliverFile(CHANNEL, file);
    EXPECT_EQ(Enhanced(enhancer, u"/home/alice/notes"), u"/home/~/...");
    EXPECT_EQ(Enhanced(enhancer, u"/usr/bin"), u"/usr/bin");

    // A set output is left alone.
    ClearTraceLog();
    std::u16string set = u"kept";
    UNICODE_STRING kept = Counted(set);
    std::u16string text = u"/home/bob/x";
    UNICODE_STRING input = Counted(text);
    // This path matches the first substitution, so only the populated result field can keep its
    // text from being written.
    IEvent *event = Deliver(enhancer, Event({{EF_PATH, &input}, {EF_RESULT, &kept}}));
    EXPECT_EQ(Text(event, EF_RESULT), u"kept");
    EXPECT_TRUE(Logged("Cannot enhance event type 30000100: destination field already populated"));

    // Files that keep the list in force: another format, a damaged one, another channel.
    struct Refused {
        const char *name;
        ChannelFiles::Bytes file;
        std::string message;
    } refused[] = {
        {"format 5", SubstitutionsFile({{"(.*)", {u"x"}}}, ChannelFiles::kStringDfaSetFormat),
         "Invalid channel file header info (0xaaaaaaaa, 0x1, 0x5)"},
        {"cut short", ChannelFiles::Bytes(file.begin(), file.end() - 8),
         "Fixup and validation of DFA blob failed."},
        {"shorter than a header", ChannelFiles::Bytes(file.begin(), file.begin() + 27),
         "Fixup and validation of DFA blob failed."},
    };
    for (const Refused &r : refused) {
        ClearTraceLog();
        DeliverFile(CHANNEL, r.file);
        EXPECT_TRUE(Logged(r.message)) << r.name << "\n" << TraceLog();
        // A refused file has to leave the earlier list working, so the same path is enhanced again
        // after each one. Had the list been dropped, the path would come back unchanged.
        EXPECT_EQ(Enhanced(enhancer, u"/home/alice/notes"), u"/home/~/...") << r.name;
    }
    const ChannelFiles::Bytes other = SubstitutionsFile({{"(.*)", {u"x"}}});
    // The call is made directly, with a channel this enhancer has not registered for. The file
    // itself is valid and would turn the path into x, so the old result shows that the channel
    // number kept it out.
    enhancer->ProcessingChannelFile(nullptr, 17, other.data(), other.size());
    EXPECT_EQ(Enhanced(enhancer, u"/home/alice/notes"), u"/home/~/...");
    // A valid file replaces the list.
    DeliverFile(CHANNEL, other);
    EXPECT_EQ(Enhanced(enhancer, u"/home/alice/notes"), u"x");
}

TEST_F(SubstitutionTest, GrowthPastTheLongestTextFailsThatSubstitution)
{
    StringSubstitutionEnhancer *enhancer = Prepared();
    // The limit is 0x7FFE = 32766 characters. At that length a to b fits, but b to cc would need
    // 32767 and fails, leaving bx at the front. Starting from 32765, b to cc gives exactly 32766,
    // and the last substitution then turns the first c into d: dcx.
    DeliverFile(CHANNEL, SubstitutionsFile({{"(a)x*", {u"b"}}, {"(b)x*", {u"cc"}}, {"(c)cx*", {u"d"}}}));
    const std::u16string longest = u"a" + std::u16string(SUBSTITUTION_MAX_CHARACTERS - 1, u'x');
    const std::u16string written = Enhanced(enhancer, longest);
    EXPECT_EQ(written.size(), size_t(SUBSTITUTION_MAX_CHARACTERS));
    EXPECT_TRUE(written.substr(0, 2) == u"bx"); // the first applied, the second failed, the third skipped
    EXPECT_TRUE(Logged("Replacement string is longer than MaximumLength"));
    EXPECT_TRUE(Logged("SubstituteCaptures failed for substitution 1: STATUS=0xC0000001"));
    // One character less, and all three apply.
    EXPECT_TRUE(Enhanced(enhancer, longest.substr(0, longest.size() - 1)).substr(0, 3) == u"dcx");
}

TEST_F(SubstitutionTest, LongStrings)
{
    StringSubstitutionEnhancer *enhancer = Prepared(1);
    EXPECT_EQ(m_Registry->RegistrationsMade(), std::vector<uint32_t>{17});
    DeliverFile(17, SubstitutionsFile({{"(a+)b", {u"<a>"}}}));
    std::u16string text = u"aaab";
    // Long strings carry their length in bytes, so the four characters of aaab give 8.
    FieldBuffer input = {uint32_t(text.size() * 2), text.data()};
    IEvent *event = Deliver(enhancer, Event({{EF_LONG_PATH, &input}}));
    const auto *output = static_cast<const FieldBuffer *>(event->GetFieldPointer(EF_LONG_RESULT));
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(std::u16string(static_cast<const char16_t *>(output->Data), output->Length / 2), u"<a>b");
}

TEST_F(SubstitutionTest, BlockRefusals)
{
    struct Case {
        const char *name;
        // The damage goes by byte offsets in the packed block: version at 0, input field at 4,
        // output field at 6. A change to the layout of StringSubstitutionConfig must be followed
        // here.
        std::function<void(std::vector<uint8_t> &)> damage;
        STATUS status;
        std::string message;
    } cases[] = {
        {"11 bytes", [](auto &b) { b.resize(11); }, STATUS_QV_INVALID_CONTENT,
         "Template enhancer ConfigSize too small: 11 < 12"},
        {"version 2", [](auto &b) { PutAt<uint32_t>(b, 0, 2); }, STATUS_QV_INVALID_CONTENT,
         "StringSubstitution enhancer config version mismatch: 2 != 1"},
        {"input 0", [](auto &b) { PutAt<uint16_t>(b, 4, 0); }, STATUS_QV_UNSUPPORTED_LENGTH,
         "Config field id 0 is set to invalid."},
        {"output 0", [](auto &b) { PutAt<uint16_t>(b, 6, 0); }, STATUS_QV_UNSUPPORTED_LENGTH,
         "Config field id 1 is set to invalid."},
        {"input not described", [](auto &b) { PutAt<uint16_t>(b, 4, EF_UNKNOWN); },
         STATUS_QV_UNSUPPORTED_LENGTH, "Bus has no field data for FieldId: 900"},
        {"output a number", [](auto &b) { PutAt<uint16_t>(b, 6, EF_NUMBER); }, STATUS_QV_INVALID_FIELD,
         "Invalid type (8) for FieldId: 20"},
    };
    for (const Case &c : cases) {
        ClearTraceLog();
        std::vector<uint8_t> block = BlockCopy(0);
        c.damage(block);
        EXPECT_EQ(Make()->PrepareSetConfiguration(block.data(), block.size(), nullptr, &m_Bus), c.status)
            << c.name;
        EXPECT_TRUE(Logged(c.message)) << c.name << "\n" << TraceLog();
    }
    // The block is checked before the channel is registered, so a refused block must leave no
    // registration behind.
    EXPECT_TRUE(m_Registry->RegistrationsMade().empty());
    // A registry that refuses the channel refuses the configuration.
    m_Registry->RefuseChannel(CHANNEL, STATUS_INSUFFICIENT_RESOURCES);
    std::span<const uint8_t> block = Block(0);
    EXPECT_EQ(Make()->PrepareSetConfiguration(block.data(), block.size(), nullptr, &m_Bus),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(Logged("Couldn't register channel notification! STATUS=0xC000009A"));
}

TEST_F(SubstitutionTest, SubstituteCapturesTable)
{
    const WCHAR xy[] = u"XY";
    SubstitutionReplacement replacements[2];
    // The number is the length in bytes without the terminator: XY is two 16-bit units, hence 4.
    // The second replacement is empty and so deletes what its capture spans.
    replacements[0] = {4, {}};
    replacements[0].Text.Set(xy);
    replacements[1] = {0, {}};
    struct Case {
        const char *name;
        // The last two numbers of a capture are its start and its excluded end; -1 means not set.
        // In the first case [5, 6) is handled first and removes f, then [2, 4) turns cd into XY,
        // giving abXYe.
        DfaCapture captures[2];
        uint16_t maximum; // characters
        // In the overlapping case [3, 5) removes de and leaves abcf, then [1, 4) is refused for
        // reaching past 3; its end still lies within the four characters left, so only the
        // comparison with the next capture catches it. In the too long case the empty span [0, 0)
        // inserts XY, and 6 + 2 = 8 exceeds 7.
        std::u16string expected;
        std::string message;
    } cases[] = {
        {"abXYe", {{0, 0, 0, 2, 4}, {0, 0, 0, 5, 6}}, 32, u"abXYe", ""},
        {"unset capture skipped", {{0, 0, 0, 2, 4}, {0, 0, 0, -1, -1}}, 32, u"abXYef", ""},
        {"reversed",
         {{0, 0, 0, 3, 2}, {0, 0, 0, -1, -1}},
         32,
         u"abcdef",
         "Capture is out of bounds. Start,End: 3,2."},
        {"start unset",
         {{0, 0, 0, -1, 2}, {0, 0, 0, -1, -1}},
         32,
         u"abcdef",
         "Capture is out of bounds. Start,End: -1,2."},
        {"past the end",
         {{0, 0, 0, 2, 7}, {0, 0, 0, -1, -1}},
         32,
         u"abcdef",
         "Capture is out of bounds. Start,End: 2,7."},
        {"overlapping",
         {{0, 0, 0, 1, 4}, {0, 0, 0, 3, 5}},
         32,
         u"abcf",
         "Capture is out of bounds. Start,End: 1,4."},
        {"too long",
         {{0, 0, 0, 0, 0}, {0, 0, 0, -1, -1}},
         7,
         u"abcdef",
         "Replacement string is longer than MaximumLength"},
    };
    for (const Case &c : cases) {
        ClearTraceLog();
        // Six characters and 26 zeros make 32 units, the largest maximum in the table, so growing
        // text stays inside the buffer.
        std::u16string buffer = u"abcdef" + std::u16string(26, u'\0');
        UNICODE_STRING text = {12, USHORT(c.maximum * 2), buffer.data()};
        const STATUS status = SubstituteCaptures(&text, c.captures, replacements, 2);
        EXPECT_EQ(status, c.message.empty() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL) << c.name;
        EXPECT_TRUE(std::u16string(buffer.data(), text.Length / 2) == c.expected) << c.name;
        if (!c.message.empty()) {
            EXPECT_TRUE(Logged(c.message)) << c.name;
        }
    }
}

// Random paths, the file name replaced by "N": the enhancer against RE2::Replace.
TEST_F(SubstitutionTest, AgreesWithRe2)
{
    StringSubstitutionEnhancer *enhancer = Prepared();
    // The capture cannot contain a slash, so it is what follows the last one. Both a/b and a/
    // become a/N, the latter through an empty capture, and a path without a slash matches neither
    // expression and stays as it is.
    DeliverFile(CHANNEL, SubstitutionsFile({{".*/([^/]*)", {u"N"}}}));
    const RE2 reference("^(.*)/([^/]*)$");
    // The fixed seed gives the same 300 paths on every run, so a failure can be repeated.
    std::mt19937 random(8111);
    for (int round = 0; round < 300; round++) {
        std::string path;
        for (size_t n = random() % 12; n > 0; n--) {
            path.push_back("ab/."[random() % 4]);
        }
        std::string expected = path;
        RE2::Replace(&expected, reference, "\\1/N");
        // The alphabet is ASCII, so widening each byte to one code unit gives the correct UTF-16
        // text.
        const std::u16string written = Enhanced(enhancer, std::u16string(path.begin(), path.end()));
        EXPECT_TRUE(written == std::u16string(expected.begin(), expected.end()))
            << path << " -> " << expected;
    }
}

// Files swapped while four threads enhance: every text is what one list or the other makes.
TEST_F(SubstitutionTest, SwapWhileEnhancing)
{
    StringSubstitutionEnhancer *enhancer = Prepared();
    const ChannelFiles::Bytes files[2] = {SubstitutionsFile({{"/(a+)/.*", {u"one"}}}),
                                          SubstitutionsFile({{"/a+/(.*)", {u"two"}}})};
    for (IEvent *event : EnhanceWhileSwapping(enhancer, u"/aaa/file", CHANNEL, files)) {
        const std::u16string text = Text(event, EF_RESULT);
        // One list replaces only aaa, the other only file. A result of /one/two would mean that
        // both lists had touched one event, and /aaa/file that none had; either fails here.
        EXPECT_TRUE(text == u"/one/file" || text == u"/aaa/two");
    }
}

} // namespace
