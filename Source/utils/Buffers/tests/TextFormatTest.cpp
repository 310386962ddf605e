/*
 * Runs the text writers against strings of exact, short and oversized room and compares status,
 * text and the memory behind the string. WideBuffer supplies a string already holding some 'x'
 * units, with guard units after its maximum. Most writers are driven from tables of WriterCase,
 * whose callable receives just the string and brings its other arguments along.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TextFormat.h"

namespace {
// A UTF-16 buffer of a given capacity with guard units behind it, so a write past
// MaximumLength shows up as a changed guard.
class WideBuffer {
public:
    // The extra unit covers an odd maximum: 17 bytes give 8 + 8 + 1 = 17 units, with unit 8 only
    // half inside the string. The string points into m_Units, so the vector must not be resized
    // afterwards.
    explicit WideBuffer(USHORT maximumBytes, USHORT lengthBytes = 0)
        : m_Units(maximumBytes / 2 + GUARD_UNITS + 1, GUARD)
    {
        m_String = {lengthBytes, maximumBytes, m_Units.data()};
        for (size_t i = 0; i < lengthBytes / 2; i++) {
            m_Units[i] = u'x';
        }
    }

    UNICODE_STRING *String() { return &m_String; }
    // Cut by Length, not by a terminator, so the result shows exactly what the writer counted.
    std::u16string Text() const { return std::u16string(m_Units.data(), m_String.Length / 2); }
    // Reads by position regardless of Length, which is how the tests see a terminator.
    WCHAR UnitAt(size_t index) const { return m_Units[index]; }
    bool GuardsIntact() const
    {
        // Rounding up skips a unit that is partly inside the maximum: for 17 bytes the check
        // starts at unit 9.
        for (size_t i = (m_String.MaximumLength + 1) / 2; i < m_Units.size(); i++) {
            if (m_Units[i] != GUARD) {
                return false;
            }
        }
        return true;
    }

private:
    // Not zero, so that even a terminator written too far changes it.
    static constexpr WCHAR GUARD = 0xBEEF;
    static constexpr size_t GUARD_UNITS = 8;
    std::vector<WCHAR> m_Units;
    UNICODE_STRING m_String;
};

TEST(TextFormat, BufferAsHexPairs)
{
    const uint8_t bytes[] = {0x0A, 0xFF, 0x10};
    // Three bytes need 6 x 3 = 18: 16 for the text and 2 for the terminator. The 17-byte buffer
    // below is one byte short and must stay empty.
    WideBuffer exact(18);
    ASSERT_EQ(TranslateBufferToUnicodeString(bytes, 3, exact.String()), STATUS_SUCCESS);
    EXPECT_EQ(exact.Text(), u"0A:FF:10");
    EXPECT_EQ(exact.String()->Length, 16u);
    EXPECT_EQ(exact.UnitAt(8), 0) << "terminator";
    EXPECT_TRUE(exact.GuardsIntact());

    WideBuffer shortBuffer(17);
    EXPECT_EQ(TranslateBufferToUnicodeString(bytes, 3, shortBuffer.String()), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(shortBuffer.String()->Length, 0u);
    EXPECT_TRUE(shortBuffer.GuardsIntact());

    // The text would need 6 x 65535 = 393210 bytes, more than a 16-bit Length can count, and this
    // is reported with a different status from a lack of room.
    std::vector<uint8_t> many(0xFFFF);
    WideBuffer any(100);
    EXPECT_EQ(TranslateBufferToUnicodeString(many.data(), 0xFFFF, any.String()), STATUS_INVALID_PARAMETER);
}

// One writer call on a string of the given maximum holding Length bytes of 'x', and the
// status and text expected after it.
struct WriterCase {
    const char *Name;
    USHORT Maximum;
    USHORT Length;
    std::function<STATUS(UNICODE_STRING *)> Write;
    STATUS Status;
    std::u16string Text;
};

TEST(TextFormat, AppendersCheckTheRoomLeft)
{
    const uint8_t value[] = {0x34, 0x12, 0xAB};
    // The appenders need room for their digits but none for a terminator: eight digits fit 16
    // bytes and fail at 15, and four digits fill 8 exactly. The three-byte integer adds 12 bytes
    // to the 2 present, so 16 is enough and 13 is not. The char 0xE9 must become U+00E9, without
    // the sign extension that a signed char would bring.
    const WriterCase cases[] = {
        {"integer little-endian", 16, 2, [&](auto *s) { return AddIntegerToUnicodeString(value, 3, s); },
         STATUS_SUCCESS, u"xab1234"},
        {"integer without room", 13, 2, [&](auto *s) { return AddIntegerToUnicodeString(value, 3, s); },
         STATUS_INSUFFICIENT_RESOURCES, u"x"},
        {"char", 4, 2, [](auto *s) { return AddCHARToUnicodeString('\xE9', s); }, STATUS_SUCCESS, u"x\u00E9"},
        {"char in a full string", 4, 4, [](auto *s) { return AddCHARToUnicodeString('a', s); },
         STATUS_INSUFFICIENT_RESOURCES, u"xx"},
        {"decimal padded", 16, 0, [](auto *s) { return AddDecimalIntegerToUnicodeString(291, 8, s); },
         STATUS_SUCCESS, u"00000291"},
        {"decimal drops high digits", 8, 0,
         [](auto *s) { return AddDecimalIntegerToUnicodeString(123456, 4, s); }, STATUS_SUCCESS, u"3456"},
        {"decimal wider than a 32-bit value", 24, 0,
         [](auto *s) { return AddDecimalIntegerToUnicodeString(4294967295u, 12, s); }, STATUS_SUCCESS,
         u"004294967295"},
        {"decimal without room", 15, 0, [](auto *s) { return AddDecimalIntegerToUnicodeString(1, 8, s); },
         STATUS_INSUFFICIENT_RESOURCES, u""},
        {"length beyond maximum is no room", 4, 6, [](auto *s) { return AddCHARToUnicodeString('a', s); },
         STATUS_INSUFFICIENT_RESOURCES, u"xxx"},
    };
    for (const WriterCase &c : cases) {
        SCOPED_TRACE(c.Name);
        WideBuffer buffer(c.Maximum, c.Length);
        EXPECT_EQ(c.Write(buffer.String()), c.Status);
        EXPECT_EQ(buffer.Text(), c.Text);
        // In the case with Length 6 and maximum 4, the constructor itself writes 'x' into the
        // first guard unit, so the guards say nothing there.
        if (c.Length <= c.Maximum) {
            EXPECT_TRUE(buffer.GuardsIntact());
        }
    }
}

TEST(TextFormat, FixedTexts)
{
    const GUID guid = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    // These writers demand room for the terminator as well: 76 + 2 for the GUID, 38 + 2 for the
    // versions and 64 + 2 for the channel record. They also refuse a string that already holds
    // text and leave it unchanged; the maximum of 200 in those cases rules out a lack of room as
    // the cause. The nine-digit channel is refused rather than cut to eight digits, unlike in
    // AddDecimalIntegerToUnicodeString.
    const WriterCase cases[] = {
        {"guid", 78, 0, [&](auto *s) { return TranslateGuidToUnicodeString(&guid, s); }, STATUS_SUCCESS,
         u"{01234567-89ab-cdef-0123-456789abcdef}"},
        {"guid short maximum", 76, 0, [&](auto *s) { return TranslateGuidToUnicodeString(&guid, s); },
         STATUS_INVALID_PARAMETER, u""},
        {"guid after text", 200, 4, [&](auto *s) { return TranslateGuidToUnicodeString(&guid, s); },
         STATUS_UNSUCCESSFUL, u"xx"},
        {"versions", 40, 0,
         [](auto *s) { return TranslateChannelVersionsToUnicodeString(0x12, 0xABCDEF01, s); }, STATUS_SUCCESS,
         u"{00000012-abcdef01}"},
        {"versions after text", 200, 6,
         [](auto *s) { return TranslateChannelVersionsToUnicodeString(0x12, 0xABCDEF01, s); },
         STATUS_UNSUCCESSFUL, u"xxx"},
        {"versions short maximum", 39, 0,
         [](auto *s) { return TranslateChannelVersionsToUnicodeString(1, 2, s); }, STATUS_INVALID_PARAMETER,
         u""},
        {"channel record", 66, 0,
         [](auto *s) { return TranslateChannelRecordToUnicodeString(291, 0, 18, s); }, STATUS_SUCCESS,
         u"C-00000291-00000000-00000018.sys"},
        {"channel record after text", 200, 2,
         [](auto *s) { return TranslateChannelRecordToUnicodeString(291, 0, 18, s); }, STATUS_UNSUCCESSFUL,
         u"x"},
        {"channel record too wide", 200, 0,
         [](auto *s) { return TranslateChannelRecordToUnicodeString(123456789, 0, 18, s); },
         STATUS_UNSUCCESSFUL, u""},
        {"channel record short maximum", 64, 0,
         [](auto *s) { return TranslateChannelRecordToUnicodeString(1, 2, 3, s); }, STATUS_INVALID_PARAMETER,
         u""},
    };
    for (const WriterCase &c : cases) {
        SCOPED_TRACE(c.Name);
        WideBuffer buffer(c.Maximum, c.Length);
        EXPECT_EQ(c.Write(buffer.String()), c.Status);
        EXPECT_EQ(buffer.Text(), c.Text);
        EXPECT_TRUE(buffer.GuardsIntact());
        if (QV_SUCCESS(c.Status)) {
            // The terminator lies just past Length, so comparing the text alone would not notice
            // its absence.
            EXPECT_EQ(buffer.UnitAt(c.Text.size()), 0) << "terminator";
        }
    }
}

TEST(TextFormat, LengthOfBufferText)
{
    struct Case {
        uint32_t Count;
        uint32_t Length;
        uint32_t WithNull;
    };
    // 715827882 is the last count that fits: times 6 it is 4294967292. One more gives 4294967298,
    // which would wrap to 2 and look like a tiny length, and 0x80000000 would wrap to 0. A count
    // of 0 is valid only with the terminator included, because 0 - 2 has no length.
    const Case cases[] = {
        {1, 4, 6},
        {3, 16, 18},
        {0, 0xFFFFFFFF, 0},
        {715827882, 4294967290, 4294967292},
        {715827883, 0xFFFFFFFF, 0xFFFFFFFF},
        {0x80000000, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(GetStringLengthForBuffer(c.Count), c.Length) << c.Count;
        EXPECT_EQ(GetStringLengthForBufferWithNull(c.Count), c.WithNull) << c.Count;
    }
}
} // namespace
