// Kernel texts converted into a caller's room: the same string, status and lines as the
// allocating conversion, with nothing allocated when the text fits and the allocating way (hex
// included) when it does not.
#include <gtest/gtest.h>

#include <string>

#include "Pool.h"
#include "StrHelp.h"
#include "StringOrHex.h"
#include "TraceLogTest.h"

namespace {

// Watches the allocations made under the string helper's pool tag. TearDown reads the count before
// resetting it, so a converted text that was not freed fails its own test.
class StringOrHexTest : public TraceLogTest {
protected:
    void SetUp() override
    {
        TraceLogTest::SetUp();
        PoolTagCounts::Watch(POOL_TAG_STRHELP);
    }
    void TearDown() override
    {
        EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_STRHELP), 0) << "a converted text leaked";
        PoolTagCounts::Reset();
        TraceLogTest::TearDown();
    }
};

// The string's units up to its length, and the unit after them (the terminator).
std::u16string Units(const UNICODE_STRING &string)
{
    // Length is in bytes, so it is divided by the unit size: the 26 bytes of "/usr/bin/true" give
    // 13 units.
    return std::u16string(reinterpret_cast<const char16_t *>(string.Buffer), string.Length / sizeof(WCHAR));
}

struct RoomCase {
    const char *Name;
    std::string Bytes;
    bool FitsTheRoom;
    std::u16string Expected; // empty: only compared with the allocating conversion
};

TEST_F(StringOrHexTest, ATextIsConvertedInTheRoomExactlyAsByTheAllocatingConversion)
{
    // The terminator needs a unit too, so 15 ASCII bytes fit and 16 do not.
    constexpr ULONG kRoomUnits = 16;
    // A text that is not UTF-8 takes the allocating way even when its hex would fit: the 7 bytes
    // of "/tmp/\xFF\xFE" make 14 digits, fewer than the room's 16 units.
    const std::vector<RoomCase> cases = {
        {"ascii", "/usr/bin/true", true, u"/usr/bin/true"},
        {"two-, three- and four-byte sequences", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
         u"\u00E9\u20AC\U0001F600"},
        {"a NUL ends the text", std::string("ab\0cd", 5), true, u"ab"},
        {"a NUL as the last byte", std::string("pts/0\0", 6), true, u"pts/0"},
        {"empty", "", true, u""},
        {"one byte less than the room", std::string(kRoomUnits - 1, 'x'), true, u""},
        {"as many bytes as the room has units", std::string(kRoomUnits, 'y'), false, u""},
        {"not UTF-8", "/tmp/\xFF\xFE", false, u"2F746D702FFFFE"},
        {"a sequence cut short", "a\xE2\x82", false, u"61E282"},
        {"an overlong encoding", "\xC0\xAF", false, u"C0AF"},
    };
    for (const RoomCase &test : cases) {
        SCOPED_TRACE(test.Name);
        UNICODE_STRING reference = {0, 0, nullptr};
        // The log is cleared before each of the two conversions, so each captured text holds the
        // lines of one call only.
        ClearTraceLog();
        const STATUS expectedStatus =
            CStringToUnicodeStringOrHex(&reference, test.Bytes.data(), ULONG(test.Bytes.size()));
        const std::string expectedLines = TraceLog();

        WCHAR room[kRoomUnits];
        UNICODE_STRING string = {0, 0, nullptr};
        // Starts as true, so a text that fits proves that the function wrote false.
        bool allocated = true;
        ClearTraceLog();
        const STATUS status = CStringToUnicodeStringOrHexIn(
            &string, test.Bytes.data(), ULONG(test.Bytes.size()), room, kRoomUnits, &allocated);
        EXPECT_EQ(status, expectedStatus);
        ASSERT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(TraceLog(), expectedLines);
        EXPECT_EQ(allocated, !test.FitsTheRoom);
        EXPECT_EQ(string.Buffer == room, test.FitsTheRoom);
        // The reference always accounts for one allocation, and a text that did not fit adds the
        // second.
        EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_STRHELP), test.FitsTheRoom ? 1 : 2);
        EXPECT_EQ(string.Length, reference.Length);
        EXPECT_EQ(string.MaximumLength, reference.MaximumLength);
        EXPECT_EQ(Units(string), Units(reference));
        EXPECT_EQ(string.Buffer[string.Length / sizeof(WCHAR)], 0) << "not terminated";
        // An empty expectation normally means "compare with the reference only", but for an empty
        // input it is the real result and is checked.
        if (!test.Expected.empty() || test.Bytes.empty()) {
            EXPECT_EQ(Units(string), test.Expected);
        }
        // A text in the room lies on the stack and must not be handed to the pool.
        if (allocated) {
            FreeConvertedString(&string);
        }
        FreeConvertedString(&reference);
    }
}

} // namespace
