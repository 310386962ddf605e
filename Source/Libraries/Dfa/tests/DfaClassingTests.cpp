// Classing: the range tree (direct classes, class-table nodes, open-ended nodes, the implicit
// layout) and the class of symbols the tree does not cover, per input kind.
#include <gtest/gtest.h>

#include "DfaTestSupport.h"

using namespace DfaBuild;

namespace {

// From state 0 every class c leads to a state accepting with result c, so a one-symbol input
// reports its class.
DfaBlob ClassProbe(InputKind kind, std::vector<Range> ranges, std::vector<uint8_t> table = {})
{
    Description d;
    d.kind = kind;
    d.ranges = std::move(ranges);
    d.classTable = std::move(table);
    // State 0 only branches and states 1 to 256 only accept. Class 5, for instance, leads to state
    // 6, whose accept value is 5.
    d.states.resize(257);
    for (int c = 0; c < 256; c++) {
        d.states[0].transitions.push_back(On(uint8_t(c), uint16_t(c + 1)));
        d.states[c + 1].transitions.push_back(Accept(uint16_t(c)));
    }
    return DfaBlob(d);
}

struct ClassCase {
    const char *name;
    InputKind kind;
    std::vector<Range> ranges;
    std::vector<uint8_t> table;
    std::u16string symbol; // one symbol (a surrogate pair for a code point above U+FFFF)
    int expected;
};

// Sorted, adjacent ranges with an exclusive upper end. Seven nodes fill three tree levels, so the
// middle range (class 13) is the root and classes 10 and 16 sit at the outer leaves.
const std::vector<Range> Seven = {ClassRange(0x10, 0x20, 10), ClassRange(0x20, 0x30, 11),
                                  ClassRange(0x30, 0x40, 12), ClassRange(0x40, 0x50, 13),
                                  ClassRange(0x50, 0x60, 14), ClassRange(0x60, 0x70, 15),
                                  ClassRange(0x70, 0x80, 16)};

// A table range adds its base to the symbol's distance from the low end: with base 1, 'a' reads
// entry 1 (7) and 'c' entry 3 (9), so the 99 shows up if the base is dropped. An upper end of 0
// leaves the range open, which is why the table from 0x10000 needs 0x100000 entries to reach
// U+10FFFF.
const ClassCase Cases[] = {
    {"direct class, low end", InputKind::Utf16, {ClassRange('A', '[', 5)}, {}, u"A", 5},
    {"direct class, high end", InputKind::Utf16, {ClassRange('A', '[', 5)}, {}, u"Z", 5},
    {"High is exclusive: byte-sized symbol keeps itself",
     InputKind::Utf16,
     {ClassRange('A', '[', 5)},
     {},
     u"[",
     '['},
    {"wide symbol outside the tree is class 0",
     InputKind::Utf16,
     {ClassRange('A', '[', 5)},
     {},
     u"\u4e00",
     0},
    {"class table first", InputKind::Utf16, {TableRange('a', 'd', 1)}, {99, 7, 8, 9}, u"a", 7},
    {"class table last", InputKind::Utf16, {TableRange('a', 'd', 1)}, {99, 7, 8, 9}, u"c", 9},
    {"open-ended node",
     InputKind::Utf16,
     {ClassRange(0, 0x100, 2), ClassRange(0x100, 0, 3)},
     {},
     u"\uffff",
     3},
    {"implicit tree leftmost", InputKind::Utf16, Seven, {}, u"\x10", 10},
    {"implicit tree root", InputKind::Utf16, Seven, {}, u"\x45", 13},
    {"implicit tree rightmost", InputKind::Utf16, Seven, {}, u"\x7f", 16},
    {"implicit tree inner", InputKind::Utf16, Seven, {}, u"\x2a", 11},
    {"implicit tree gap", InputKind::Utf16, Seven, {}, u"\x05", 5},
    {"code point node", InputKind::Unicode, {ClassRange(0x1F600, 0x1F650, 12)}, {}, u"\U0001F600", 12},
    {"code point class table",
     InputKind::Unicode,
     {TableRange(0x10000, 0, 0)},
     std::vector<uint8_t>(0x100000, 4),
     u"\U0010FFFF",
     4},
    {"lone surrogate outside the tree",
     InputKind::Unicode,
     {ClassRange(0x1F600, 0x1F650, 12)},
     {},
     u"\xd83d",
     0},
};

class Classing : public testing::TestWithParam<ClassCase> {};

TEST_P(Classing, MapsSymbolToClass)
{
    const ClassCase &c = GetParam();
    DfaBlob dfa = ClassProbe(c.kind, c.ranges, c.table);
    ASSERT_EQ(dfa.Validate(), STATUS_SUCCESS);
    Outcome o = MatchUtf16(dfa, c.symbol);
    ASSERT_EQ(o.status, STATUS_SUCCESS);
    ASSERT_EQ(o.matched, 1) << c.name;
    EXPECT_EQ(o.result, ULONGLONG(c.expected)) << c.name;
}

// The prefix puts these tests in the suite Cases/Classing, apart from the plain tests of Classing
// below, which do not use the fixture.
INSTANTIATE_TEST_SUITE_P(Cases, Classing, testing::ValuesIn(Cases), CaseName());

TEST(Classing, BytesOutsideTheTreeKeepThemselves)
{
    // The two ranges leave 0x20 to 0xEF uncovered, so 0xC8 reports itself. The open-ended table
    // range starts at entry 0: 0xF0 gives 30, and 0xFF, 15 further on, gives the last entry, 45.
    DfaBlob dfa = ClassProbe(InputKind::Binary, {ClassRange(0x00, 0x20, 4), TableRange(0xF0, 0, 0)},
                             {30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45});
    ASSERT_EQ(dfa.Validate(), STATUS_SUCCESS);
    const std::pair<std::string, int> cases[] = {{"\x10", 4}, {"\xc8", 0xC8}, {"\xff", 45}, {"\xf0", 30}};
    for (const auto &[byte, expected] : cases) {
        Outcome o = MatchBytesList(dfa, {byte});
        ASSERT_EQ(o.matched, 1);
        EXPECT_EQ(o.result, ULONGLONG(expected));
    }
}

TEST(Classing, Utf8CodePointsAreClassedWhole)
{
    // The probe accepts after exactly one symbol. The two bytes C3 A9 must therefore arrive as the
    // single code point U+00E9 to give 20; classed byte by byte they would be two symbols and not
    // match.
    DfaBlob dfa =
        ClassProbe(InputKind::Unicode, {ClassRange(0xE9, 0xEA, 20), ClassRange(0x1F600, 0x1F650, 21)});
    Outcome o = MatchUtf8(dfa, "\xc3\xa9");
    EXPECT_EQ(o.result, 20u);
    o = MatchUtf8(dfa, "\xf0\x9f\x98\x80");
    EXPECT_EQ(o.result, 21u);
}

} // namespace
