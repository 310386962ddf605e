/*
 * Checks the routines for counted UTF-16 strings: setting up, copying, appending, validating,
 * duplicating, case mapping, comparing and converting to UTF-8. Length and MaximumLength are
 * bytes, so n units give a Length of 2n, and many cases sit right at the limit of a 16-bit count
 * or of the room offered. Validation, duplication and comparison are driven by tables. Tests that
 * arm a pool fault as their last step rely on TearDown to clear it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Rtl.h"
#include "StringTestSupport.h"

namespace {
struct RtlUnicodeStringTest : ::testing::Test {
    void TearDown() override { PoolFaults::Reset(); }
};

TEST_F(RtlUnicodeStringTest, InitCountsUnitsAndCapsAt0xFFFC)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, u"abc");
    EXPECT_EQ(s.Length, 6);
    EXPECT_EQ(s.MaximumLength, 8);

    // 40000 units are 80000 bytes, too many for a 16-bit count. Length is cut to 0xFFFC so that
    // MaximumLength, two bytes more for the terminator, is still an even value that fits.
    std::u16string huge(40000, u'x');
    RtlInitUnicodeString(&s, huge.c_str());
    EXPECT_EQ(s.Length, 0xFFFC);
    EXPECT_EQ(s.MaximumLength, 0xFFFE);

    RtlInitUnicodeString(&s, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 0);
    EXPECT_EQ(s.Buffer, nullptr);
}

TEST_F(RtlUnicodeStringTest, InitExRefusesTextsLongerThan0xFFFCBytes)
{
    // Odd starting values, so that a string left alone can be told from one that was cleared.
    UNICODE_STRING s{1, 2, nullptr};
    // 0x7FFE units are 0xFFFC bytes, the longest text accepted. One unit more would need 0x10000
    // bytes with its terminator, and this routine refuses it where RtlInitUnicodeString cuts it
    // short.
    std::u16string longest(0x7FFE, u'x');
    std::u16string tooLong(0x7FFF, u'x');
    EXPECT_EQ(RtlInitUnicodeStringEx(&s, tooLong.c_str()), STATUS_NAME_TOO_LONG);
    EXPECT_EQ(s.Length, 1) << "a refused text leaves the string alone";
    EXPECT_EQ(RtlInitUnicodeStringEx(&s, longest.c_str()), STATUS_SUCCESS);
    EXPECT_EQ(s.Length, 0xFFFC);
    EXPECT_EQ(s.MaximumLength, 0xFFFE);
    EXPECT_EQ(RtlInitUnicodeStringEx(&s, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(s.Buffer, nullptr);
}

TEST_F(RtlUnicodeStringTest, CopyTruncatesToRoomAndTerminatesWhenItFits)
{
    std::u16string text = u"abcdef";
    UNICODE_STRING source = View(text);
    WCHAR buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), 0x7777);

    // Eight bytes hold four units, so the text is cut and the fifth unit keeps its filler.
    UNICODE_STRING dst{0, 8, buffer};
    RtlCopyUnicodeString(&dst, &source);
    EXPECT_EQ(Text(dst), u"abcd");
    EXPECT_EQ(buffer[4], 0x7777) << "no room for a terminator";

    // Twelve bytes of text and two for the terminator now fit in 16.
    dst.MaximumLength = 16;
    RtlCopyUnicodeString(&dst, &source);
    EXPECT_EQ(Text(dst), u"abcdef");
    EXPECT_EQ(buffer[6], 0);

    // A null source empties the destination, just as the 8-bit copy does.
    RtlCopyUnicodeString(&dst, nullptr);
    EXPECT_EQ(dst.Length, 0);
}

TEST_F(RtlUnicodeStringTest, AppendTextChecksRoomAndTerminates)
{
    WCHAR buffer[6] = {u'a', u'b', 0};
    UNICODE_STRING dst{4, 10, buffer};
    // Null text counts as nothing to append and is not an error.
    EXPECT_EQ(RtlAppendUnicodeToString(&dst, nullptr), STATUS_SUCCESS);
    // Four bytes used plus eight make 12, above the limit of 10. A refused append changes nothing,
    // so the next one starts from the same state.
    EXPECT_EQ(RtlAppendUnicodeToString(&dst, u"cdef"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(dst.Length, 4);
    EXPECT_EQ(RtlAppendUnicodeToString(&dst, u"cd"), STATUS_SUCCESS);
    EXPECT_EQ(Text(dst), u"abcd");
    EXPECT_EQ(buffer[4], 0);
    // The text grows from 8 to exactly 10 bytes. The terminator is optional: it is written when
    // there is room, and its absence is no failure.
    EXPECT_EQ(RtlAppendUnicodeToString(&dst, u"e"), STATUS_SUCCESS);
    EXPECT_EQ(Text(dst), u"abcde") << "fills the buffer exactly; no terminator then";

    std::u16string tooLong(0x7FFF, u'x');
    // The text is 0xFFFE bytes, equal to MaximumLength, and is still refused, so a tighter limit
    // applies to the text's own length. With a null Buffer, the refusal must also come before any
    // write.
    UNICODE_STRING big{0, 0xFFFE, nullptr};
    EXPECT_EQ(RtlAppendUnicodeToString(&big, tooLong.c_str()), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(RtlUnicodeStringTest, AppendStartsAtTheLastWholeUnit)
{
    WCHAR buffer[6] = {u'a', u'b', u'c', 0};
    // Five bytes hold two whole units, so writing starts at unit 2 and replaces the 'c'. The new
    // Length is 4 + 4 = 8, not 5 + 4 = 9.
    UNICODE_STRING dst{5, 12, buffer}; // an odd length: the half unit is overwritten
    ASSERT_EQ(RtlAppendUnicodeToString(&dst, u"XY"), STATUS_SUCCESS);
    EXPECT_EQ(dst.Length, 8);
    EXPECT_EQ(Text(dst), u"abXY");

    // The room check counts the half unit: 5 + 4 bytes do not fit in 8.
    WCHAR tight[4] = {u'a', u'b', u'c', 0};
    UNICODE_STRING full{5, 8, tight};
    // Measured from the last whole unit the text would end at byte 8 and fit, so this pins the
    // check to the raw Length. Both append forms have to agree, and the untouched 'c' shows that
    // nothing was written.
    EXPECT_EQ(RtlAppendUnicodeToString(&full, u"XY"), STATUS_BUFFER_TOO_SMALL);
    std::u16string xy = u"XY";
    UNICODE_STRING counted = View(xy);
    EXPECT_EQ(RtlAppendUnicodeStringToString(&full, &counted), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(full.Length, 5);
    EXPECT_EQ(tight[2], u'c');
}

TEST_F(RtlUnicodeStringTest, AppendCountedString)
{
    WCHAR buffer[8] = {u'a', 0};
    UNICODE_STRING dst{2, 12, buffer};
    std::u16string more = u"bcd";
    std::u16string none;
    UNICODE_STRING source = View(more), empty = View(none);
    EXPECT_EQ(RtlAppendUnicodeStringToString(&dst, &empty), STATUS_SUCCESS);
    // 2 + 6 = 8 of the 12 bytes are used after this call. The same append again would need 14 and
    // is refused.
    EXPECT_EQ(RtlAppendUnicodeStringToString(&dst, &source), STATUS_SUCCESS);
    EXPECT_EQ(RtlAppendUnicodeStringToString(&dst, &source), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Text(dst), u"abcd");
    EXPECT_EQ(buffer[4], 0);
}

TEST_F(RtlUnicodeStringTest, ToAnsiAllocatesTheUtf8LengthPlusOne)
{
    std::u16string text = u"path/x";
    UNICODE_STRING source = View(text);
    ANSI_STRING dst{};
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&dst, &source, true), STATUS_SUCCESS);
    EXPECT_EQ(Text(dst), "path/x");
    EXPECT_EQ(dst.MaximumLength, 7);
    EXPECT_EQ(dst.Buffer[6], 0);
    RtlFreeAnsiString(&dst);

    // Text whose UTF-8 form is longer than its unit count converts too.
    std::u16string wide = u"/home/r\u00E9sum\u00E9/\u6587\U0001F600";
    UNICODE_STRING wideSource = View(wide);
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&dst, &wideSource, true), STATUS_SUCCESS);
    EXPECT_EQ(Text(dst), "/home/r\xC3\xA9sum\xC3\xA9/\xE6\x96\x87\xF0\x9F\x98\x80");
    EXPECT_EQ(dst.MaximumLength, dst.Length + 1);
    EXPECT_EQ(dst.Buffer[dst.Length], 0);
    RtlFreeAnsiString(&dst);

    // A UTF-8 form that a 16-bit length cannot hold.
    std::u16string huge(0x6000, u'\u20AC');
    UNICODE_STRING hugeSource = View(huge);
    // A pointer that is never followed; it only makes visible that the failing call sets Buffer to
    // null.
    dst.Buffer = reinterpret_cast<char *>(1);
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&dst, &hugeSource, true), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(dst.Buffer, nullptr);

    PoolFaults::FailTag(POOL_TAG_RTL_STRING);
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&dst, &source, true), STATUS_NO_MEMORY);
}

TEST_F(RtlUnicodeStringTest, ToAnsiIntoCallerBuffer)
{
    std::u16string text = u"caf\u00E9";
    UNICODE_STRING source = View(text);
    char buffer[8];
    // Lack of room has two statuses here: a MaximumLength of zero gives STATUS_BUFFER_OVERFLOW,
    // while five bytes, enough for the text but not its zero byte, give STATUS_BUFFER_TOO_SMALL.
    ANSI_STRING dst{0, 0, buffer};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&dst, &source, false), STATUS_BUFFER_OVERFLOW);
    dst.MaximumLength = 5; // the UTF-8 length: no room for the zero byte
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&dst, &source, false), STATUS_BUFFER_TOO_SMALL);
    dst.MaximumLength = 6;
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&dst, &source, false), STATUS_SUCCESS);
    EXPECT_EQ(Text(dst), "caf\xC3\xA9");
    EXPECT_EQ(buffer[5], 0);

    // A high surrogate without its partner cannot be encoded. The destination has room for six
    // bytes, so the text is the cause of the failure.
    std::u16string lone{u'a', 0xD800};
    UNICODE_STRING malformed = View(lone);
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&dst, &malformed, false), STATUS_UNSUCCESSFUL);
}

struct ValidateCase {
    const char *name;
    ULONG flags;
    USHORT length, maximum;
    // The table cannot hold the address of the test's local buffer, so it only says whether to
    // pass one.
    bool withBuffer;
    STATUS status;
};

class RtlValidateUnicodeStringTable : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(RtlValidateUnicodeStringTable, Checks)
{
    const ValidateCase &c = GetParam();
    WCHAR buffer[4] = {};
    UNICODE_STRING s{c.length, c.maximum, c.withBuffer ? buffer : nullptr};
    EXPECT_EQ(RtlValidateUnicodeString(c.flags, &s), c.status);
}

// Each failing case breaks one rule and keeps the others: flags must be zero, both counts even,
// Length at most MaximumLength, and a non-empty string needs a Buffer. A null Buffer is valid when
// both counts are zero.
INSTANTIATE_TEST_SUITE_P(
    Table, RtlValidateUnicodeStringTable,
    ::testing::Values(ValidateCase{"Good", 0, 4, 8, true, STATUS_SUCCESS},
                      ValidateCase{"EmptyNoBuffer", 0, 0, 0, false, STATUS_SUCCESS},
                      ValidateCase{"Flags", 1, 4, 8, true, STATUS_INVALID_PARAMETER},
                      ValidateCase{"OddLength", 0, 3, 8, true, STATUS_INVALID_PARAMETER},
                      ValidateCase{"OddMaximum", 0, 4, 7, true, STATUS_INVALID_PARAMETER},
                      ValidateCase{"LengthAboveMaximum", 0, 8, 4, true, STATUS_INVALID_PARAMETER},
                      ValidateCase{"TextWithoutBuffer", 0, 2, 2, false, STATUS_INVALID_PARAMETER}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RtlUnicodeStringTest, ValidateAcceptsNull)
{
    EXPECT_EQ(RtlValidateUnicodeString(0, nullptr), STATUS_SUCCESS);
    // Flags are checked even when there is no string to look at.
    EXPECT_EQ(RtlValidateUnicodeString(2, nullptr), STATUS_INVALID_PARAMETER);
}

struct DuplicateCase {
    const char *name;
    ULONG flags;
    int source; // 0 null, 1 empty, 2 "abc"
    STATUS status;
    bool expectBuffer;
    USHORT length, maximum;
};

class RtlDuplicateUnicodeStringTable : public ::testing::TestWithParam<DuplicateCase> {
protected:
    void TearDown() override { PoolFaults::Reset(); }
};

TEST_P(RtlDuplicateUnicodeStringTable, Duplicates)
{
    const DuplicateCase &c = GetParam();
    std::u16string text = c.source == 2 ? u"abc" : u"";
    UNICODE_STRING source = View(text);
    // Filler counts show that a refused call leaves the destination as it was.
    UNICODE_STRING copy{0x7777, 0x7777, nullptr};
    EXPECT_EQ(RtlDuplicateUnicodeString(c.flags, c.source == 0 ? nullptr : &source, &copy), c.status);
    if (QV_FAILED(c.status)) {
        EXPECT_EQ(copy.Length, 0x7777);
        // Nothing was allocated on failure, so there is nothing to free.
        return;
    }
    EXPECT_EQ(copy.Length, c.length);
    EXPECT_EQ(copy.MaximumLength, c.maximum);
    EXPECT_EQ(copy.Buffer != nullptr, c.expectBuffer);
    if (copy.Buffer != nullptr) {
        // The duplicate must own separate storage, since it is freed below while the source lives
        // on.
        EXPECT_NE(copy.Buffer, source.Buffer);
        EXPECT_EQ(Text(copy), text);
        if ((c.flags & 1) != 0) {
            EXPECT_EQ(copy.Buffer[copy.Length / 2], 0);
        }
    }
    // Some successful cases end with a null Buffer, so the free has to accept that too.
    RtlFreeUnicodeString(&copy);
}

// Flag 1 adds a terminator, which raises MaximumLength from 6 to 8 for "abc". Flag 2 asks for a
// buffer even when the text is empty and is accepted only together with 1: 3 gives an empty source
// a two-byte block holding just the terminator, while 2 alone is refused. Without flag 2, an empty
// source succeeds with a null Buffer and zero counts. A null source behaves like an empty one
// throughout.
INSTANTIATE_TEST_SUITE_P(
    Table, RtlDuplicateUnicodeStringTable,
    ::testing::Values(DuplicateCase{"Plain", 0, 2, STATUS_SUCCESS, true, 6, 6},
                      DuplicateCase{"Terminated", 1, 2, STATUS_SUCCESS, true, 6, 8},
                      DuplicateCase{"TerminatedAllocateEmpty", 3, 2, STATUS_SUCCESS, true, 6, 8},
                      DuplicateCase{"AllocateWithoutTerminate", 2, 2, STATUS_INVALID_PARAMETER, false, 0, 0},
                      DuplicateCase{"FlagsFour", 4, 2, STATUS_INVALID_PARAMETER, false, 0, 0},
                      DuplicateCase{"NullSource", 0, 0, STATUS_SUCCESS, false, 0, 0},
                      DuplicateCase{"NullSourceTerminated", 1, 0, STATUS_SUCCESS, false, 0, 0},
                      DuplicateCase{"NullSourceAllocated", 3, 0, STATUS_SUCCESS, true, 0, 2},
                      DuplicateCase{"EmptySource", 1, 1, STATUS_SUCCESS, false, 0, 0},
                      DuplicateCase{"EmptySourceAllocated", 3, 1, STATUS_SUCCESS, true, 0, 2}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RtlUnicodeStringTest, DuplicateLimitsAndFailures)
{
    std::u16string text = u"abc";
    UNICODE_STRING source = View(text);
    EXPECT_EQ(RtlDuplicateUnicodeString(1, &source, nullptr), STATUS_INVALID_PARAMETER);

    // The odd Length makes this source invalid by the rules of RtlValidateUnicodeString, and the
    // duplicate is refused.
    UNICODE_STRING invalid{3, 6, text.data()};
    UNICODE_STRING copy{};
    EXPECT_EQ(RtlDuplicateUnicodeString(1, &invalid, &copy), STATUS_INVALID_PARAMETER);

    std::u16string longest(0x7FFF, u'x');
    // 0xFFFE bytes plus a terminator would be 0x10000, beyond a 16-bit MaximumLength. Without the
    // terminator flag the same text fits exactly and is copied.
    UNICODE_STRING full{0xFFFE, 0xFFFE, longest.data()};
    EXPECT_EQ(RtlDuplicateUnicodeString(1, &full, &copy), STATUS_NAME_TOO_LONG);
    ASSERT_EQ(RtlDuplicateUnicodeString(0, &full, &copy), STATUS_SUCCESS) << "no terminator needed";
    EXPECT_EQ(copy.MaximumLength, 0xFFFE);
    RtlFreeUnicodeString(&copy);

    PoolFaults::FailTag(POOL_TAG_RTL_STRING);
    EXPECT_EQ(RtlDuplicateUnicodeString(1, &source, &copy), STATUS_NO_MEMORY);
}

TEST_F(RtlUnicodeStringTest, CaseMappingTouchesOnlyAsciiLetters)
{
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'a'), u'A');
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'z'), u'Z');
    // Letters outside ASCII come back unchanged in both directions, which is why a
    // case-insensitive comparison still tells them apart.
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'\u00E9'), u'\u00E9');
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'{'), u'{');
    EXPECT_EQ(RtlDowncaseUnicodeChar(u'A'), u'a');
    EXPECT_EQ(RtlDowncaseUnicodeChar(u'Z'), u'z');
    EXPECT_EQ(RtlDowncaseUnicodeChar(u'\u00C9'), u'\u00C9');
    // '@' directly precedes 'A', as '{' directly follows 'z', so these guard the edges of the
    // letter ranges.
    EXPECT_EQ(RtlDowncaseUnicodeChar(u'@'), u'@');
}

// The anonymous namespace keeps this type separate from the CompareCase of the 8-bit tests, which
// has other string members.
struct CompareCase {
    std::u16string a, b;
    bool caseInsensitive;
    int sign;
};

class RtlCompareUnicodeTable : public ::testing::TestWithParam<CompareCase> {};

TEST_P(RtlCompareUnicodeTable, CompareEqualAndPrefixAgree)
{
    CompareCase c = GetParam();
    UNICODE_STRING a = View(c.a), b = View(c.b);
    LONG result = RtlCompareUnicodeString(&a, &b, c.caseInsensitive);
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
    EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.caseInsensitive), c.sign == 0);
    // Works out the expected prefix answer from the comparison routine, by comparing just the
    // first c.a.size() units of both. The size test must come first, because otherwise the
    // comparison would read beyond the end of a shorter b. An empty a is a prefix of any b.
    bool aPrefixOfB =
        c.a.size() <= c.b.size() &&
        RtlCompareUnicodeStrings(a.Buffer, c.a.size(), b.Buffer, c.a.size(), c.caseInsensitive) == 0;
    EXPECT_EQ(RtlPrefixUnicodeString(&a, &b, c.caseInsensitive), aPrefixOfB);
}

// Without case folding 'S' (0x53) sorts below 's' (0x73), hence -1 for the second path pair. The
// accented pair differs even with folding on, as 0xE9 against 0xC9, because only ASCII letters are
// folded. "Ab" and "aBc" match as far as the shorter one goes, so the length decides.
INSTANTIATE_TEST_SUITE_P(
    Table, RtlCompareUnicodeTable,
    ::testing::Values(CompareCase{u"", u"", false, 0}, CompareCase{u"abc", u"abc", false, 0},
                      CompareCase{u"abc", u"ABC", false, 1}, CompareCase{u"abc", u"ABC", true, 0},
                      CompareCase{u"ab", u"abc", false, -1}, CompareCase{u"Ab", u"aBc", true, -1},
                      // Long enough for the eight-byte blocks; the case difference sits in the middle.
                      CompareCase{u"/opt/veldmark/bin/Sensor", u"/OPT/Veldmark/bin/sensor", true, 0},
                      CompareCase{u"/opt/veldmark/bin/Sensor", u"/opt/veldmark/bin/sensor", false, -1},
                      CompareCase{u"\u00E9", u"\u00C9", true, 1}, CompareCase{u"\uFFFF", u"a", false, 1}));

TEST_F(RtlUnicodeStringTest, CompareGivesDifferenceOrCountDifference)
{
    // Counts are in units here, not bytes. The first differing unit gives the result, 'c' - 'd' =
    // -1; if none differs, the counts do, 5 - 2 = 3.
    EXPECT_EQ(RtlCompareUnicodeStrings(u"abc", 3, u"abd", 3, false), -1);
    EXPECT_EQ(RtlCompareUnicodeStrings(u"abcde", 5, u"ab", 2, false), 3);
    EXPECT_EQ(RtlCompareUnicodeStrings(u"a", 1, u"A", 1, true), 0);
    // 0xFFFF - 1 = 0xFFFE. Taken as signed 16-bit values the result would be -2 and the order
    // would flip.
    EXPECT_EQ(RtlCompareUnicodeStrings(u"\uFFFF", 1, u"\u0001", 1, false), 0xFFFE)
        << "units compare unsigned";
}
} // namespace
