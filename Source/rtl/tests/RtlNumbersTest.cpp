/*
 * Checks conversions between counted UTF-16 strings and integers or GUIDs, in both directions.
 * Parsing is driven by tables whose case structs become the parameters of a TEST_P, while
 * formatting is tested at the exact buffer sizes where it starts to succeed. Output lengths are in
 * bytes, and the room asked for includes a two-byte terminator. kGuid ties both halves together:
 * it is the source for the formatting tests and the expected result of the valid parsing cases.
 */
#include <gtest/gtest.h>

#include <string>

#include "Rtl.h"
#include "StringTestSupport.h"

namespace {
struct ToIntegerCase {
    std::u16string text;
    ULONG base;
    STATUS status;
    // Signed, so that negative inputs can be written plainly; it is ignored when status is a
    // failure.
    LONG value;
};

class RtlUnicodeStringToIntegerTable : public ::testing::TestWithParam<ToIntegerCase> {};

TEST_P(RtlUnicodeStringToIntegerTable, Parses)
{
    ToIntegerCase c = GetParam();
    UNICODE_STRING s = View(c.text);
    // A filler value that a failed parse must leave in place.
    ULONG value = 0xDEADBEEF;
    EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &value), c.status);
    if (QV_SUCCESS(c.status)) {
        EXPECT_EQ(LONG(value), c.value);
    } else {
        EXPECT_EQ(value, 0xDEADBEEF);
    }
}

// Blanks, then a sign, then a prefix are consumed in that order: "  -0x1F" gives -31. Prefixes
// count only under base 0 and in lower case, so "0x10" in base 16 and "0X10" in base 0 both stop
// at the x and give 0. A leading zero does not mean octal: "09" is 9. Parsing ends at the first
// character that is no digit of the base, and having no digits at all is success with 0.
// 4294967295 fills all 32 bits and reads as -1 when signed.
INSTANTIATE_TEST_SUITE_P(
    Table, RtlUnicodeStringToIntegerTable,
    ::testing::Values(
        ToIntegerCase{u"  -0x1F", 0, STATUS_SUCCESS, -31}, ToIntegerCase{u"12z", 10, STATUS_SUCCESS, 12},
        ToIntegerCase{u"12", 7, STATUS_INVALID_PARAMETER, 0}, ToIntegerCase{u"", 0, STATUS_SUCCESS, 0},
        ToIntegerCase{u" \t\n ", 10, STATUS_SUCCESS, 0}, ToIntegerCase{u"+42", 0, STATUS_SUCCESS, 42},
        ToIntegerCase{u"0b101", 0, STATUS_SUCCESS, 5}, ToIntegerCase{u"0o17", 0, STATUS_SUCCESS, 15},
        ToIntegerCase{u"0x7fFFffFF", 0, STATUS_SUCCESS, 0x7FFFFFFF},
        ToIntegerCase{u"0X10", 0, STATUS_SUCCESS, 0}, ToIntegerCase{u"0x10", 16, STATUS_SUCCESS, 0},
        ToIntegerCase{u"ff", 16, STATUS_SUCCESS, 255}, ToIntegerCase{u"102", 2, STATUS_SUCCESS, 2},
        ToIntegerCase{u"789", 8, STATUS_SUCCESS, 7}, ToIntegerCase{u"4294967295", 10, STATUS_SUCCESS, -1},
        ToIntegerCase{u"-", 10, STATUS_SUCCESS, 0}, ToIntegerCase{u"09", 0, STATUS_SUCCESS, 9}));

TEST(RtlUnicodeStringToInteger, NullOutPointerIsAccessViolation)
{
    std::u16string text = u"1";
    UNICODE_STRING s = View(text);
    EXPECT_EQ(RtlUnicodeStringToInteger(&s, 10, nullptr), STATUS_ACCESS_VIOLATION);
}

TEST(RtlUnicodeStringToInteger, StopsAtTheCountedLength)
{
    std::u16string text = u"12345";
    // Length 4 is two units, so only "12" is read although more digits follow in the buffer.
    UNICODE_STRING s{4, 10, text.data()};
    ULONG value = 0;
    ASSERT_EQ(RtlUnicodeStringToInteger(&s, 10, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 12u);
}

TEST(RtlIntegerToUnicodeString, LargestValueInBothBasesAndTheBufferRule)
{
    WCHAR buffer[10];
    UNICODE_STRING s{0, sizeof(buffer), buffer};
    EXPECT_EQ(RtlIntegerToUnicodeString(0xFFFFFFFF, 10, &s), STATUS_BUFFER_OVERFLOW)
        << "ten digits and a terminator need 22 bytes";
    EXPECT_EQ(s.Length, 0);
    // Eight hex digits and a terminator take 18 bytes, so the 20-byte buffer that was too small
    // for decimal is enough here.
    ASSERT_EQ(RtlIntegerToUnicodeString(0xFFFFFFFF, 16, &s), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"FFFFFFFF");
    EXPECT_EQ(buffer[8], 0);

    WCHAR big[11];
    UNICODE_STRING wide{0, sizeof(big), big};
    // Base 0 prints decimal, and eleven units hold its ten digits and the terminator exactly.
    ASSERT_EQ(RtlIntegerToUnicodeString(0xFFFFFFFF, 0, &wide), STATUS_SUCCESS);
    EXPECT_EQ(Text(wide), u"4294967295");
    // No leading zeros are printed, and Length shrinks from the longer number before it.
    ASSERT_EQ(RtlIntegerToUnicodeString(0xAB, 16, &wide), STATUS_SUCCESS);
    EXPECT_EQ(Text(wide), u"AB");
}

TEST(RtlIntegerToUnicodeString, RefusesOtherBasesAndMissingBuffers)
{
    WCHAR buffer[12];
    UNICODE_STRING s{0, sizeof(buffer), buffer};
    // Bases 8 and 2 are refused here although the parser accepts them.
    EXPECT_EQ(RtlIntegerToUnicodeString(5, 8, &s), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlIntegerToUnicodeString(5, 2, &s), STATUS_INVALID_PARAMETER);
    // The stated room is ample for one digit, so it is the null Buffer alone that causes the
    // failure, and it has a status of its own.
    UNICODE_STRING none{0, 20, nullptr};
    EXPECT_EQ(RtlIntegerToUnicodeString(5, 10, &none), STATUS_INVALID_ADDRESS);
}

TEST(RtlInt64ToUnicodeString, PrintsTwentyDigits)
{
    // Twenty digits for the largest 64-bit value plus the terminator.
    WCHAR buffer[21];
    UNICODE_STRING s{0, sizeof(buffer), buffer};
    ASSERT_EQ(RtlInt64ToUnicodeString(0xFFFFFFFFFFFFFFFFull, 10, &s), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"18446744073709551615");
    ASSERT_EQ(RtlInt64ToUnicodeString(0x123456789ABCDEF0ull, 16, &s), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"123456789ABCDEF0");
    // Zero still has to produce one digit, not an empty text.
    ASSERT_EQ(RtlInt64ToUnicodeString(0, 0, &s), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"0");
    EXPECT_EQ(RtlInt64ToUnicodeString(1, 3, &s), STATUS_INVALID_PARAMETER);
}

// The first three fields print as numbers and the eight trailing bytes in array order, split as
// two and six: 0123-456789abcdef.
const GUID kGuid{0x0123ABCD, 0x4567, 0x89EF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

TEST(RtlStringFromGUID, WritesTheBracedLowerCaseForm)
{
    UNICODE_STRING s{};
    ASSERT_EQ(RtlStringFromGUID(&kGuid, &s), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"{0123abcd-4567-89ef-0123-456789abcdef}");
    // 32 digits, four dashes and two braces make 38 units, or 76 bytes. MaximumLength adds the
    // terminator.
    EXPECT_EQ(s.Length, 76);
    EXPECT_EQ(s.MaximumLength, 78);
    EXPECT_EQ(s.Buffer[38], 0);
    RtlFreeUnicodeString(&s);
}

TEST(RtlStringFromGUIDEx, CallerBufferNeeds78Bytes)
{
    WCHAR buffer[39];
    // 76 bytes would hold the text but not its terminator, so the call is refused.
    UNICODE_STRING s{0, 76, buffer};
    EXPECT_EQ(RtlStringFromGUIDEx(&kGuid, &s, false), STATUS_BUFFER_TOO_SMALL);
    s.MaximumLength = 78;
    ASSERT_EQ(RtlStringFromGUIDEx(&kGuid, &s, false), STATUS_SUCCESS);
    EXPECT_EQ(s.Buffer, buffer);
    EXPECT_EQ(Text(s), u"{0123abcd-4567-89ef-0123-456789abcdef}");

    PoolFaults::FailTag(POOL_TAG_RTL_STRING);
    UNICODE_STRING allocated{};
    EXPECT_EQ(RtlStringFromGUIDEx(&kGuid, &allocated, true), STATUS_NO_MEMORY);
    PoolFaults::Reset();
}

struct GuidTextCase {
    // Becomes part of the generated test name, so it must be unique in its table and made of
    // characters a test name allows.
    const char *name;
    std::u16string text;
    bool valid;
};

class RtlGUIDFromStringTable : public ::testing::TestWithParam<GuidTextCase> {};

TEST_P(RtlGUIDFromStringTable, Parses)
{
    GuidTextCase c = GetParam();
    UNICODE_STRING s = View(c.text);
    GUID guid{};
    EXPECT_EQ(RtlGUIDFromString(&s, &guid), c.valid ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
    if (c.valid) {
        EXPECT_EQ(guid, kGuid);
    }
}

// Each invalid case breaks a single rule. DashMoved, NoClose and SignInGroup keep the right length
// of 38 units, so a length check alone would miss them; the sign is one that a general number
// parser might accept. TooLong has a valid GUID in front, which shows that the whole string must
// match. Digits of either case are accepted, although the writer emits lower case.
INSTANTIATE_TEST_SUITE_P(
    Table, RtlGUIDFromStringTable,
    ::testing::Values(GuidTextCase{"Lower", u"{0123abcd-4567-89ef-0123-456789abcdef}", true},
                      GuidTextCase{"Upper", u"{0123ABCD-4567-89EF-0123-456789ABCDEF}", true},
                      GuidTextCase{"NoBraces", u"0123abcd-4567-89ef-0123-456789abcdef", false},
                      GuidTextCase{"BadDigit", u"{0123abcd-4567-89ef-0123-456789abcdeg}", false},
                      GuidTextCase{"DashMoved", u"{0123abc-d4567-89ef-0123-456789abcdef}", false},
                      GuidTextCase{"NoClose", u"{0123abcd-4567-89ef-0123-456789abcdef)", false},
                      GuidTextCase{"SignInGroup", u"{+123abcd-4567-89ef-0123-456789abcdef}", false},
                      GuidTextCase{"TooLong", u"{0123abcd-4567-89ef-0123-456789abcdef}x", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RtlGUIDFromString, RoundTripsThroughText)
{
    // Zero fields and small bytes come back equal only if their leading zeros are written, and
    // bytes such as 0xFF and 0x80 only if they are not sign-extended.
    GUID original{0xFFFFFFFF, 0, 0xA5A5, {0, 0xFF, 1, 2, 3, 4, 5, 0x80}};
    UNICODE_STRING s{};
    ASSERT_EQ(RtlStringFromGUID(&original, &s), STATUS_SUCCESS);
    GUID back{};
    ASSERT_EQ(RtlGUIDFromString(&s, &back), STATUS_SUCCESS);
    EXPECT_EQ(back, original);
    RtlFreeUnicodeString(&s);
}
} // namespace
