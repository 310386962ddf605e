/*
 * Checks the routines for counted 8-bit strings: setting up, copying, appending, comparing,
 * upper-casing and converting to UTF-16. Length and MaximumLength are byte counts and a terminator
 * is not always present, so the tests look at the counts and at the bytes behind the text
 * separately. Conversions called with true allocate their buffer, which the test then hands to
 * RtlFreeUnicodeString. These are plain tests without a fixture, so the one that arms a pool fault
 * must also reset it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Rtl.h"
#include "StringTestSupport.h"

namespace {
TEST(RtlInitAnsiString, CountsTheTextAndCapsLongOnes)
{
    ANSI_STRING s;
    RtlInitAnsiString(&s, "hello");
    // MaximumLength counts the terminator that Length leaves out: 5 and 5 + 1.
    EXPECT_EQ(s.Length, 5);
    EXPECT_EQ(s.MaximumLength, 6);

    RtlInitAnsiString(&s, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 0);
    EXPECT_EQ(s.Buffer, nullptr);

    // MaximumLength is a 16-bit count that must hold Length + 1, so Length stops at 0xFFFE. A text
    // of 0x12345 bytes gets that cap as well, not the 0x2345 that plain truncation to 16 bits
    // would give.
    struct {
        size_t length;
        USHORT expectedLength, expectedMaximum;
    } const cases[] = {{0xFFFD, 0xFFFD, 0xFFFE},
                       {0xFFFE, 0xFFFE, 0xFFFF},
                       {0xFFFF, 0xFFFE, 0xFFFF},
                       {0x12345, 0xFFFE, 0xFFFF}};
    for (const auto &c : cases) {
        std::string text(c.length, 'x');
        RtlInitAnsiString(&s, text.c_str());
        EXPECT_EQ(s.Length, c.expectedLength) << c.length;
        EXPECT_EQ(s.MaximumLength, c.expectedMaximum) << c.length;
    }
}

TEST(RtlCopyString, CopiesWhatFitsWithoutTerminator)
{
    std::string source = "abcdef";
    ANSI_STRING src = View(source);
    char buffer[8] = "zzzzzzz";
    // Only four bytes of the eight are offered, so "abcdef" is cut to "abcd". The fifth byte keeps
    // its 'z', which proves that no terminator is written past the limit.
    ANSI_STRING dst{0, 4, buffer};
    RtlCopyString(&dst, &src);
    EXPECT_EQ(dst.Length, 4);
    EXPECT_EQ(std::string(buffer, 5), "abcdz");

    dst.MaximumLength = 8;
    // A null source empties the destination instead of leaving the old text in place.
    RtlCopyString(&dst, nullptr);
    EXPECT_EQ(dst.Length, 0);
}

TEST(RtlAppendStringToString, ChecksRoomAndAppends)
{
    char buffer[6] = "ab";
    // Two of five bytes are used. Four more would make 6 and are refused whole, with Length still
    // 2; three more make exactly 5 and are accepted, since no room for a terminator is demanded.
    ANSI_STRING dst{2, 5, buffer};
    std::string more = "cde";
    std::string tooMuch = "cdef";
    std::string none;
    ANSI_STRING a = View(more), b = View(tooMuch), empty = View(none);
    EXPECT_EQ(RtlAppendStringToString(&dst, &b), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(dst.Length, 2);
    EXPECT_EQ(RtlAppendStringToString(&dst, &empty), STATUS_SUCCESS);
    EXPECT_EQ(RtlAppendStringToString(&dst, &a), STATUS_SUCCESS);
    EXPECT_EQ(Text(dst), "abcde");
}

TEST(RtlUpperChar, MapsOnlyLowerCaseLettersAndDelete)
{
    EXPECT_EQ(RtlUpperChar('a'), 'A');
    EXPECT_EQ(RtlUpperChar('z'), 'Z');
    EXPECT_EQ(RtlUpperChar('Q'), 'Q');
    // '{' directly follows 'z' and '`' directly precedes 'a', so these two catch a range check
    // that is off by one.
    EXPECT_EQ(RtlUpperChar('{'), '{');
    EXPECT_EQ(RtlUpperChar('`'), '`');
    // 0x7F becomes zero instead of mapping to itself, while 0xE9 comes back unchanged.
    EXPECT_EQ(RtlUpperChar(0x7F), 0);
    EXPECT_EQ(RtlUpperChar(char(0xE9)), char(0xE9));
}

struct CompareCase {
    std::string a, b;
    bool caseInsensitive;
    int sign;
};

class RtlCompareStringTable : public ::testing::TestWithParam<CompareCase> {};

TEST_P(RtlCompareStringTable, OrdersAndEquates)
{
    CompareCase c = GetParam();
    ANSI_STRING a = View(c.a), b = View(c.b);
    LONG result = RtlCompareString(&a, &b, c.caseInsensitive);
    // Folds the result to -1, 0 or 1, because the table fixes only the order and not the size of
    // the difference.
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
    // Equality has to agree with a comparison result of zero under the same case rule.
    EXPECT_EQ(RtlEqualString(&a, &b, c.caseInsensitive), c.sign == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RtlCompareStringTable,
    ::testing::Values(CompareCase{"abc", "abc", false, 0}, CompareCase{"abc", "ABC", false, 1},
                      CompareCase{"abc", "ABC", true, 0}, CompareCase{"ab", "abc", true, -1},
                      CompareCase{"abd", "abc", false, 1},
                      // Bytes compare as signed values: 0xE9 sorts below 'a'.
                      CompareCase{"\xE9", "a", false, -1}, CompareCase{"", "", true, 0}));

TEST(RtlCompareString, PrefixGivesLengthDifference)
{
    std::string longer = "abcde", shorter = "ab";
    ANSI_STRING a = View(longer), b = View(shorter);
    // When one text is a prefix of the other, the result is the difference of the lengths: 5 - 2 =
    // 3.
    EXPECT_EQ(RtlCompareString(&a, &b, false), 3);
    EXPECT_EQ(RtlCompareString(&b, &a, false), -3);
}

TEST(RtlAnsiStringToUnicodeString, AllocatesDecodesAndFrees)
{
    std::string text = "caf\xC3\xA9";
    ANSI_STRING source = View(text);
    UNICODE_STRING dst{};
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&dst, &source, true), STATUS_SUCCESS);
    EXPECT_EQ(Text(dst), u"caf\u00E9");
    // The allocation is sized from the source's byte count, 2 * 5 + 2 = 12, before it is known
    // that the five UTF-8 bytes decode to four units. The terminator follows the decoded text, at
    // index 4, and not the end of the block.
    EXPECT_EQ(dst.MaximumLength, 2 * 5 + 2);
    EXPECT_EQ(dst.Buffer[4], 0);
    RtlFreeUnicodeString(&dst);
    EXPECT_EQ(dst.Buffer, nullptr);
    EXPECT_EQ(dst.MaximumLength, 0);
}

TEST(RtlAnsiStringToUnicodeString, CallerBufferMustHoldTwiceThePlusTerminator)
{
    std::string text = "abc";
    ANSI_STRING source = View(text);
    WCHAR buffer[4] = {0x7777, 0x7777, 0x7777, 0x7777};
    // Three source bytes need 2 * 3 + 2 = 8 bytes. With 7 the call fails before it writes
    // anything, so Length and the filler units stay as they were.
    UNICODE_STRING dst{0, 7, buffer};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&dst, &source, false), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(dst.Length, 0);
    EXPECT_EQ(buffer[0], 0x7777);
    dst.MaximumLength = 8;
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&dst, &source, false), STATUS_SUCCESS);
    EXPECT_EQ(Text(dst), u"abc");
    EXPECT_EQ(buffer[3], 0);
}

TEST(RtlAnsiStringToUnicodeString, RefusesLongSourcesAndMalformedText)
{
    // 32766 bytes need 2 * 32766 + 2 = 65534, which fits a 16-bit MaximumLength. One byte more
    // would need 65536.
    std::string longest(32766, 'a');
    std::string tooLong(32767, 'a');
    ANSI_STRING ok = View(longest), refused = View(tooLong);
    UNICODE_STRING dst{};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&dst, &refused, true), STATUS_INVALID_PARAMETER_2);
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&dst, &ok, true), STATUS_SUCCESS);
    EXPECT_EQ(dst.Length, 65532);
    EXPECT_EQ(dst.MaximumLength, 65534);
    RtlFreeUnicodeString(&dst);

    // C0 80 is an overlong form that UTF-8 forbids. The destination was cleared by the free above,
    // so a null Buffer afterwards shows that the failed call stored nothing.
    std::string bad = "ab\xC0\x80";
    ANSI_STRING malformed = View(bad);
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&dst, &malformed, true), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(dst.Buffer, nullptr) << "the destination is left alone";
}

TEST(RtlAnsiStringToUnicodeString, EmptySourceGivesTerminatedEmptyString)
{
    ANSI_STRING source{0, 0, nullptr};
    UNICODE_STRING dst{};
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&dst, &source, true), STATUS_SUCCESS);
    EXPECT_EQ(dst.Length, 0);
    // Even an empty result owns a block, which holds just the terminator, and so has to be freed.
    ASSERT_NE(dst.Buffer, nullptr);
    EXPECT_EQ(dst.Buffer[0], 0);
    RtlFreeUnicodeString(&dst);
}

TEST(RtlAnsiStringToUnicodeString, AllocationFailureIsNoMemory)
{
    std::string text = "abc";
    ANSI_STRING source = View(text);
    UNICODE_STRING dst{};
    PoolFaults::FailTag(POOL_TAG_RTL_STRING);
    // EXPECT and not ASSERT: an early return would skip the Reset and leave this tag failing for
    // later tests.
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&dst, &source, true), STATUS_NO_MEMORY);
    PoolFaults::Reset();
    EXPECT_EQ(dst.Buffer, nullptr);
}

TEST(RtlFreeAnsiString, ClearsTheString)
{
    ANSI_STRING s{3, 4, static_cast<char *>(AllocatePool(PagedPool, 4, POOL_TAG_RTL_STRING))};
    RtlFreeAnsiString(&s);
    EXPECT_EQ(s.Buffer, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 0);
    // A string that was already cleared, with a null Buffer, may be passed again.
    RtlFreeAnsiString(&s);
}
} // namespace
