/*
 * Checks three small helpers at their limits: overflow-checked integer arithmetic, formatting into
 * a fixed buffer, and validation of an aligned address range. The arithmetic and range tests
 * mostly pair the last accepted input with one just past it, so a bound that shifts by one fails.
 * The formatting tests cover truncation, text that fits and a conversion error.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "AlignedRange.h"
#include "FormatToBuffer.h"
#include "SafeInt.h"

namespace {
TEST(SafeInt, ThirtyTwoBitOperations)
{
    ULONG r = 0;
    EXPECT_EQ(RtlULongAdd(0xFFFFFFFE, 1, &r), STATUS_SUCCESS);
    EXPECT_EQ(r, 0xFFFFFFFFu);
    EXPECT_EQ(RtlULongAdd(0xFFFFFFFF, 1, &r), STATUS_INTEGER_OVERFLOW);
    EXPECT_EQ(r, 0xFFFFFFFFu);
    EXPECT_EQ(RtlULongSub(5, 5, &r), STATUS_SUCCESS);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(RtlULongSub(0, 1, &r), STATUS_INTEGER_OVERFLOW);
    // The largest product of 6 that fits is 4294967292; one more gives 4294967298, which would
    // wrap to 2.
    EXPECT_EQ(RtlULongMult(715827882, 6, &r), STATUS_SUCCESS);
    EXPECT_EQ(r, 4294967292u);
    EXPECT_EQ(RtlULongMult(715827883, 6, &r), STATUS_INTEGER_OVERFLOW);
    // This product is exactly 2^32 and would wrap to 0, so a small result is no proof that a
    // multiplication fitted.
    EXPECT_EQ(RtlULongMult(0x80000000u, 2, &r), STATUS_INTEGER_OVERFLOW);
}

TEST(SafeInt, SixteenBitAddition)
{
    USHORT r = 0;
    EXPECT_EQ(RtlUShortAdd(0xFFFE, 1, &r), STATUS_SUCCESS);
    EXPECT_EQ(r, 0xFFFF);
    EXPECT_EQ(RtlUShortAdd(0xFFFF, 1, &r), STATUS_INTEGER_OVERFLOW);
    EXPECT_EQ(r, 0xFFFF);
}

TEST(SafeInt, SixtyFourBitOperations)
{
    ULONGLONG big = 0;
    EXPECT_EQ(RtlULongLongAdd(~0ull - 1, 1, &big), STATUS_SUCCESS);
    EXPECT_EQ(big, ~0ull);
    EXPECT_EQ(RtlULongLongAdd(~0ull, 1, &big), STATUS_INTEGER_OVERFLOW);

    ULONG r = 0;
    // 0xFFFFFFC0 + 63 is exactly 0xFFFFFFFF; starting one higher reaches 2^32 and must fail.
    EXPECT_EQ(RtlULongULongAdd(0xFFFFFFC0u, 63, &r), STATUS_SUCCESS);
    EXPECT_EQ(r, 0xFFFFFFFFu);
    EXPECT_EQ(RtlULongULongAdd(0xFFFFFFC1u, 63, &r), STATUS_INTEGER_OVERFLOW);
    // The second operand is 64 bits wide. Cut to 32 bits before the check it would be 0, and the
    // sum would seem to fit.
    EXPECT_EQ(RtlULongULongAdd(0, 0x100000000ull, &r), STATUS_INTEGER_OVERFLOW);
}

TEST(FormatToBuffer, ReportsTheFullLengthEvenWhenTruncated)
{
    char buffer[8];
    ULONG length = 99;
    // The full text is "C-00000007-", 11 characters; the buffer keeps 7 of them and the
    // terminator. Truncation still counts as success, so a caller has to compare length with the
    // buffer size to notice it.
    ASSERT_EQ(FormatToBuffer(&length, buffer, sizeof(buffer), "C-%08u-", 7u), STATUS_SUCCESS);
    EXPECT_EQ(length, 11u);
    EXPECT_STREQ(buffer, "C-00000");
    ASSERT_EQ(FormatToBuffer(&length, buffer, sizeof(buffer), "%s", "ok"), STATUS_SUCCESS);
    EXPECT_EQ(length, 2u);
    EXPECT_STREQ(buffer, "ok");
}

TEST(FormatToBuffer, AnErrorGivesUnsuccessfulAndZeroLength)
{
    // A conversion whose output cannot be represented makes vsnprintf report an error.
    char buffer[8];
    ULONG length = 99;
    // 0xD800 is half of a surrogate pair and no character by itself, so %ls cannot convert it.
    const wchar_t invalid[] = {static_cast<wchar_t>(0xD800), 0};
    EXPECT_EQ(FormatToBuffer(&length, buffer, sizeof(buffer), "%ls", invalid), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(length, 0u);
}

TEST(IsValidAlignedRange, ChecksLowBoundAlignmentAndHighBound)
{
    // The 16-byte alignment makes an offset from base aligned exactly when the address is, for the
    // alignments used here.
    alignas(16) static uint8_t image[256];
    const uint8_t *base = image;
    // Both bounds are inclusive: the range starts right at the low offset and ends right at the
    // high one.
    EXPECT_TRUE(IsValidAlignedRange(base, 16, 256, base + 16, base + 256, 8));
    EXPECT_FALSE(IsValidAlignedRange(base, 16, 256, base + 8, base + 64, 8)) << "below the low offset";
    EXPECT_FALSE(IsValidAlignedRange(base, 16, 256, base + 20, base + 64, 8)) << "misaligned";
    // Offset 20 is a multiple of 4 but not of 8, so only the alignment argument decides between
    // this case and the one before.
    EXPECT_TRUE(IsValidAlignedRange(base, 16, 256, base + 20, base + 64, 4));
    EXPECT_FALSE(IsValidAlignedRange(base, 16, 128, base + 32, base + 129, 8)) << "ends past the high offset";
    EXPECT_TRUE(IsValidAlignedRange(base, 0, 128, base + 32, base + 128, 1));
}
} // namespace
