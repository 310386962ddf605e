// Differential tests: DFAs built by the test compiler against RE2's anchored whole-string match,
// and forward runs against backward runs of the reversed language on the same input.
#include <random>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "DfaTestSupport.h"

using namespace DfaBuild;

namespace {

const std::vector<std::string> Alphabet = {"a", "b", "c", "é", "€", "😀", "/"};
const std::vector<std::string> ClassAtoms = {"[ab]", "[^a]", "[a-c]", "[é😀]", "[^/é]", ".", "\\w", "[€-😀]"};

class RandomRegex {
public:
    explicit RandomRegex(uint32_t seed) : rng_(seed) {}

    std::string Pattern(int depth = 3)
    {
        int choice = Pick(depth > 0 ? 6 : 2);
        switch (choice) {
        case 0:
            return Alphabet[Pick(int(Alphabet.size()))];
        case 1:
            return ClassAtoms[Pick(int(ClassAtoms.size()))];
        case 2:
        case 3: {
            std::string out;
            for (int i = 0, n = 1 + Pick(3); i < n; i++) {
                out += Pattern(depth - 1);
            }
            return out;
        }
        case 4:
            return "(?:" + Pattern(depth - 1) + "|" + Pattern(depth - 1) + ")";
        default: {
            static const char *quantifiers[] = {"*", "+", "?", "{1,2}", "{2}", "{0,3}"};
            return "(?:" + Pattern(depth - 1) + ")" + quantifiers[Pick(6)];
        }
        }
    }

    std::string Text(int maxSymbols)
    {
        std::string out;
        for (int i = 0, n = Pick(maxSymbols + 1); i < n; i++) {
            out += Alphabet[Pick(int(Alphabet.size()))];
        }
        return out;
    }

    int Pick(int n) { return int(rng_() % uint32_t(n)); }

private:
    std::mt19937 rng_;
};

bool Re2FullMatch(const RE2 &re, const std::string &text)
{
    return RE2::FullMatch(text, re);
}

TEST(Differential, FixedRegexesAgreeWithRe2)
{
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
    int matches = 0;
    for (int r = 0; r < 300; r++) {
        std::string pattern = random.Pattern();
        RE2 re("(?s)" + pattern);
        ASSERT_TRUE(re.ok()) << pattern;
        DfaBlob forwards = CompiledDfa(pattern);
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

// Forward against backward on malformed data too, where RE2 has no say: the steppers must read
// the same symbols from either end, for both input kinds.
TEST(Differential, ForwardsAgreesWithBackwardsOnMalformedData)
{
    RandomRegex random(7);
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
                for (int i = 0, n = random.Pick(8); i < n; i++) {
                    data.push_back(char(bytes[random.Pick(sizeof(bytes))]));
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
        direct.version = 2;
        DfaBlob v2 = CompiledDfa(pattern, direct);
        ASSERT_EQ(byEntry.Validate(), STATUS_SUCCESS);
        ASSERT_EQ(v2.Validate(), STATUS_SUCCESS);
        for (int t = 0; t < 20; t++) {
            std::string text = random.Text(6);
            UCHAR expected = MatchUtf8(indexed, text).matched;
            EXPECT_EQ(MatchUtf8(byEntry, text).matched, expected);
            EXPECT_EQ(MatchUtf8(v2, text).matched, expected);
        }
    }
}

} // namespace
