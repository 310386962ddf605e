/*
 * Checks the UTF-8 to UTF-16 conversion and its reverse from three sides: hand-written tables of
 * edge cases, a plain byte-at-a-time decoder run over random and partly malformed text, and iconv
 * run over random valid text. The table tests call a conversion twice, first with a null buffer to
 * learn the size and then with a real one, and expect the same status and size. Buffers are filled
 * with a marker value beforehand, so a missing terminator or a write past the end shows up. Sizes
 * passed to and from the conversions are in bytes, while the expected UTF-16 strings count units,
 * hence the many factors of two.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <iconv.h>
#include <random>
#include <string>
#include <vector>

#include "Rtl.h"

namespace {
using Bytes = std::string;

// One row of the decoding table. The input is a counted string, so it may hold zero bytes, and the
// units give the expected output and size even when the status is a failure.
struct DecodeCase {
    const char *name;
    Bytes input;
    STATUS status;
    std::u16string units; // produced (a malformed input: what precedes the offending sequence)
};

class Utf8Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8Decode, ProducesUnitsAndStatus)
{
    const DecodeCase &c = GetParam();
    // A nonzero start value proves that the size is written on failure too, not just on success.
    ULONG size = 0xDEAD;
    EXPECT_EQ(RtlUTF8ToUnicodeN(nullptr, 0, &size, c.input.data(), ULONG(c.input.size())), c.status);
    EXPECT_EQ(size, c.units.size() * 2);

    // The four spare units leave room for the terminator. The 0x7777 fill makes a terminator that
    // was written distinguishable from memory that was never touched.
    std::vector<WCHAR> buffer(c.units.size() + 4, 0x7777);
    ULONG produced = 0;
    EXPECT_EQ(RtlUTF8ToUnicodeN(buffer.data(), ULONG(buffer.size() * 2), &produced, c.input.data(),
                                ULONG(c.input.size())),
              c.status);
    // The reported size leaves out the added terminator. A zero that came from the input is part
    // of the units and is counted.
    ASSERT_EQ(produced, c.units.size() * 2);
    EXPECT_EQ(std::u16string(buffer.data(), c.units.size()), c.units);
    EXPECT_EQ(buffer[c.units.size()], 0) << "a terminator follows the output when room remains";
}

// Inputs containing a zero byte are built with an explicit length, because a bare literal would
// stop at the zero: five bytes of "ab\0cd" give three units, the zero being the last. The text
// after \xFF is a separate literal, since a hex escape would otherwise swallow the letters b to f
// that follow. Rows come in pairs around a limit where possible: ED 9F BF is U+D7FF and decodes,
// while ED A0 80 would be U+D800, a surrogate, and fails.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Decode,
    ::testing::Values(
        DecodeCase{"Ascii", "A", STATUS_SUCCESS, u"A"},
        DecodeCase{"TwoByte", "\xC3\xA9", STATUS_SUCCESS, u"\u00E9"},
        DecodeCase{"ThreeByte", "\xE2\x82\xAC", STATUS_SUCCESS, u"\u20AC"},
        DecodeCase{"FourByteIsPair", "\xF0\x9F\x98\x80", STATUS_SUCCESS, std::u16string{0xD83D, 0xDE00}},
        DecodeCase{"LargestCodePoint", "\xF4\x8F\xBF\xBF", STATUS_SUCCESS, std::u16string{0xDBFF, 0xDFFF}},
        DecodeCase{"LongestTwoAndThree", "\xDF\xBF\xEF\xBF\xBF", STATUS_SUCCESS, u"\u07FF\uFFFF"},
        DecodeCase{"ZeroByteEndsAndCounts", Bytes("ab\0cd", 5), STATUS_SUCCESS, std::u16string(u"ab\0", 3)},
        DecodeCase{"OverlongNul", "x\xC0\x80", STATUS_UNSUCCESSFUL, u"x"},
        DecodeCase{"OverlongThree", "\xE0\x9F\xBF", STATUS_UNSUCCESSFUL, u""},
        DecodeCase{"OverlongFour", "\xF0\x8F\xBF\xBF", STATUS_UNSUCCESSFUL, u""},
        DecodeCase{"EncodedSurrogate", "ab\xED\xA0\x80", STATUS_UNSUCCESSFUL, u"ab"},
        DecodeCase{"TopOfSurrogates", "ab\xED\xBF\xBF", STATUS_UNSUCCESSFUL, u"ab"},
        DecodeCase{"JustBelowSurrogates", "\xED\x9F\xBF", STATUS_SUCCESS, u"\uD7FF"},
        DecodeCase{"AboveUnicode", "\xF4\x90\x80\x80", STATUS_UNSUCCESSFUL, u""},
        DecodeCase{"LeadF8", "\xF8\x88\x80\x80\x80", STATUS_UNSUCCESSFUL, u""},
        DecodeCase{"LoneContinuation", "a\x80", STATUS_UNSUCCESSFUL, u"a"},
        DecodeCase{"LeadWhereContinuationDue", "\xC3\xC3\xA9", STATUS_UNSUCCESSFUL, u""},
        DecodeCase{"TruncatedAtEnd", "ok\xE2\x82", STATUS_UNSUCCESSFUL, u"ok"},
        DecodeCase{"RestIsConsumedWithoutOutput",
                   "a\xFF"
                   "bcdefghijklmnopqrstuvwxyz",
                   STATUS_UNSUCCESSFUL, u"a"},
        DecodeCase{"LongAsciiRun", "0123456789abcdefghijklmnopqrstuvwxyz\xC3\xA9", STATUS_SUCCESS,
                   u"0123456789abcdefghijklmnopqrstuvwxyz\u00E9"},
        DecodeCase{"ZeroInsideFastRun", Bytes("0123456789abc\0ef0123456789", 26), STATUS_SUCCESS,
                   std::u16string(u"0123456789abc\0", 14)},
        // Texts under sixteen bytes and the tails of longer ones go eight and four bytes at a time.
        DecodeCase{"ShortAsciiWords", "/usr/bin/true", STATUS_SUCCESS, u"/usr/bin/true"},
        DecodeCase{"TailAfterFastRun", "0123456789abcdef/usr/bin", STATUS_SUCCESS,
                   u"0123456789abcdef/usr/bin"},
        DecodeCase{"ZeroLastInEightByteWord", Bytes("abcdefg\0xyz", 11), STATUS_SUCCESS,
                   std::u16string(u"abcdefg\0", 8)},
        DecodeCase{"ZeroFirstInFourByteWord", Bytes("abcdefgh\0xyz", 12), STATUS_SUCCESS,
                   std::u16string(u"abcdefgh\0", 9)},
        DecodeCase{"NonAsciiInsideEightByteWord", "abc\xC3\xA9xyz!", STATUS_SUCCESS, u"abc\u00E9xyz!"},
        DecodeCase{"ContinuationLastInFourByteWord", "abcdefghijk\x80", STATUS_UNSUCCESSFUL, u"abcdefghijk"},
        DecodeCase{"HighByteOnlyBorrowedInWord", "\x01\x01\x01\x01\x01\x01\x01\x81", STATUS_UNSUCCESSFUL,
                   u"\x01\x01\x01\x01\x01\x01\x01"}),
    [](const auto &info) { return std::string(info.param.name); });

// The byte count alone decides whether the literal's own zero is converted: four bytes give four
// units, or 8 bytes of output, and three bytes give 6.
TEST(Utf8DecodeSize, CountsTheZeroByteOnlyWhenIncluded)
{
    ULONG size = 0;
    EXPECT_EQ(RtlUTF8ToUnicodeN(nullptr, 0, &size, "abc", 4), STATUS_SUCCESS);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(RtlUTF8ToUnicodeN(nullptr, 0, &size, "abc", 3), STATUS_SUCCESS);
    EXPECT_EQ(size, 6u);
}

// Each call breaks one rule, and the numbered statuses name the position of the argument that is
// refused.
TEST(Utf8DecodeArguments, AreCheckedInOrder)
{
    WCHAR buffer[4];
    ULONG size = 0;
    // With neither a buffer nor a place for the size, the call would have nowhere to put a result.
    EXPECT_EQ(RtlUTF8ToUnicodeN(nullptr, 0, nullptr, "a", 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlUTF8ToUnicodeN(buffer, 8, &size, nullptr, 1), STATUS_INVALID_PARAMETER_4);
    // Seven bytes is not a whole number of two-byte units, so the buffer size is refused before
    // any conversion.
    EXPECT_EQ(RtlUTF8ToUnicodeN(buffer, 7, &size, "a", 1), STATUS_INVALID_PARAMETER_2);
    // The value 99 shows that an empty input still sets the size, to zero, and counts as success.
    size = 99;
    EXPECT_EQ(RtlUTF8ToUnicodeN(buffer, 8, &size, "a", 0), STATUS_SUCCESS);
    EXPECT_EQ(size, 0u);
    // A buffer without an out-size is a plain conversion.
    EXPECT_EQ(RtlUTF8ToUnicodeN(buffer, 8, nullptr, "hi", 2), STATUS_SUCCESS);
    // Eight bytes hold four units, so "hi" leaves room and the third unit is the terminator.
    EXPECT_EQ(std::u16string(buffer, 3), std::u16string(u"hi\0", 3));
}

// The input is 24 bytes long and decodes to 22 units, so the full size is 44 bytes whatever the
// buffer holds.
TEST(Utf8DecodeBuffer, TooSmallStoresWhatFitsAndReportsTheWholeSize)
{
    // 20 ASCII bytes run through the sixteen-byte path, then a pair that only half fits.
    std::string input = std::string(20, 'q') + "\xF0\x9F\x98\x80";
    // The sizes sit on either side of a sixteen-unit step, then at 20, where the ASCII fits but
    // none of the pair does, and at 21, where half of the pair would fit.
    for (ULONG units : {0u, 1u, 15u, 16u, 17u, 20u, 21u}) {
        // One unit more than the call is told about, to serve as a guard behind the buffer.
        std::vector<WCHAR> buffer(units + 1, 0x7777);
        ULONG size = 0;
        EXPECT_EQ(RtlUTF8ToUnicodeN(buffer.data(), units * 2, &size, input.data(), ULONG(input.size())),
                  STATUS_BUFFER_TOO_SMALL)
            << units;
        EXPECT_EQ(size, 44u);
        // The loop stops at 20 because a 21st unit would belong to the surrogate pair and not to
        // the run of q.
        for (ULONG i = 0; i < units && i < 20; i++) {
            EXPECT_EQ(buffer[i], u'q');
        }
        EXPECT_EQ(buffer[units], 0x7777) << "nothing is written past the buffer";
    }
    // Exactly the needed size is a success even though no terminator fits; the last unit must
    // still be the low half of the pair.
    WCHAR exact[22];
    ULONG size = 0;
    EXPECT_EQ(RtlUTF8ToUnicodeN(exact, sizeof(exact), &size, input.data(), ULONG(input.size())),
              STATUS_SUCCESS);
    EXPECT_EQ(size, 44u);
    EXPECT_EQ(exact[21], 0xDE00);
}

TEST(Utf8DecodeBuffer, MalformedWinsOverTooSmall)
{
    WCHAR buffer[2];
    ULONG size = 0;
    // Four good units are more than the two-unit buffer can hold, yet the bad fifth byte decides
    // the status. The size still covers those four units, 8 bytes, so the scan must go on after
    // the buffer is full.
    EXPECT_EQ(RtlUTF8ToUnicodeN(buffer, sizeof(buffer), &size, "abcd\xFF", 5), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(size, 8u);
}

// One row of the encoding table. For a failing input the bytes are those of the text before the
// unpaired surrogate.
struct EncodeCase {
    const char *name;
    std::u16string input;
    STATUS status;
    Bytes bytes;
};

class Utf16Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Utf16Encode, ProducesBytesAndStatus)
{
    const EncodeCase &c = GetParam();
    // As in the decoding test, a nonzero start value shows that the size is set even when the call
    // fails.
    ULONG size = 0xDEAD;
    EXPECT_EQ(RtlUnicodeToUTF8N(nullptr, 0, &size, c.input.data(), ULONG(c.input.size() * 2)), c.status);
    EXPECT_EQ(size, c.bytes.size());

    std::vector<char> buffer(c.bytes.size() + 4, 'Z');
    ULONG produced = 0;
    EXPECT_EQ(RtlUnicodeToUTF8N(buffer.data(), ULONG(buffer.size()), &produced, c.input.data(),
                                ULONG(c.input.size() * 2)),
              c.status);
    ASSERT_EQ(produced, c.bytes.size());
    EXPECT_EQ(Bytes(buffer.data(), produced), c.bytes);
    // The terminator follows the output on failure as well, and is not part of the produced count.
    EXPECT_EQ(buffer[produced], 0);
}

// A zero unit ends the encoding and is not counted, unlike in the decoder: the sixteen units of
// "abcdefghijk\0tail" give eleven bytes. The Edges row holds the first and last code points of the
// one to four byte lengths where they change, such as U+07FF in two bytes and U+0800 in three. The
// surrogate rows cover a half with no partner, a pair in the wrong order and a high half followed
// by text, by another high half or by zero.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf16Encode,
    ::testing::Values(
        EncodeCase{"Ascii", u"path/to", STATUS_SUCCESS, "path/to"},
        EncodeCase{"Mixed", u"\u00E9\u20AC\U0001F600", STATUS_SUCCESS,
                   "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        EncodeCase{"Edges", u"\u007F\u0080\u07FF\u0800\uFFFF\U00010000\U0010FFFF", STATUS_SUCCESS,
                   "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        EncodeCase{"EndsAtZeroUnit", std::u16string(u"abcdefghijk\0tail", 16), STATUS_SUCCESS, "abcdefghijk"},
        EncodeCase{"LoneLow", std::u16string{u'a', 0xDC00}, STATUS_UNSUCCESSFUL, "a"},
        EncodeCase{"TrailingHigh", std::u16string{u'a', u'b', 0xD800}, STATUS_UNSUCCESSFUL, "ab"},
        EncodeCase{"ReversedPair", std::u16string{0xDE00, 0xD83D}, STATUS_UNSUCCESSFUL, ""},
        EncodeCase{"HighThenText", std::u16string{0xD800, u'x'}, STATUS_UNSUCCESSFUL, ""},
        EncodeCase{"HighThenHigh", std::u16string{0xD800, 0xD800}, STATUS_UNSUCCESSFUL, ""},
        EncodeCase{"LastHighThenLastHigh", std::u16string{u'a', 0xDBFF, 0xDBFF}, STATUS_UNSUCCESSFUL, "a"},
        EncodeCase{"HighThenZero", std::u16string{0xD800, 0, 0xDC00}, STATUS_UNSUCCESSFUL, ""},
        EncodeCase{"LongAsciiThenSurrogate", std::u16string(u"0123456789abcdef") + char16_t(0xDC00),
                   STATUS_UNSUCCESSFUL, "0123456789abcdef"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Utf16EncodeArguments, AreChecked)
{
    char buffer[8];
    ULONG size = 0;
    EXPECT_EQ(RtlUnicodeToUTF8N(nullptr, 0, nullptr, u"a", 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlUnicodeToUTF8N(buffer, 8, &size, nullptr, 2), STATUS_INVALID_PARAMETER_4);
    // Three bytes is one and a half units, so the input length is refused.
    EXPECT_EQ(RtlUnicodeToUTF8N(buffer, 8, &size, u"ab", 3), STATUS_INVALID_PARAMETER_5);
    // Checks that an empty input overwrites the old size with zero.
    size = 5;
    EXPECT_EQ(RtlUnicodeToUTF8N(buffer, 8, &size, u"ab", 0), STATUS_SUCCESS);
    EXPECT_EQ(size, 0u);
}

TEST(Utf16EncodeBuffer, CodePointThatNoLongerFitsIsTooSmall)
{
    // "ab" then a three-byte unit: five bytes needed.
    const std::u16string input = u"ab\u20AC";
    // With room for 0, 2, 3 or 4 bytes the three-byte euro sign never fits whole, and it must not
    // be split to fill the one or two bytes left over.
    for (ULONG room : {0u, 2u, 3u, 4u}) {
        char buffer[8];
        // The fill lets the check below see a byte written at the first position outside the room.
        memset(buffer, 'Z', sizeof(buffer));
        ULONG size = 0;
        EXPECT_EQ(RtlUnicodeToUTF8N(buffer, room, &size, input.data(), 6), STATUS_BUFFER_TOO_SMALL) << room;
        EXPECT_EQ(size, 5u);
        EXPECT_EQ(buffer[room], 'Z') << "no partial code point and no terminator past the room";
    }
    // Five bytes hold the text exactly, so the call succeeds without a terminator.
    char exact[5];
    ULONG size = 0;
    EXPECT_EQ(RtlUnicodeToUTF8N(exact, 5, &size, input.data(), 6), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(exact, 5), "ab\xE2\x82\xAC");
}

TEST(Utf16EncodeBuffer, BufferEndingInsideAnAsciiRunKeepsWhatFits)
{
    // Long enough for the eight-unit fast path; every code point that fits is written.
    const std::u16string input = u"abcdefghijklmnopqrst";
    // The room ends inside the first block of eight, at its end, inside the second block, and one
    // byte short of the full twenty.
    for (ULONG room : {5u, 8u, 11u, 19u}) {
        char buffer[24];
        memset(buffer, 'Z', sizeof(buffer));
        ULONG size = 0;
        EXPECT_EQ(RtlUnicodeToUTF8N(buffer, room, &size, input.data(), ULONG(input.size() * 2)),
                  STATUS_BUFFER_TOO_SMALL)
            << room;
        EXPECT_EQ(size, 20u);
        EXPECT_EQ(Bytes(buffer, room), Bytes("abcdefghijklmnopqrst", room)) << room;
        EXPECT_EQ(buffer[room], 'Z') << room;
    }
}

// The conversions must give the same result whatever locale the process runs under.
class UtfUnderLocale : public ::testing::TestWithParam<const char *> {
protected:
    // setlocale returns null when the system lacks the locale. Without this check the test would
    // run under the previous locale and prove nothing.
    void SetUp() override { ASSERT_NE(setlocale(LC_ALL, GetParam()), nullptr); }
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    void TearDown() override { setlocale(LC_ALL, "C"); }
};

TEST_P(UtfUnderLocale, RoundTripIsUnchanged)
{
    const Bytes text = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
    WCHAR units[16];
    ULONG size = 0;
    ASSERT_EQ(RtlUTF8ToUnicodeN(units, sizeof(units), &size, text.data(), ULONG(text.size())),
              STATUS_SUCCESS);
    // The size is in bytes; halving it gives the nine units, two of which are the surrogate pair.
    EXPECT_EQ(std::u16string(units, size / 2), u"caf\u00E9 \u20AC \U0001F600");
    char back[32];
    ULONG bytes = 0;
    // The decoded byte size goes straight in as the input length, so no terminator takes part in
    // the round trip.
    ASSERT_EQ(RtlUnicodeToUTF8N(back, sizeof(back), &bytes, units, size), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(back, bytes), text);
}

INSTANTIATE_TEST_SUITE_P(Locales, UtfUnderLocale, ::testing::Values("C", "POSIX", "C.UTF-8"));

// Decodes as the Unicode standard's table of well-formed UTF-8 sequences describes, one byte at a
// time: output up to and including a zero byte, or up to the first ill-formed sequence.
struct Decoded {
    STATUS status;
    // On failure, what was decoded before the ill-formed sequence.
    std::u16string units;
};

// Builds the expected result without calling the code under test. For E2 82 AC the lead gives 2,
// the next byte makes it 0x82 and the last 0x20AC, which is stored as one unit.
Decoded DecodeByTheTable(const Bytes &input)
{
    // Reading past the end gives 0x100, which lies outside every byte range, so a truncated
    // sequence fails the same checks as a wrong byte. The cast keeps bytes from 0x80 up from
    // turning negative.
    auto in = [&](size_t at) { return at < input.size() ? uint8_t(input[at]) : 0x100u; };
    auto within = [](unsigned byte, unsigned low, unsigned high) { return byte >= low && byte <= high; };
    std::u16string out;
    size_t i = 0;
    while (i < input.size()) {
        unsigned lead = in(i);
        // The usual range for a second byte. Four lead bytes narrow it below; later continuation
        // bytes use the full range.
        unsigned low = 0x80, high = 0xBF;
        size_t length;
        if (lead < 0x80) {
            out.push_back(char16_t(lead));
            i++;
            // The zero has already been stored, so it counts as output, and what follows it is not
            // examined.
            if (lead == 0) {
                break;
            }
            continue;
        } else if (within(lead, 0xC2, 0xDF)) {
            // C0 and C1 are left out because they could only encode values below 0x80, which have
            // a one-byte form.
            length = 2;
        } else if (within(lead, 0xE0, 0xEF)) {
            length = 3;
            // After E0 a smaller second byte would encode a value below 0x800, which fits in two
            // bytes.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            // After ED a second byte above 0x9F would give a surrogate, U+D800 to U+DFFF.
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (within(lead, 0xF0, 0xF4)) {
            length = 4;
            // After F0 a second byte below 0x90 would give a value under 0x10000, which has a
            // shorter form.
            low = lead == 0xF0 ? 0x90 : 0x80;
            // After F4 a second byte above 0x8F would go beyond U+10FFFF.
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            // Reached for a stray continuation byte, for C0 and C1, and for F5 and above.
            return {STATUS_UNSUCCESSFUL, out};
        }
        if (!within(in(i + 1), low, high)) {
            return {STATUS_UNSUCCESSFUL, out};
        }
        // Keeps the payload bits of the lead byte: the mask is 0x1F for length 2, 0x0F for 3 and
        // 0x07 for 4.
        char32_t point = lead & (0xFF >> (length + 1));
        for (size_t k = 1; k < length; k++) {
            // The second byte was already checked against its narrower range, so only the third
            // and fourth are tested here.
            if (k > 1 && !within(in(i + k), 0x80, 0xBF)) {
                return {STATUS_UNSUCCESSFUL, out};
            }
            point = point << 6 | (in(i + k) & 0x3F);
        }
        if (point >= 0x10000) {
            // For U+1F600 the difference is 0xF600, whose top bits 0x3D give 0xD83D, and the low
            // ten bits 0x200 give 0xDE00. The low bits can be taken from the point itself because
            // 0x10000 does not touch them.
            out.push_back(char16_t(0xD800 + ((point - 0x10000) >> 10)));
            out.push_back(char16_t(0xDC00 + (point & 0x3FF)));
        } else {
            out.push_back(char16_t(point));
        }
        i += length;
    }
    return {STATUS_SUCCESS, out};
}

// Mostly ASCII, as paths and command lines are, with zero bytes, characters of every encoded
// length and ill-formed bytes at random places, so every way through the converter is taken.
Bytes RandomMostlyAsciiText(std::mt19937 &random)
{
    // The zero byte is built by count because the literal "\0" would convert to an empty string.
    static const Bytes kOdd[] = {
        Bytes(1, '\0'), "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80", "\xC0\x80", "\xED\xA0\x80",
        "\xE2\x82",     "\xFF",     "\x7F",
    };
    Bytes text;
    // Zero pieces is possible and gives the empty text, which the caller treats as a case of its
    // own.
    const size_t pieces = random() % 6;
    for (size_t piece = 0; piece < pieces; piece++) {
        // A run of up to 23 copies of one printable character from '!' to '~', long enough to
        // cross a sixteen-byte step.
        text.append(random() % 24, char('!' + random() % 94));
        if (random() % 3 == 0) {
            text += kOdd[random() % std::size(kOdd)];
        }
    }
    return text;
}

TEST(Utf8DecodeAgainstTable, EveryBufferSizeOfRandomTextsAgrees)
{
    // A fixed seed repeats the same sequence on each run, so the round number in a failure message
    // leads back to the text.
    std::mt19937 random(20261217);
    for (int round = 0; round < 3000; round++) {
        const Bytes text = RandomMostlyAsciiText(random);
        const Decoded expected = DecodeByTheTable(text);
        const size_t needed = expected.units.size();
        // Goes from no room at all to one unit more than needed, the first size at which a
        // terminator fits. With three units needed, room 2 is too small, room 3 succeeds without a
        // terminator and room 4 has one.
        for (size_t room = 0; room <= needed + 1; room++) {
            // The extra unit is the guard. It also keeps the pointer non-null at room 0, so that
            // call is a real conversion and not a size query.
            std::vector<WCHAR> buffer(room + 1, 0x7777);
            ULONG size = 0;
            const STATUS status =
                RtlUTF8ToUnicodeN(buffer.data(), ULONG(room * 2), &size, text.data(), ULONG(text.size()));
            // The order matters: malformed text is reported as such even when the buffer is also
            // too small.
            const STATUS want = QV_FAILED(expected.status) ? expected.status
                                : room < needed            ? STATUS_BUFFER_TOO_SMALL
                                                           : STATUS_SUCCESS;
            ASSERT_EQ(status, want) << "round " << round << " room " << room;
            ASSERT_EQ(size, needed * 2) << "round " << round << " room " << room;
            // When the buffer is short, the units that fit must match the start of the full
            // result, even if that ends between the halves of a pair.
            const size_t stored = std::min(room, needed);
            ASSERT_EQ(std::u16string(buffer.data(), stored), expected.units.substr(0, stored))
                << "round " << round << " room " << room;
            // An empty text leaves the buffer as it was.
            if (needed < room && !text.empty()) {
                ASSERT_EQ(buffer[needed], 0) << "round " << round << " room " << room;
            }
            ASSERT_EQ(buffer[room], 0x7777) << "nothing past the buffer: round " << round << " room " << room;
        }
        // The size query must agree with the storing calls on both status and size.
        ULONG size = 0;
        ASSERT_EQ(RtlUTF8ToUnicodeN(nullptr, 0, &size, text.data(), ULONG(text.size())), expected.status);
        ASSERT_EQ(size, needed * 2);
    }
}

// iconv is the independent reference: random valid text is produced as UTF-32, and iconv makes
// both the UTF-8 and the UTF-16 forms the conversions must turn into each other.
class IconvOracle {
public:
    // iconv_open takes the target encoding first and the source second.
    IconvOracle(const char *to, const char *from) : m_cd(iconv_open(to, from)) {}
    ~IconvOracle() { iconv_close(m_cd); }
    bool ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

    Bytes Convert(const void *data, size_t size)
    {
        // A four-byte UTF-32 character needs at most four bytes in UTF-8 or UTF-16, so four times
        // the size is ample, and the 16 keeps the buffer non-empty for an empty text.
        Bytes out(size * 4 + 16, '\0');
        char *in = const_cast<char *>(static_cast<const char *>(data));
        char *outp = out.data();
        size_t inLeft = size;
        size_t outLeft = out.size();
        // Puts the descriptor back in its initial state, because one object converts many texts in
        // turn.
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        size_t rc = iconv(m_cd, &in, &inLeft, &outp, &outLeft);
        EXPECT_NE(rc, size_t(-1));
        // iconv lowers outLeft as it writes, so the difference is the number of bytes produced.
        out.resize(out.size() - outLeft);
        return out;
    }

private:
    iconv_t m_cd;
};

// The ranges skip the surrogates, which are not valid characters, and zero, which would end a
// conversion early. The last range lies inside the third, so its characters are drawn more often.
char32_t RandomCodePoint(std::mt19937 &random)
{
    // Weighted toward the ranges met in practice, with every encoded length represented.
    static const std::pair<char32_t, char32_t> kRanges[] = {
        {0x01, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}, {0x4E00, 0x9FFF},
    };
    const auto &range = kRanges[random() % std::size(kRanges)];
    // The added one makes the upper bound reachable: 0x80 to 0x7FF gives 0x780 possible values.
    return range.first + random() % (range.second - range.first + 1);
}

TEST(UtfAgainstIconv, RandomValidTextRoundTrips)
{
    // Naming the byte order keeps iconv from writing a byte order mark, which would show up as an
    // extra character in the comparison.
    IconvOracle toUtf8("UTF-8", "UTF-32LE");
    IconvOracle toUtf16("UTF-16LE", "UTF-32LE");
    ASSERT_TRUE(toUtf8.ok());
    ASSERT_TRUE(toUtf16.ok());
    std::mt19937 random(20261216);
    for (int round = 0; round < 300; round++) {
        std::u32string points(random() % 200, U'\0');
        for (char32_t &point : points) {
            point = RandomCodePoint(random);
        }
        Bytes utf8 = toUtf8.Convert(points.data(), points.size() * 4);
        Bytes utf16 = toUtf16.Convert(points.data(), points.size() * 4);

        // UTF-8 never takes fewer bytes than UTF-16 takes units, so its byte count is enough room.
        // The extra unit keeps the buffer non-empty when the round draws no characters.
        std::vector<WCHAR> units(utf8.size() + 1);
        ULONG size = 0;
        ASSERT_EQ(
            RtlUTF8ToUnicodeN(units.data(), ULONG(units.size() * 2), &size, utf8.data(), ULONG(utf8.size())),
            STATUS_SUCCESS);
        ASSERT_EQ(Bytes(reinterpret_cast<const char *>(units.data()), size), utf16) << "round " << round;

        Bytes back(utf8.size() + 1, '\0');
        ULONG bytes = 0;
        // Encodes iconv's UTF-16 and not the units decoded above, so each direction is checked
        // against the reference on its own.
        ASSERT_EQ(RtlUnicodeToUTF8N(back.data(), ULONG(back.size()), &bytes,
                                    reinterpret_cast<const WCHAR *>(utf16.data()), ULONG(utf16.size())),
                  STATUS_SUCCESS);
        ASSERT_EQ(back.substr(0, bytes), utf8) << "round " << round;
    }
}
} // namespace
