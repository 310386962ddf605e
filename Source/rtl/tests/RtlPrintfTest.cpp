/*
 * Checks printf-style output to a UTF-16 string. The format is converted to UTF-8, expanded with C
 * conversions in a temporary work buffer and decoded into the destination, so arguments for %s are
 * UTF-8 bytes. Both temporary blocks come from the pool, which lets the tests fail them one at a
 * time.
 */
#include <gtest/gtest.h>

#include <string>

#include "Rtl.h"
#include "StringTestSupport.h"

namespace {
struct RtlPrintfTest : ::testing::Test {
    void TearDown() override { PoolFaults::Reset(); }
};

TEST_F(RtlPrintfTest, FormatsWithCConversionsAndDecodesUtf8)
{
    WCHAR buffer[32];
    std::fill(std::begin(buffer), std::end(buffer), 0x7777);
    UNICODE_STRING s{10, sizeof(buffer), buffer};
    ASSERT_EQ(RtlUnicodeStringPrintf(&s, u"%s-%u-%02x \u00E9", "caf\xC3\xA9", 42u, 10u), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"caf\u00E9-42-0a \u00E9");
    for (size_t i = s.Length / 2; i < 32; i++) {
        EXPECT_EQ(buffer[i], 0) << "the rest of the buffer is cleared, at " << i;
    }
}

TEST_F(RtlPrintfTest, WorkBufferIsHalfTheMaximumLength)
{
    // 16 bytes give an 8-byte work buffer: seven characters and the terminator.
    WCHAR buffer[8];
    UNICODE_STRING s{4, sizeof(buffer), buffer};
    ASSERT_EQ(RtlUnicodeStringPrintfEx(&s, nullptr, 0, u"%d", 1234567), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"1234567");
    // Eight digits leave no room for the terminator in the work buffer, and the failure also drops
    // Length from 14 to 0.
    EXPECT_EQ(RtlUnicodeStringPrintfEx(&s, nullptr, 0, u"%d", 12345678), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(s.Length, 0);
}

TEST_F(RtlPrintfTest, FailuresAreReported)
{
    WCHAR buffer[16];
    UNICODE_STRING s{0, sizeof(buffer), buffer};
    // A lone surrogate has no UTF-8 form, so the format itself cannot be converted.
    const WCHAR badFormat[] = {u'%', u'd', 0xD800, 0};
    EXPECT_EQ(RtlUnicodeStringPrintf(&s, badFormat, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(RtlUnicodeStringPrintf(&s, u"%s", "\xFF"), STATUS_UNSUCCESSFUL) << "output that is not UTF-8";
    PoolFaults::FailNth(1);
    EXPECT_EQ(RtlUnicodeStringPrintf(&s, u"x"), STATUS_INSUFFICIENT_RESOURCES);
    // Arming again restarts the count, so the first block succeeds this time and a different
    // status comes back.
    PoolFaults::FailNth(2);
    EXPECT_EQ(RtlUnicodeStringPrintf(&s, u"x"), STATUS_NO_MEMORY) << "the format conversion's own block";
    PoolFaults::Reset();
    ASSERT_EQ(RtlUnicodeStringPrintf(&s, u"x"), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"x");
}
} // namespace
