// Acceptance and captures: results and the 64-bit state word, programs and banks, the initial
// and end-of-input programs, string lists with their separator, the start shortcut, and the
// parameter and input-kind checks of the entry points.
#include <gtest/gtest.h>

#include "DfaTestSupport.h"

using namespace DfaBuild;

namespace {

// Symbol 0 (the separator) is class 1; letters a-z are classes 2-27 through the class table.
uint8_t Cls(char letter)
{
    return uint8_t(letter - 'a' + 2);
}

// The alphabet the tests build on; each caller adds its own states. The upper end of a range is
// exclusive, so '{', the character after 'z', makes the table range cover exactly the 26 letters
// pushed below.
Description Letters(InputKind kind = InputKind::Utf16)
{
    Description d;
    d.kind = kind;
    d.ranges = {ClassRange(0, 1, 1), TableRange('a', '{', 0)};
    for (char c = 'a'; c <= 'z'; c++) {
        d.classTable.push_back(Cls(c));
    }
    return d;
}

DfaBlob Checked(const Description &d)
{
    DfaBlob blob(d);
    // EXPECT and not ASSERT, since an ASSERT can't be used in a function that returns a value. A
    // DFA the validator turns away still fails its test, so the runs below are made on tables that
    // are expected to validate.
    EXPECT_EQ(blob.Validate(), STATUS_SUCCESS);
    return blob;
}

// "ab", accepting with 0x1234; "a" then x runs into the end of a list without a match.
DfaBlob AbDfa()
{
    Description d = Letters();
    d.states = {{{On(Cls('a'), 1)}}, {{On(Cls('b'), 2)}}, {{Accept(0x1234)}}};
    return Checked(d);
}

struct ResultCase {
    const char16_t *input;
    UCHAR matched;
    ULONGLONG result;
};

TEST(Acceptance, ResultTellsMatchDeathAndNonAcceptingEnd)
{
    DfaBlob dfa = AbDfa();
    // "a" and the empty input end alive in a state that doesn't accept, which gives DeadWord. "ax"
    // finds no entry for x in state 1, and "abb" none for the second b in state 2: the run dies on
    // a symbol and the result is 0.
    const ResultCase cases[] = {
        {u"ab", 1, 0x1234}, {u"a", 0, DeadWord}, {u"", 0, DeadWord}, {u"ax", 0, 0}, {u"abb", 0, 0},
    };
    for (const ResultCase &c : cases) {
        Outcome o = MatchUtf16(dfa, c.input);
        EXPECT_EQ(o.status, STATUS_SUCCESS);
        EXPECT_EQ(o.matched, c.matched);
        EXPECT_EQ(o.result, c.result);
    }
}

TEST(Acceptance, EmptyInputAcceptsInTheStartState)
{
    Description d = Letters();
    // The accept entry stands first because a state's first entry decides acceptance. No symbol is
    // read, so the result comes straight from state 0.
    d.states = {{{Accept(5), On(Cls('a'), 0)}}};
    Outcome o = MatchUtf16(Checked(d), u"");
    EXPECT_EQ(o.matched, 1);
    EXPECT_EQ(o.result, 5u);
}

TEST(Acceptance, EndProgramBuildsTheSixtyFourBitResult)
{
    Description d = Letters();
    // The program's end value fills the low 16 bits and SetBits n fills the n-th 16-bit field
    // above them. Field 1 is written twice to show that a write replaces: combining 0xBEEF with
    // 0xCAFE bit by bit would leave 0xFEFF, but the result holds 0xCAFE.
    d.programs = {ProgramResult(
        {SetBits(1, 0xBEEF), SetBits(2, 0x1234), SetBits(3, 0x0F0F), SetBits(1, 0xCAFE)}, 0x42)};
    d.states = {{{On(Cls('a'), 1)}}, {{AcceptProgram(0)}}};
    Outcome o = MatchUtf16(Checked(d), u"a");
    EXPECT_EQ(o.matched, 1);
    EXPECT_EQ(o.result, 0x0F0F1234CAFE0042u);
}

TEST(Acceptance, ProgramsThatKillTheRun)
{
    struct Case {
        const char *name;
        std::vector<Program> programs;
        std::vector<State> states;
        UCHAR matched;
        ULONGLONG result;
    };
    // Where the run dies decides the result: on a transition it is 0, at the end of the input it
    // is DeadWord. In the last case the run lives, and the bits set on the transition neither stop
    // the match nor show in the result, which is the accept value 3.
    const Case cases[] = {
        {"transition program to the dead state",
         {ProgramToState({}, Dead)},
         {{{OnProgram(Cls('a'), 0)}}, {{Accept(1)}}},
         0,
         0},
        {"unknown instruction on a transition",
         {ProgramToState({{7, 0, 0}}, 1)},
         {{{OnProgram(Cls('a'), 0)}}, {{Accept(1)}}},
         0,
         0},
        {"unknown instruction at the end",
         {ProgramResult({{9, 0, 0}}, 1)},
         {{{On(Cls('a'), 1)}}, {{AcceptProgram(0)}}},
         0,
         DeadWord},
        {"state word bits survive into the next state",
         {ProgramToState({SetBits(2, 7)}, 1)},
         {{{OnProgram(Cls('a'), 0)}}, {{Accept(3)}}},
         1,
         3},
    };
    for (const Case &c : cases) {
        Description d = Letters();
        d.programs = c.programs;
        d.states = c.states;
        // Checked passes for the unknown instructions as well: the validator ends its walk at such
        // an instruction without refusing the DFA, and it is the run that dies there.
        Outcome o = MatchUtf16(Checked(d), u"a");
        EXPECT_EQ(o.status, STATUS_SUCCESS) << c.name;
        EXPECT_EQ(o.matched, c.matched) << c.name;
        EXPECT_EQ(o.result, c.result) << c.name;
    }
}

// "abcdefghi": the k-th letter starts and ends capture k.
DfaBlob NineCaptures()
{
    Description d = Letters();
    d.captureCount = 9;
    d.banksPerCapture = 1;
    // State k - 1 takes the k-th letter through program k - 1, which leads to state k. For k = 3,
    // state 2 reads 'c', runs program 2 and goes to state 3.
    for (uint8_t k = 1; k <= 9; k++) {
        d.programs.push_back(ProgramToState({CaptureStart(0, k), CaptureEnd(0, k)}, k));
        d.states.push_back({{OnProgram(Cls(char('a' + k - 1)), uint16_t(k - 1))}});
    }
    // State 9, the target of the last program, is the only one that accepts.
    d.states.push_back({{Accept(1)}});
    return Checked(d);
}

TEST(Captures, NineCapturesAndTheCallersCount)
{
    DfaBlob dfa = NineCaptures();
    // Ten records for nine captures, so the last record has no capture to fill it.
    Outcome o = MatchUtf16(dfa, u"abcdefghi", 10);
    ASSERT_EQ(o.matched, 1);
    for (LONG k = 1; k <= 9; k++) {
        // Positions count the symbols read, the current one included, so the first letter reports
        // 1.
        EXPECT_EQ(o.captures[k - 1].Start, k);
        EXPECT_EQ(o.captures[k - 1].End, k);
    }
    EXPECT_EQ(o.captures[9].Start, -1) << "a record beyond CaptureCount is reset";
    EXPECT_EQ(o.captures[9].End, -1);
    EXPECT_EQ(o.captures[9].StartString, 0);

    // Fewer records than captures: only those are written; the record behind them stays as it
    // was in every build, not only under the sanitizers.
    Outcome few = MatchUtf16(dfa, u"abcdefghi", 3, 1);
    // The last argument asks for one record more than the matcher is told about. Index 3 is that
    // extra record, and it must still hold its fill values 99 and 9.
    EXPECT_EQ(few.captures[2].End, 3);
    EXPECT_EQ(few.captures[3].Start, 99) << "written past the caller's records";
    EXPECT_EQ(few.captures[3].End, 99);
    EXPECT_EQ(few.captures[3].StartString, 9);
    // A capture array of no records leaves the match itself alone.
    EXPECT_EQ(MatchUtf16(dfa, u"abcdefghi", 0).matched, 1);
}

TEST(Captures, ResetWhenTheRunEndsWithoutAcceptance)
{
    // "abc" passes captures 1 to 3 and stops in state 3, which doesn't accept. The positions
    // already noted must not reach the caller's records.
    Outcome o = MatchUtf16(NineCaptures(), u"abc", 2);
    EXPECT_EQ(o.matched, 0);
    EXPECT_EQ(o.captures[0].Start, -1);
    EXPECT_EQ(o.captures[1].End, -1);
}

TEST(Captures, OnlyBankZeroIsReportedSoBanksAreCopiedIn)
{
    // Both rounds note the capture in bank 1. Without the copy bank 0 stays unset and the records
    // read -1; with it the end program moves positions 1 and 2 into bank 0 before they are
    // reported.
    for (bool copy : {false, true}) {
        Description d = Letters();
        d.captureCount = 1;
        d.banksPerCapture = 2;
        std::vector<Instruction> end;
        if (copy) {
            end.push_back(CopyBank(1, 0));
        }
        d.programs = {ProgramToState({CaptureStart(1, 1)}, 1), ProgramToState({CaptureEnd(1, 1)}, 2),
                      ProgramResult(end, 1)};
        d.states = {{{OnProgram(Cls('a'), 0)}}, {{OnProgram(Cls('b'), 1)}}, {{AcceptProgram(2)}}};
        Outcome o = MatchUtf16(Checked(d), u"ab", 1);
        ASSERT_EQ(o.matched, 1);
        EXPECT_EQ(o.captures[0].Start, copy ? 1 : -1);
        EXPECT_EQ(o.captures[0].End, copy ? 2 : -1);
    }
}

TEST(Captures, InitialAndEndProgramPositions)
{
    for (bool backwards : {false, true}) {
        Description d = Letters();
        d.backwards = backwards;
        d.initialProgram = true;
        d.captureCount = 1;
        d.banksPerCapture = 1;
        // The initial program's end operand names state 1, which never accepts: the run must
        // start in state 0 regardless.
        d.programs = {ProgramToState({CaptureStart(0, 1)}, 1), ProgramResult({CaptureEnd(0, 1)}, 6)};
        // State 0 loops on itself for every letter and runs program 1 when the input ends. Had the
        // run begun in state 1, the first letter 'a' would find no entry there and the match would
        // fail.
        d.states = {{{AcceptProgram(1), Default(0)}}, {{On(Cls('q'), 1)}}};
        Outcome o = MatchUtf16(Checked(d), u"abc", 1);
        ASSERT_EQ(o.matched, 1);
        EXPECT_EQ(o.result, 6u);
        // Forwards the initial program sees position 0 and the end program 4, one past the three
        // letters. Backwards the numbers run down: 3 at the start and 0 at the end.
        EXPECT_EQ(o.captures[0].Start, backwards ? 3 : 0);
        EXPECT_EQ(o.captures[0].End, backwards ? 0 : 4);
    }
}

// "ab" separator "cd": capture 1 around "cd", capture 2 on the separator.
DfaBlob ListDfa(bool backwards, InputKind kind = InputKind::Utf16)
{
    Description d = Letters(kind);
    d.backwards = backwards;
    d.captureCount = 2;
    d.banksPerCapture = 1;
    // The programs do the same work in both directions, with the capture start on 'c' and the
    // capture end on 'd'. Only the states they lead to differ, because backwards 'd' is read
    // before 'c'.
    d.programs = {ProgramToState({CaptureStart(0, 1)}, backwards ? 2 : 4),
                  ProgramToState({CaptureEnd(0, 1)}, backwards ? 1 : 5),
                  ProgramToState({CaptureStart(0, 2), CaptureEnd(0, 2)}, 3)};
    if (!backwards) {
        // Forwards the path is 0 a 1 b 2 separator 3 c 4 d 5.
        d.states = {{{On(Cls('a'), 1)}},        {{On(Cls('b'), 2)}},        {{OnProgram(1, 2)}},
                    {{OnProgram(Cls('c'), 0)}}, {{OnProgram(Cls('d'), 1)}}, {{Accept(9)}}};
    } else {
        // Backwards the path is 0 d 1 c 2 separator 3 b 4 a 5.
        d.states = {{{OnProgram(Cls('d'), 1)}}, {{OnProgram(Cls('c'), 0)}}, {{OnProgram(1, 2)}},
                    {{On(Cls('b'), 4)}},        {{On(Cls('a'), 5)}},        {{Accept(9)}}};
    }
    return Checked(d);
}

TEST(Lists, StringsAreJoinedBySeparatorAndCapturesNameTheirString)
{
    for (bool backwards : {false, true}) {
        DfaBlob dfa = ListDfa(backwards);
        const std::vector<std::u16string> strings = {u"ab", u"cd"};
        // This entry point is checked for the match alone; the two calls below also ask for
        // capture records.
        EXPECT_EQ(MatchUnicodeList(dfa, strings).matched, 1);
        std::vector<Outcome> outcomes = {MatchLargeList(dfa, strings, 2),
                                         MatchUtf8List(dfa, {"ab", "cd"}, 2)};
        for (const Outcome &o : outcomes) {
            ASSERT_EQ(o.matched, 1);
            EXPECT_EQ(o.result, 9u);
            const DfaCapture &cd = o.captures[0];
            const DfaCapture &separator = o.captures[1];
            // Strings are numbered from 0, so "cd" is string 1 in both directions.
            EXPECT_EQ(cd.StartString, 1);
            EXPECT_EQ(cd.EndString, 1);
            // Forwards 'c' is at position 1 and 'd' at 2 within their string; backwards they are
            // at 0 and 1. The positions start afresh in each string.
            EXPECT_EQ(cd.Start, backwards ? 0 : 1);
            EXPECT_EQ(cd.End, backwards ? 1 : 2);
            // The separator step carries the string that follows it in reading order.
            EXPECT_EQ(separator.StartString, backwards ? 0 : 1);
            // Forwards the separator counts as position 0 of "cd"; backwards as position 2 of
            // "ab", which is that string's length.
            EXPECT_EQ(separator.Start, backwards ? 2 : 0);
        }
        // Without a separator the step from state 2 to 3 is missing. With an empty string in the
        // middle there are two separators, and state 3 has no entry for the second.
        EXPECT_EQ(MatchLargeList(dfa, {u"abcd"}).matched, 0);
        EXPECT_EQ(MatchLargeList(dfa, {u"ab", u"", u"cd"}).matched, 0);
    }
}

TEST(Lists, SingleStringWithEmbeddedZeroReadsItAsASymbol)
{
    // The length 5 is given explicitly because a string built from the literal alone would end at
    // the zero. All five symbols belong to one string, so the capture names string 0 and not 1.
    Outcome o = MatchUtf16(ListDfa(false), std::u16string(u"ab\0cd", 5), 2);
    EXPECT_EQ(o.matched, 1);
    EXPECT_EQ(o.captures[0].StartString, 0);
}

TEST(Lists, NullRecordIsAnEmptyString)
{
    Description d = Letters();
    // The path needs 'a', two separators and 'b'. The two separators in a row come from the null
    // record between the strings; if it were left out, only one would be read.
    d.states = {{{On(Cls('a'), 1)}}, {{On(1, 2)}}, {{On(1, 3)}}, {{On(Cls('b'), 4)}}, {{Accept(2)}}};
    DfaBlob dfa = Checked(d);
    // Lengths are in bytes: 2 is one UTF-16 unit.
    UNICODE_STRING a{2, 2, const_cast<WCHAR *>(u"a")};
    UNICODE_STRING b{2, 2, const_cast<WCHAR *>(u"b")};
    const UNICODE_STRING *list[] = {&a, nullptr, &b};
    UCHAR matched = 0;
    ULONGLONG result = 0;
    ASSERT_EQ(DfaFindMatchMultipleStrings(list, 3, dfa.get(), &matched, &result), STATUS_SUCCESS);
    EXPECT_EQ(matched, 1);
}

TEST(Lists, SeparatorAsClassOneMatchesOnlyExplicitEntries)
{
    struct Case {
        bool separatorIsClass;
        bool explicitEntry;
        UCHAR matched;
    };
    // With the separator as an ordinary symbol the default entry takes it. As a class of its own
    // the default no longer does and the run dies between the strings, unless the state has an
    // entry for class 1.
    for (const Case &c : {Case{false, false, 1}, Case{true, false, 0}, Case{true, true, 1}}) {
        Description d;
        d.separatorIsClass = c.separatorIsClass;
        std::vector<Transition> settled = {Accept(1)};
        if (c.explicitEntry) {
            settled.push_back(On(1, 1));
        }
        // The default goes last, behind the explicit entry for the separator.
        settled.push_back(Default(1));
        d.states = {{{Default(1)}}, {settled}};
        EXPECT_EQ(MatchLargeList(Checked(d), {u"a", u"b"}).matched, c.matched)
            << c.separatorIsClass << c.explicitEntry;
    }
}

// State 0 waits for class 1 (the separator's class) and ignores all else; the shortcut takes the
// class-1 entry for the whole string, so a class-1 symbol inside the string is never read.
TEST(Lists, StartShortcutSkipsToTheSeparator)
{
    Description d = Letters();
    d.states = {{{On(1, 1), Default(0)}}, {{Accept(3), On(Cls('z'), 1)}}};
    DfaBlob dfa = Checked(d);
    // If the zero inside the first string were read, state 1 would meet 'y', for which it has no
    // entry, and die. The match shows that the run went on at the separator, where 'z' then keeps
    // it in state 1.
    Outcome list = MatchLargeList(dfa, {std::u16string(u"x\0y", 3), u"z"});
    EXPECT_EQ(list.matched, 1);
    EXPECT_EQ(list.result, 3u);
    // With a single string there is no separator to go on from, yet the class-1 entry still leads
    // to the accepting state 1 for the string as a whole.
    Outcome single = MatchUtf16(dfa, std::u16string(u"x\0y", 3));
    EXPECT_EQ(single.matched, 1);
}

// The start shortcut before the first string ends the run in acceptance at once, for a list
// exactly as for one string: the rest of the list, separators included, is never read. Here the
// separator is class 1 itself, which no default entry accepts, and the later string has no
// transition: reading either would kill the run.
TEST(Lists, StartShortcutBeforeTheFirstStringAcceptsTheWholeList)
{
    struct Case {
        const char *name;
        std::vector<State> states;
        UCHAR matched;
        ULONGLONG result;
    };
    const Case cases[] = {
        {"accept entry", {{{Accept(5), Default(0)}}}, 1, 5},
        {"class-1 entry", {{{On(1, 1), Default(0)}}, {{Accept(3)}}}, 1, 3},
        // Acceptance of the dead state: no match, and the result says why.
        {"class-1 entry to the dead state", {{{On(1, Dead), Default(0)}}}, 0, DeadWord},
    };
    for (const Case &c : cases) {
        for (bool backwards : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (backwards ? " backwards" : " forwards"));
            Description d = Letters();
            d.separatorIsClass = true;
            d.backwards = backwards;
            d.states = c.states;
            DfaBlob dfa = Checked(d);
            // The single string sets the standard: each list form must give the same match and
            // result, in both directions.
            Outcome single = MatchUtf16(dfa, u"ab");
            EXPECT_EQ(single.matched, c.matched);
            EXPECT_EQ(single.result, c.result);
            for (const Outcome &list :
                 {MatchLargeList(dfa, {u"ab", u"cd"}), MatchUnicodeList(dfa, {u"ab", u"cd"}),
                  MatchUtf8List(dfa, {"ab", "cd"})}) {
                EXPECT_EQ(list.status, STATUS_SUCCESS);
                EXPECT_EQ(list.matched, single.matched);
                EXPECT_EQ(list.result, single.result);
            }
        }
    }
}

TEST(EntryPoints, ParameterErrors)
{
    DfaBlob dfa = AbDfa();
    // Left unset, since the refused calls are judged by their status alone; matched is read only
    // after the valid call at the end.
    UCHAR matched;
    ULONGLONG result;
    EXPECT_EQ(DfaFindMatchLargeString(4, nullptr, dfa.get(), &matched, &result, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DfaFindMatchUtf8(1, nullptr, dfa.get(), &matched, &result, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    // A null string is an error only when its length isn't zero; with length 0 it is the empty
    // input.
    EXPECT_EQ(DfaFindMatchLargeString(0, nullptr, dfa.get(), &matched, &result, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(DfaFindMatchLargeString(4, u"ab", nullptr, &matched, &result, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DfaFindMatchMultipleStrings(nullptr, 1, dfa.get(), &matched, &result),
              STATUS_INVALID_PARAMETER);
    // A record with a length but no buffer, unlike a null record, which counts as an empty string.
    UNICODE_STRING broken{2, 2, nullptr};
    const UNICODE_STRING *list[] = {&broken};
    // A list of zero strings is refused for its count, before the contents matter; the next call
    // then reaches the broken record itself.
    EXPECT_EQ(DfaFindMatchMultipleStrings(list, 0, dfa.get(), &matched, &result), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DfaFindMatchMultipleStrings(list, 1, dfa.get(), &matched, &result), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DfaFindMatchString(nullptr, dfa.get(), &matched, &result, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    UNICODE_STRING ab{4, 4, const_cast<WCHAR *>(u"ab")};
    // A well-formed call on the same DFA must still match, so the refusals above are due to the
    // arguments and not to the DFA.
    ASSERT_EQ(DfaFindMatchString(&ab, dfa.get(), &matched, &result, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(matched, 1);
}

TEST(EntryPoints, InputKindMustFitTheEntryPoint)
{
    DfaBlob bytes = CompiledDfa("ab", {InputKind::Binary});
    DfaBlob units = CompiledDfa("ab", {InputKind::Utf16});
    DfaBlob points = CompiledDfa("ab", {InputKind::Unicode});
    // A byte DFA runs only on byte input and the other two kinds never do. A UTF-16 DFA also takes
    // UTF-8 text, and a Unicode DFA also takes UTF-16 text.
    EXPECT_EQ(MatchUtf16(bytes, u"ab").status, STATUS_QV_UNSUPPORTED_CONTENT);
    EXPECT_EQ(MatchUtf8(bytes, "ab").status, STATUS_QV_UNSUPPORTED_CONTENT);
    EXPECT_EQ(MatchBytesList(units, {"ab"}).status, STATUS_QV_UNSUPPORTED_CONTENT);
    EXPECT_EQ(MatchBytesList(points, {"ab"}).status, STATUS_QV_UNSUPPORTED_CONTENT);
    EXPECT_EQ(MatchBytesList(bytes, {"ab"}).matched, 1);
    EXPECT_EQ(MatchUtf8(units, "ab").matched, 1);
    EXPECT_EQ(MatchUtf16(points, u"ab").matched, 1);
    // This check is stricter than matching: it wants the DFA's exact kind, so it refuses the
    // Unicode DFA as UTF-16 although MatchUtf16 has just run it.
    EXPECT_EQ(TestInputFlags(points.get(), DfaStepInputUnicode), STATUS_SUCCESS);
    EXPECT_EQ(TestInputFlags(points.get(), DfaStepInputUtf16), STATUS_QV_UNSUPPORTED_CONTENT);
}

} // namespace
