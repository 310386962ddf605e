// The input steppers: which symbols each pairing of data and input kind yields, forwards and
// backwards, including malformed UTF-8 and lone surrogates, and the positions they report.
#include <gtest/gtest.h>

#include "DfaTestSupport.h"

using namespace DfaBuild;

namespace {

// Selects the entry point in RunOn and how the input bytes are read: as UTF-16 unit pairs, as
// UTF-8, or as raw bytes. It is separate from InputKind, which sets the symbols the DFA is
// compiled for, so UTF-8 data can be stepped as code points or as UTF-16 units.
enum class Data { Utf16, Utf8, Bytes };

// One input with a pattern that must match it and one that must not. The missing pattern usually
// expects a different number of symbols, so the pair pins down how many symbols the input yields.
struct StepCase {
    const char *name;
    Data data;
    InputKind kind;
    std::string input; // UTF-8 bytes, raw bytes, or UTF-16 units as little-endian byte pairs
    const char *matches;
    const char *missesThis;
};

// Copies the units in memory order, which is little-endian on the platforms the engine targets.
// The explicit length keeps zero bytes: u"a" becomes the two bytes 61 00.
std::string Units(std::u16string_view units)
{
    return std::string(reinterpret_cast<const char *>(units.data()), units.size() * 2);
}

// The lone surrogate input is split into two literals because a hex escape takes every hex digit
// that follows, so the letter a would join it. Its pattern spells U+D83D as the three bytes ED A0
// BD. A truncated sequence gives one U+FFFD per byte: F0 9F 98 needs three of them, while the
// complete F0 9F 98 80 is one code point or two units.
const StepCase Cases[] = {
    {"pair is one code point", Data::Utf16, InputKind::Unicode, Units(u"\xd83d\xde00"), "😀", ".."},
    {"pair is two code units", Data::Utf16, InputKind::Utf16, Units(u"\xd83d\xde00"), "..", "."},
    {"pair literal as code units", Data::Utf16, InputKind::Utf16, Units(u"\xd83d\xde00"), "😀", "\\xff"},
    {"lone high surrogate", Data::Utf16, InputKind::Unicode,
     Units(u"\xd83d"
           u"a"),
     "\xed\xa0\xbd"
     "a",
     "."},
    {"low before high is two", Data::Utf16, InputKind::Unicode, Units(u"\xde00\xd83d"), "..", "."},
    {"overlong C0 80 is U+0000", Data::Utf8, InputKind::Unicode, "\xc0\x80", "\\x00", ".."},
    {"overlong E0 80 80 is U+0000", Data::Utf8, InputKind::Unicode, "\xe0\x80\x80", "\\x00", "..."},
    {"F5 is U+FFFD", Data::Utf8, InputKind::Unicode, "\xf5", "\xef\xbf\xbd", ".."},
    {"lone continuation is U+FFFD", Data::Utf8, InputKind::Unicode, "a\x80", "a\xef\xbf\xbd", "a"},
    {"truncated sequence is one U+FFFD per byte", Data::Utf8, InputKind::Unicode, "\xe2\x82",
     "\xef\xbf\xbd\xef\xbf\xbd", "."},
    {"truncated four-byte sequence", Data::Utf8, InputKind::Unicode, "a\xf0\x9f\x98", "a\xef\xbf\xbd{3}",
     "a."},
    {"F4 beyond U+10FFFF", Data::Utf8, InputKind::Unicode, "\xf4\x90\x80\x80", "\xef\xbf\xbd{4}", "."},
    {"F4 up to U+10FFFF", Data::Utf8, InputKind::Unicode, "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", ".."},
    {"four bytes as code units", Data::Utf8, InputKind::Utf16, "\xf0\x9f\x98\x80", "😀", "."},
    {"four bytes as two units", Data::Utf8, InputKind::Utf16, "\xf0\x9f\x98\x80", "..", "..."},
    {"four bytes as one code point", Data::Utf8, InputKind::Unicode, "\xf0\x9f\x98\x80", "😀", ".."},
    {"two bytes as one unit", Data::Utf8, InputKind::Utf16, "\xc3\xa9", "é", ".."},
    {"malformed as units", Data::Utf8, InputKind::Utf16, "\xff\xc3", "\xef\xbf\xbd{2}", "."},
    {"bytes are bytes", Data::Bytes, InputKind::Binary, std::string("\xff\x00\x80", 3), "\\xff\\x00\\x80",
     ".."},
};

// Raw bytes go through the list entry point as a list of one string. The UTF-16 case halves the
// byte count to get units, so its input must have an even length.
Outcome RunOn(const DfaBlob &dfa, Data data, const std::string &input, size_t captures = 0)
{
    switch (data) {
    case Data::Utf16:
        return MatchUtf16(dfa,
                          std::u16string(reinterpret_cast<const char16_t *>(input.data()), input.size() / 2),
                          captures);
    case Data::Utf8:
        return MatchUtf8(dfa, input, captures);
    case Data::Bytes:
        return MatchBytesList(dfa, {input}, captures);
    }
    // Reached only for a value outside the enum; the default Outcome carries status -1 and matched
    // 0xEE, so no expectation of a hit or a miss passes.
    return {};
}

class Steppers : public testing::TestWithParam<StepCase> {};

// The pattern and the input are written in forward order for both directions; only the compile
// option changes. A direction that splits a sequence differently therefore fails one of the two
// expectations.
TEST_P(Steppers, YieldTheExpectedSymbolsBothWays)
{
    const StepCase &c = GetParam();
    for (bool backwards : {false, true}) {
        CompileOptions options{c.kind, backwards};
        Outcome hit = RunOn(CompiledDfa(c.matches, options), c.data, c.input);
        ASSERT_EQ(hit.status, STATUS_SUCCESS);
        EXPECT_EQ(hit.matched, 1) << c.name << (backwards ? " backwards" : " forwards");
        Outcome miss = RunOn(CompiledDfa(c.missesThis, options), c.data, c.input);
        EXPECT_EQ(miss.matched, 0) << c.name << (backwards ? " backwards" : " forwards");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Steppers, testing::ValuesIn(Cases), CaseName());

// Capture 1 starts on the first symbol read and ends on each later one, so it reports the
// position after the first symbol read and after the last one.
DfaBlob PositionProbe(InputKind kind, bool backwards)
{
    Description d;
    d.kind = kind;
    d.backwards = backwards;
    d.captureCount = 1;
    d.banksPerCapture = 1;
    // Program 0 sets both ends on the first symbol, so a one-symbol input still has a complete
    // capture. Program 1 moves only the end and stays in state 1, leaving the start where the
    // first symbol put it.
    d.programs = {ProgramToState({CaptureStart(0, 1), CaptureEnd(0, 1)}, 1),
                  ProgramToState({CaptureEnd(0, 1)}, 1)};
    // State 0 has no accept entry, so at least one symbol must be read before the probe can match.
    d.states = {{{DefaultProgram(0)}}, {{Accept(1), DefaultProgram(1)}}};
    return DfaBlob(d);
}

struct PositionCase {
    const char *name;
    Data data;
    InputKind kind;
    std::string input;
    // Offsets from the start of the data in both directions. A backward run records its start near
    // the end of the data and its end at 0, so there Start is larger than End.
    LONG forwardStart, forwardEnd, backwardStart, backwardEnd;
};

// In "ab" plus a surrogate pair, four units long, the first backward step lands on 2 when the pair
// is one code point and on 3 when it is two units. For the letter a plus a four-byte sequence read
// as units, the first backward unit is reported at byte 3, two bytes back from 5, so each half
// counts for two bytes.
const PositionCase Positions[] = {
    {"UTF-16 code points", Data::Utf16, InputKind::Unicode, Units(u"ab\xd83d\xde00"), 1, 4, 2, 0},
    {"UTF-16 code units", Data::Utf16, InputKind::Utf16, Units(u"ab\xd83d\xde00"), 1, 4, 3, 0},
    {"UTF-8 code points", Data::Utf8, InputKind::Unicode, "\xc3\xa9\xf0\x9f\x98\x80", 2, 6, 2, 0},
    {"UTF-8 as code units splits four bytes in two", Data::Utf8, InputKind::Utf16, "a\xf0\x9f\x98\x80", 1, 5,
     3, 0},
    {"bytes", Data::Bytes, InputKind::Binary, "xyz", 1, 3, 2, 0},
};

class StepperPositions : public testing::TestWithParam<PositionCase> {};

// The match is asserted before the captures are compared, since after a miss the records could
// still hold their filler values.
TEST_P(StepperPositions, AreOffsetsInTheDataUnits)
{
    const PositionCase &c = GetParam();
    Outcome forwards = RunOn(PositionProbe(c.kind, false), c.data, c.input, 1);
    ASSERT_EQ(forwards.matched, 1);
    EXPECT_EQ(forwards.captures[0].Start, c.forwardStart) << c.name;
    EXPECT_EQ(forwards.captures[0].End, c.forwardEnd) << c.name;
    Outcome backwards = RunOn(PositionProbe(c.kind, true), c.data, c.input, 1);
    ASSERT_EQ(backwards.matched, 1);
    EXPECT_EQ(backwards.captures[0].Start, c.backwardStart) << c.name;
    EXPECT_EQ(backwards.captures[0].End, c.backwardEnd) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, StepperPositions, testing::ValuesIn(Positions), CaseName());

} // namespace
