// Differential tests: DFAs built by the test compiler against RE2's anchored whole-string match,
// and forward runs against backward runs of the reversed language on the same input.
#include <random>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "DfaDense.h"
#include "DfaTestSupport.h"
#include "Pool.h"
#include "TraceLogCapture.h"

using namespace DfaBuild;

namespace {

// The characters also differ in UTF-16: the emoji takes a surrogate pair, the others one unit
// each.
const std::vector<std::string> Alphabet = {"a", "b", "c", "é", "€", "😀", "/"};
// Each atom goes unchanged to both RE2 and the test compiler, so it must mean the same in both
// syntaxes.
const std::vector<std::string> ClassAtoms = {"[ab]", "[^a]", "[a-c]", "[é😀]", "[^/é]", ".", "\\w", "[€-😀]"};
// ASCII only, so that RE2's byte offsets are the engine's code-unit positions.
const std::vector<std::string> AsciiAlphabet = {"a", "b", "c", "/"};
// The negated classes also cover characters beyond ASCII, but texts are drawn from the ASCII
// alphabet, so offsets still agree.
const std::vector<std::string> AsciiClassAtoms = {"[ab]", "[^a]", "[a-c]", "[^/]", "\\w"};

// Draws patterns and texts from one seeded stream. Each draw moves the stream on, so an added or
// reordered call changes everything generated after it, and with it the counts the tests check at
// their end.
class RandomRegex {
public:
    explicit RandomRegex(uint32_t seed, const std::vector<std::string> &alphabet = Alphabet,
                         const std::vector<std::string> &classAtoms = ClassAtoms, bool captures = false)
        : rng_(seed), alphabet_(alphabet), classAtoms_(classAtoms), captures_(captures)
    {}

    // Builds a pattern by recursion. At depth 0 only the first two choices remain, a symbol or a
    // class, which ends the recursion. Every choice yields at least one atom, so the result is
    // never empty.
    std::string Pattern(int depth = 3)
    {
        int choice = Pick(depth > 0 ? 6 : 2);
        switch (choice) {
        case 0:
            return alphabet_[Pick(int(alphabet_.size()))];
        case 1:
            return classAtoms_[Pick(int(classAtoms_.size()))];
        case 2:
        case 3: {
            std::string out;
            // The length, 1 to 3, is drawn once in the initializer; drawing it in the condition
            // would pick a new limit on each pass.
            for (int i = 0, n = 1 + Pick(3); i < n; i++) {
                out += Pattern(depth - 1);
            }
            return out;
        }
        case 4:
            // The group confines the alternation when the result is joined to its neighbours: a|b
            // followed by c must become (?:a|b)c, not a|bc.
            return Open() + Pattern(depth - 1) + "|" + Pattern(depth - 1) + ")";
        default: {
            static const char *quantifiers[] = {"*", "+", "?", "{1,2}", "{2}", "{0,3}"};
            // Grouping makes the quantifier cover the whole subpattern and keeps two quantifiers
            // from meeting, as in a*+.
            return Open() + Pattern(depth - 1) + ")" + quantifiers[Pick(6)];
        }
        }
    }

    // The limit counts characters, not bytes: six symbols of the default alphabet can take up to
    // 24 bytes of UTF-8. The empty text is one of the outcomes.
    std::string Text(int maxSymbols)
    {
        std::string out;
        for (int i = 0, n = Pick(maxSymbols + 1); i < n; i++) {
            out += alphabet_[Pick(int(alphabet_.size()))];
        }
        return out;
    }

    // Gives 0 to n - 1. n must be positive, since the remainder by zero is undefined.
    int Pick(int n) { return int(rng_() % uint32_t(n)); }

private:
    // A group: capturing in half the cases when captures are asked for.
    std::string Open() { return captures_ && Pick(2) == 0 ? "(" : "(?:"; }

    std::mt19937 rng_;
    // Both lists are held by reference and must outlive the generator; the ones used here are
    // constants at namespace scope.
    const std::vector<std::string> &alphabet_;
    const std::vector<std::string> &classAtoms_;
    // When false, Open() skips its draw, so turning captures on changes the whole sequence for a
    // given seed.
    bool captures_;
};

bool Re2FullMatch(const RE2 &re, const std::string &text)
{
    return RE2::FullMatch(text, re);
}

TEST(Differential, FixedRegexesAgreeWithRe2)
{
    // Matching texts stand beside near misses. For a{2,3}b?, the texts aa, aaab and aab match,
    // while a has too few and aaaa one too many.
    const std::pair<const char *, std::vector<std::string>> cases[] = {
        {"[a-z]+/[a-z0-9_]+\\.(?:exe|dll|so)", {"usr/lib.so", "usr/lib.s", "/lib.so", "a/b.exe", "a/b.dllx"}},
        {"(?:ab|a)(?:bc|c)", {"abc", "ac", "abbc", "ab", ""}},
        {"a{2,3}b?", {"a", "aa", "aaab", "aaaa", "aab"}},
        {"(?:a|b)*abb", {"abb", "babb", "ab", "aabbb", "abababb"}},
        {"[^/]*\\.txt", {".txt", "a.txt", "a/b.txt", "é😀.txt", "txt"}},
        {"\\d{3}-\\d{4}", {"555-1234", "55-1234", "555-12345", "abc-defg"}},
        {"", {"", "a"}},
        {"(?:)*a", {"a", ""}},
    };
    for (const auto &[pattern, texts] : cases) {
        // The flag lets RE2's dot match a newline too. It is given to RE2 alone, and it opens no
        // group, so group numbers stay as written.
        RE2 re(std::string("(?s)") + pattern);
        ASSERT_TRUE(re.ok()) << pattern;
        DfaBlob dfa = CompiledDfa(pattern);
        ASSERT_EQ(dfa.Validate(), STATUS_SUCCESS);
        for (const std::string &text : texts) {
            EXPECT_EQ(MatchUtf8(dfa, text).matched, Re2FullMatch(re, text) ? 1 : 0)
                << pattern << " on " << text;
        }
    }
}

// Random regexes over a small alphabet of one- to four-byte characters, random strings over the
// same alphabet: forward and backward runs, over UTF-8 and UTF-16 data, all agree with RE2.
TEST(Differential, RandomRegexesAgreeWithRe2)
{
    RandomRegex random(20251216);
    // Counts the texts RE2 accepts, once per text and not per run. Of 12000 texts more than 500
    // must match, or the comparison would mostly see rejections agreeing with each other.
    int matches = 0;
    for (int r = 0; r < 300; r++) {
        std::string pattern = random.Pattern();
        RE2 re("(?s)" + pattern);
        ASSERT_TRUE(re.ok()) << pattern;
        DfaBlob forwards = CompiledDfa(pattern);
        // The direction is fixed when the DFA is compiled; the match calls below are the same for
        // both directions.
        DfaBlob backwards = CompiledDfa(pattern, {InputKind::Unicode, true});
        ASSERT_EQ(forwards.Validate(), STATUS_SUCCESS) << pattern;
        ASSERT_EQ(backwards.Validate(), STATUS_SUCCESS) << pattern;
        for (int t = 0; t < 40; t++) {
            std::string text = random.Text(6);
            const UCHAR expected = Re2FullMatch(re, text) ? 1 : 0;
            matches += expected;
            const std::u16string units = Utf16(text);
            EXPECT_EQ(MatchUtf8(forwards, text).matched, expected) << pattern << " on " << text;
            EXPECT_EQ(MatchUtf8(backwards, text).matched, expected) << pattern << " backwards on " << text;
            EXPECT_EQ(MatchUtf16(forwards, units).matched, expected) << pattern << " UTF-16 on " << text;
            EXPECT_EQ(MatchUtf16(backwards, units).matched, expected)
                << pattern << " UTF-16 backwards on " << text;
        }
    }
    EXPECT_GT(matches, 500) << "the random texts should often match";
}

// RE2's groups of a whole-string match, as capture records: {-1, -1} for a group that did not
// take part.
std::vector<std::pair<int, int>> Re2Groups(const RE2 &re, const std::string &text, bool *matched)
{
    // Slot 0 receives the whole match, so there is one slot more than there are groups, and the
    // loop below starts at 1. The result is of use only when *matched comes back true.
    std::vector<re2::StringPiece> groups(size_t(re.NumberOfCapturingGroups()) + 1);
    *matched = re.Match(text, 0, text.size(), RE2::ANCHOR_BOTH, groups.data(), int(groups.size()));
    std::vector<std::pair<int, int>> out;
    for (size_t i = 1; i < groups.size(); i++) {
        // A null pointer marks a group that took no part, while an empty group still has a
        // position: a(b*)c on ac gives {1, 1}, but the second group of (a)|(b) on a gives {-1,
        // -1}.
        if (groups[i].data() == nullptr) {
            out.push_back({-1, -1});
        } else {
            // The pieces point into text, so the difference is a byte offset. It equals a UTF-16
            // position only as long as the text is ASCII.
            const int start = int(groups[i].data() - text.data());
            out.push_back({start, start + int(groups[i].size())});
        }
    }
    return out;
}

// Keeps only start and end, the two values RE2 can supply. Groups that took no part must already
// be {-1, -1} in the engine's records for the comparison to hold.
std::vector<std::pair<int, int>> EngineGroups(const Outcome &o)
{
    std::vector<std::pair<int, int>> out;
    for (const DfaCapture &c : o.captures) {
        out.push_back({c.Start, c.End});
    }
    return out;
}

TEST(Differential, CapturesAgreeWithRe2)
{
    // In (?:a(b)|c)* the last pass that sets the group wins: abcab gives {4, 5}. A pass through c
    // leaves it alone, so abc keeps {1, 2}, and cc never sets it.
    const std::pair<const char *, std::vector<std::string>> cases[] = {
        {"a(b*)c", {"ac", "abbc", "abc", "ab"}},
        {"(\\w+)/(\\w*)", {"ab/c", "abc/", "a//", "/b"}},
        {"(?:a(b)|c)*", {"", "ab", "cc", "abcab", "abc"}},
        {"([^/]*)/(.*)", {"/", "ab/cd/e", "abc"}},
        {"(a)b|c(d)", {"ab", "cd", "c"}},
        {"(a)|(b)", {"a", "b", "c"}},
        {"([ab])+/(c?)", {"a/", "ab/c", "/c"}},
    };
    for (const auto &[pattern, texts] : cases) {
        RE2 re(std::string("(?s)") + pattern);
        ASSERT_TRUE(re.ok()) << pattern;
        DfaBlob dfa = CompiledDfa(pattern, {InputKind::Utf16});
        const size_t groups = size_t(re.NumberOfCapturingGroups());
        ASSERT_EQ(dfa.Validate(ULONG(groups), ULONG(groups)), STATUS_SUCCESS) << pattern;
        for (const std::string &text : texts) {
            bool matched = false;
            std::vector<std::pair<int, int>> expected = Re2Groups(re, text, &matched);
            Outcome o = MatchUtf16(dfa, Utf16(text), groups);
            ASSERT_EQ(o.matched, matched ? 1 : 0) << pattern << " on " << text;
            if (matched) {
                EXPECT_EQ(EngineGroups(o), expected) << pattern << " on " << text;
            }
        }
    }
}

TEST(Differential, CapturesAPathCannotDecideAreRefused)
{
    // These patterns can match one text with different groups: (a*)(a*) splits aa in three ways,
    // and (?:(a)|a)b takes ab with or without its group.
    for (const char *pattern : {"(a*)(a*)", "(a|ab)(c|bcd)(d*)", "(?:(a)|a)b", "(a*)*", "(.*)(b)(.*)"}) {
        EXPECT_THROW(CompileRegex(pattern, {InputKind::Utf16}), std::invalid_argument) << pattern;
    }
    // Backwards, a capture is refused even here, where only one split is possible.
    EXPECT_THROW(CompileRegex("(a)b", {InputKind::Utf16, true}), std::invalid_argument);
}

// Random regexes with capture groups: where the compiler finds the captures exact, the engine
// reports RE2's groups.
TEST(Differential, RandomCapturesAgreeWithRe2)
{
    RandomRegex random(20260101, AsciiAlphabet, AsciiClassAtoms, true);
    int exact = 0;
    int compared = 0;
    for (int r = 0; r < 400; r++) {
        std::string pattern = random.Pattern();
        RE2 re("(?s)" + pattern);
        ASSERT_TRUE(re.ok()) << pattern;
        const size_t groups = size_t(re.NumberOfCapturingGroups());
        Description description;
        try {
            description = CompileRegex(pattern, {InputKind::Utf16});
        } catch (const std::invalid_argument &) {
            // A refusal is an allowed outcome, so the pattern is skipped; the count of exact
            // patterns checked at the end keeps the test from skipping nearly everything.
            continue;
        }
        // Adds 1 only for a pattern that has a group, since one without groups says nothing about
        // captures.
        exact += groups > 0;
        DfaBlob dfa(description);
        ASSERT_EQ(dfa.Validate(ULONG(groups), ULONG(groups)), STATUS_SUCCESS) << pattern;
        for (int t = 0; t < 30; t++) {
            std::string text = random.Text(8);
            bool matched = false;
            std::vector<std::pair<int, int>> expected = Re2Groups(re, text, &matched);
            Outcome o = MatchUtf16(dfa, Utf16(text), groups);
            ASSERT_EQ(o.matched, matched ? 1 : 0) << pattern << " on " << text;
            if (matched && groups > 0) {
                compared++;
                EXPECT_EQ(EngineGroups(o), expected) << pattern << " on " << text;
            }
        }
    }
    EXPECT_GT(exact, 100) << "most random groups should compile exactly";
    EXPECT_GT(compared, 200) << "the random texts should often match a pattern with groups";
}

// Forward against backward on malformed data too, where RE2 has no say: the steppers must read
// the same symbols from either end, for both input kinds.
TEST(Differential, ForwardsAgreesWithBackwardsOnMalformedData)
{
    RandomRegex random(7);
    // Elements are drawn one at a time, so characters come out whole, cut short or out of order.
    const uint8_t bytes[] = {'a', 'b', 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80, 0xF5, 0xE2, 0x82, 0xF4, 0x90};
    const char16_t units[] = {u'a', u'b', 0xD83D, 0xDE00, 0xE9, 0xDBFF};
    for (int r = 0; r < 150; r++) {
        std::string pattern = random.Pattern();
        for (InputKind kind : {InputKind::Unicode, InputKind::Utf16}) {
            if (kind == InputKind::Utf16 && pattern.find('[') != std::string::npos) {
                continue; // the compiler takes no classes above U+FFFF for code units
            }
            DfaBlob forwards = CompiledDfa(pattern, {kind, false});
            DfaBlob backwards = CompiledDfa(pattern, {kind, true});
            for (int t = 0; t < 30; t++) {
                std::string data;
                std::u16string text;
                // One length, 0 to 7, serves both inputs. Their contents are unrelated, and each
                // is compared only with itself read from the other end.
                for (int i = 0, n = random.Pick(8); i < n; i++) {
                    data.push_back(char(bytes[random.Pick(sizeof(bytes))]));
                    // The 6 is the number of entries in units and has to change with it.
                    text.push_back(units[random.Pick(6)]);
                }
                EXPECT_EQ(MatchUtf8(forwards, data).matched, MatchUtf8(backwards, data).matched) << pattern;
                EXPECT_EQ(MatchUtf16(forwards, text).matched, MatchUtf16(backwards, text).matched) << pattern;
            }
        }
    }
}

// The state-index-free layout (and the version 2 header) address states by entry index; the
// language must not change.
TEST(Differential, LayoutsAgree)
{
    RandomRegex random(99);
    for (int r = 0; r < 60; r++) {
        std::string pattern = random.Pattern();
        DfaBlob indexed = CompiledDfa(pattern);
        CompileOptions direct;
        direct.stateIndexTable = false;
        DfaBlob byEntry = CompiledDfa(pattern, direct);
        // The same options are reused, so the version 2 DFA also lacks the state index table. The
        // DFA before it must be compiled before this change.
        direct.version = 2;
        DfaBlob v2 = CompiledDfa(pattern, direct);
        ASSERT_EQ(byEntry.Validate(), STATUS_SUCCESS);
        ASSERT_EQ(v2.Validate(), STATUS_SUCCESS);
        for (int t = 0; t < 20; t++) {
            std::string text = random.Text(6);
            // The indexed layout is the reference here; its agreement with RE2 is checked by the
            // tests above.
            UCHAR expected = MatchUtf8(indexed, text).matched;
            EXPECT_EQ(MatchUtf8(byEntry, text).matched, expected);
            EXPECT_EQ(MatchUtf8(v2, text).matched, expected);
        }
    }
}

// The capture records as they lie in memory, every field compared.
std::string CaptureBytes(const Outcome &o)
{
    // Comparing raw bytes also covers fields that EngineGroups leaves out. Without captures the
    // string is empty.
    return std::string(reinterpret_cast<const char *>(o.captures.data()),
                       o.captures.size() * sizeof(DfaCapture));
}

// A DFA's step table gives the runs its entry lists give: the same match, value and captures, over
// lists whose separators step from the lists, in every layout and direction; a table is used only
// with the DFA it was built from, and a multi DFA or a refused block gets none.
TEST(Differential, StepTableAgreesWithEntryLists)
{
    using Table = std::unique_ptr<DfaDenseTable, decltype(&DfaFreeDenseTable)>;
    RandomRegex random(20261218, AsciiAlphabet, AsciiClassAtoms, true);
    // Cuts at each bar and keeps empty strings: a||b gives a, an empty string and b. The alphabet
    // has no bar, so bars come only from the joining loop below. Widening each char this way is
    // right for ASCII only.
    const auto split = [](const std::string &text) {
        std::vector<std::u16string> list(1);
        for (char c : text) {
            if (c == '|') {
                list.emplace_back();
            } else {
                list.back().push_back(char16_t(c));
            }
        }
        return list;
    };
    int tables = 0, matches = 0;
    for (int r = 0; r < 300; r++) {
        // One to three parts, each a string of the list.
        const int parts = random.Pick(3);
        std::string pattern = random.Pattern();
        for (int part = 0; part < parts; part++) {
            // The escaped zero symbol stands in the pattern where the bar stands in the text,
            // between two strings of the list. With parts at 2 there are two separators and three
            // strings.
            pattern += "\\x00" + random.Pattern(2);
        }
        CompileOptions options;
        options.kind = InputKind::Utf16;
        options.acceptValue = uint16_t(1 + r);
        // Each variation comes alone, by the remainder of r: 1 runs backwards, 2 drops the state
        // index table, 3 uses version 2, and 0 and 4 keep the plain forward layout.
        options.backwards = r % 5 == 1;
        options.stateIndexTable = r % 5 != 2;
        options.version = r % 5 == 3 ? 2 : 5;
        Description description;
        try {
            description = CompileRegex(pattern, options);
        } catch (const std::invalid_argument &) {
            continue;
        }
        DfaBlob dfa(description);
        // RE2 only counts the groups here; the expected outcome comes from the entry lists.
        const size_t groups = size_t(RE2("(?s)" + pattern).NumberOfCapturingGroups());
        ASSERT_EQ(dfa.Validate(0, ULONG(groups)), STATUS_SUCCESS) << pattern;
        // The deleter frees the table even when a failed assertion leaves the test early. Being
        // declared after the DFA, the table is also destroyed before it.
        Table table(DfaBuildDenseTable(dfa.get()), DfaFreeDenseTable);
        ASSERT_NE(table, nullptr) << pattern;
        tables++;
        for (int t = 0; t < 30; t++) {
            std::string text = random.Text(8);
            for (int part = 0; part < parts; part++) {
                text += "|" + random.Text(4);
            }
            const std::vector<std::u16string> list = split(text);
            const Outcome expected = MatchLargeList(dfa, list, groups);
            const Outcome o = MatchLargeList(dfa, list, groups, table.get());
            matches += expected.matched;
            ASSERT_EQ(o.status, STATUS_SUCCESS);
            EXPECT_EQ(o.matched, expected.matched) << pattern << " on " << text;
            EXPECT_EQ(o.result, expected.result) << pattern << " on " << text;
            // Compared without a match too, so both ways of running must leave the same records
            // behind on failure.
            EXPECT_EQ(CaptureBytes(o), CaptureBytes(expected)) << pattern << " on " << text;
        }
    }
    EXPECT_GT(tables, 200);
    EXPECT_GT(matches, 150) << "the random lists should often match";

    // Another DFA's table is left unused.
    DfaBlob ab = CompiledDfa("ab", {InputKind::Utf16});
    DfaBlob other = CompiledDfa("cd", {InputKind::Utf16});
    Table table(DfaBuildDenseTable(other.get()), DfaFreeDenseTable);
    ASSERT_NE(table, nullptr);
    // If the table for cd were used, both of these results would flip.
    EXPECT_EQ(MatchLargeList(ab, {u"ab"}, 0, table.get()).matched, 1);
    EXPECT_EQ(MatchLargeList(ab, {u"cd"}, 0, table.get()).matched, 0);
    // A multi DFA has no table of its own.
    MultiDescription multi;
    multi.members = {BuildDfa(CompileRegex("ab", {InputKind::Utf16}))};
    DfaBlob multiDfa(BuildMulti(multi));
    ASSERT_EQ(multiDfa.Validate(), STATUS_SUCCESS);
    EXPECT_EQ(DfaBuildDenseTable(multiDfa.get()), nullptr);
    // A refused block: no table, and a line.
    TraceLogCapture trace(TRACE_ERROR);
    // The trace is already capturing, so it sees the failure's line. The same builder succeeded
    // just above, which leaves the refused allocation as the cause of the null result.
    PoolFaults::FailTag(PoolTag("DfaD"));
    EXPECT_EQ(DfaBuildDenseTable(ab.get()), nullptr);
    // Ends the fault before anything else allocates; left on, it would reach later tests.
    PoolFaults::Reset();
    EXPECT_NE(trace.Text().find("Could not allocate"), std::string::npos) << trace.Text();
}

} // namespace
