// Validation: header checks, and every table a run reads bounded against the blob.
#include <functional>

#include <gtest/gtest.h>

#include "DfaTestSupport.h"

using namespace DfaBuild;

namespace {

// Matches "a b* c x*" (UTF-16 units) with capture 1 around the b's: class-table and direct
// nodes, a state index table, transition programs, an end-of-input program and two banks.
Description RichDfa()
{
    Description d;
    d.captureCount = 2;
    d.banksPerCapture = 2;
    // The upper bound of a range is exclusive: the table range covers a, b and c, which take
    // classes 2, 3 and 4 from the table below, and the direct range gives x class 5.
    d.ranges = {TableRange('a', 'd', 0), ClassRange('x', 'y', 5)};
    d.classTable = {2, 3, 4};
    // Program 0 runs on the a and opens the capture, program 1 runs on the c, closes it and copies
    // bank 0 to bank 1, and program 2 runs at the end of input to build the result. The damage
    // cases refer to these programs by index.
    d.programs = {
        ProgramToState({CaptureStart(0, 1)}, 1),
        ProgramToState({CaptureEnd(0, 1), CopyBank(0, 1)}, 2),
        ProgramResult({SetBits(1, 0xAB)}, 7),
    };
    // State 1 loops on b and leaves on c, and state 2 loops on x. State 2 alone accepts, so an
    // input that stops before the c does not match.
    d.states = {
        {{OnProgram(2, 0)}},
        {{On(3, 1), OnProgram(4, 1)}},
        {{AcceptProgram(2), On(5, 2)}},
    };
    return d;
}

// The same language without programs, so the transition table ends the blob.
Description PlainDfa()
{
    Description d;
    d.ranges = {TableRange('a', 'd', 0), ClassRange('x', 'y', 5)};
    d.classTable = {2, 3, 4};
    // The same three states with plain targets in place of programs. The cases that cut or shift
    // something at the very end of the blob rely on its last four bytes being the final transition
    // entry.
    d.states = {{{On(2, 1)}}, {{On(3, 1), On(4, 2)}}, {{Accept(7), On(5, 2)}}};
    return d;
}

using Describe = std::function<Description()>;
using Damage = std::function<void(std::vector<uint8_t> &, const Layout &)>;

// A case can be made bad in two ways: describe builds a blob that is wrong by its description, and
// damage patches the finished bytes using the offsets in Layout. The last two fields are the
// capture limits of the caller.
struct ValidationCase {
    const char *name;
    Describe describe;
    Damage damage;
    STATUS expected;
    ULONG minimum = 0;
    ULONG maximum = 9;
};

// Each call starts from a new RichDfa, so cases cannot affect one another. The change is captured
// by value because the lambda passed in is gone by the time the test runs.
Describe With(std::function<void(Description &)> change)
{
    return [change] {
        Description d = RichDfa();
        change(d);
        return d;
    };
}

// Must stay above Cases, which copies it during static initialisation; within one source file that
// follows the order of definition.
const Damage None = [](std::vector<uint8_t> &, const Layout &) {};

// Damages address header fields by byte offset: 0 is the version, 2 and 3 the flags, 12 the class
// table, 16 the state index table and 24 the instructions. A transition entry is four bytes with
// its target in the last two, and an instruction is three bytes with its operands after the
// opcode. Limits are tested on both sides: 8 x 8 = 64 banks pass and 9 x 8 = 72 do not; a
// three-byte class table fits at size - 3 but not at size - 2.
const ValidationCase Cases[] = {
    {"valid", RichDfa, None, STATUS_SUCCESS},
    {"valid without programs", PlainDfa, None, STATUS_SUCCESS},
    {"valid version 2 layout", With([](Description &d) { d.version = 2; }), None, STATUS_SUCCESS},
    {"valid without state index table", With([](Description &d) { d.stateIndexTable = false; }), None,
     STATUS_SUCCESS},
    {"version 1", RichDfa, [](auto &b, auto &) { Put16(b, 0, 1); }, STATUS_QV_INVALID_CONTENT},
    {"version 6", RichDfa, [](auto &b, auto &) { Put16(b, 0, 6); }, STATUS_QV_INVALID_CONTENT},
    {"ten captures", With([](Description &d) { d.captureCount = 10, d.banksPerCapture = 1; }), None,
     STATUS_QV_INVALID_CONTENT},
    {"captures above the caller's maximum", RichDfa, None, STATUS_QV_INVALID_CONTENT, 0, 1},
    {"captures below the caller's minimum", RichDfa, None, STATUS_QV_INVALID_CONTENT, 3, 9},
    {"9 x 8 banks", With([](Description &d) { d.captureCount = 9, d.banksPerCapture = 8; }), None,
     STATUS_QV_INVALID_CONTENT},
    {"8 x 8 banks", With([](Description &d) { d.captureCount = 8, d.banksPerCapture = 8; }), None,
     STATUS_SUCCESS},
    {"reserved high flag from version 4", RichDfa, [](auto &b, auto &) { b[3] |= 1; },
     STATUS_QV_UNSUPPORTED_CONTENT},
    {"reserved high flag in version 3", With([](Description &d) { d.version = 3; }),
     [](auto &b, auto &) { b[3] |= 1; }, STATUS_SUCCESS},
    {"input kind 0xC0", RichDfa, [](auto &b, auto &) { b[2] |= 0xC0; }, STATUS_QV_UNSUPPORTED_CONTENT},
    {"header cut short", RichDfa, [](auto &b, auto &) { b.resize(20); }, STATUS_QV_UNSUPPORTED_CONTENT},
    {"range tree past the end", RichDfa, [](auto &b, auto &) { Put16(b, 4, 0xFFFF); },
     STATUS_QV_UNSUPPORTED_CONTENT},
    {"class table index past the end", RichDfa, [](auto &b, auto &) { Put32(b, 12, uint32_t(b.size() - 1)); },
     STATUS_QV_UNSUPPORTED_CONTENT},
    // PlainDfa's table node covers 'a' to 'c': three class-table bytes.
    {"class table ending on the blob's last byte", PlainDfa,
     [](auto &b, auto &) { Put32(b, 12, uint32_t(b.size() - 3)); }, STATUS_SUCCESS},
    {"class table one byte past the blob", PlainDfa,
     [](auto &b, auto &) { Put32(b, 12, uint32_t(b.size() - 2)); }, STATUS_QV_UNSUPPORTED_CONTENT},
    {"open-ended node over a short class table",
     With([](Description &d) { d.ranges = {TableRange('a', 0, 0)}; }), None, STATUS_QV_UNSUPPORTED_CONTENT},
    {"node that covers nothing is not read",
     With([](Description &d) { d.ranges.push_back(TableRange(0xF000, 0xE000, 0x7000)); }), None,
     STATUS_SUCCESS},
    {"state index entry past the end", RichDfa,
     [](auto &b, auto &l) { Put32(b, l.stateIndex + 4, 0x10000000); }, STATUS_QV_UNSUPPORTED_CONTENT},
    {"state index table past the end", RichDfa, [](auto &b, auto &) { Put32(b, 16, uint32_t(b.size() - 6)); },
     STATUS_QV_UNSUPPORTED_CONTENT},
    {"transition to a state with no index", RichDfa,
     [](auto &b, auto &l) { Put16(b, l.transitions + 4 * l.firstEntry[1] + 2, 0x4000); },
     STATUS_QV_UNSUPPORTED_CONTENT},
    {"entry list runs off the blob", PlainDfa, [](auto &b, auto &) { b[b.size() - 4] &= ~1; },
     STATUS_QV_UNSUPPORTED_CONTENT},
    {"program index past the end", RichDfa, [](auto &b, auto &l) { Put16(b, l.transitions + 2, 0x4000); },
     STATUS_QV_UNSUPPORTED_CONTENT},
    {"program without an end", RichDfa, [](auto &b, auto &) { b[b.size() - 3] = 4; },
     STATUS_QV_UNSUPPORTED_CONTENT},
    {"program names a state with no index", RichDfa,
     [](auto &b, auto &l) { Put16(b, l.instructions + 3 * (l.programStart[0] + 1) + 1, 0x0200); },
     STATUS_QV_UNSUPPORTED_CONTENT},
    {"no memory instructions for a program", RichDfa, [](auto &b, auto &) { Put32(b, 24, 0); },
     STATUS_QV_UNSUPPORTED_CONTENT},
    {"capture 0", With([](Description &d) { d.programs[0].body = {CaptureStart(0, 0)}; }), None,
     STATUS_QV_UNSUPPORTED_CONTENT},
    {"capture above CaptureCount", With([](Description &d) { d.programs[0].body = {CaptureStart(0, 3)}; }),
     None, STATUS_QV_UNSUPPORTED_CONTENT},
    {"bank past the banks", With([](Description &d) { d.programs[1].body = {CaptureEnd(2, 1)}; }), None,
     STATUS_QV_UNSUPPORTED_CONTENT},
    {"copy into a bank past the banks", With([](Description &d) { d.programs[1].body = {CopyBank(0, 2)}; }),
     None, STATUS_QV_UNSUPPORTED_CONTENT},
    {"copy from a bank past the banks", With([](Description &d) { d.programs[1].body = {CopyBank(5, 0)}; }),
     None, STATUS_QV_UNSUPPORTED_CONTENT},
    {"end-of-input program with bad operands",
     With([](Description &d) { d.programs[2].body = {CaptureEnd(0, 9)}; }), None,
     STATUS_QV_UNSUPPORTED_CONTENT},
    {"initial program with bad operands", With([](Description &d) {
         // Makes the blob start with a program, so operands must be checked there as well as in
         // programs reached from transitions.
         d.initialProgram = true;
         // Bank 3 is out of range, since RichDfa has only banks 0 and 1.
         d.programs[0].body = {CaptureStart(3, 1)};
     }),
     None, STATUS_QV_UNSUPPORTED_CONTENT},
    {"unknown instruction is left to the run", With([](Description &d) {
         // Validation succeeds here, so success does not mean that every opcode is known; a run
         // still has to deal with one it does not recognise.
         d.programs[0].body = {{7, 0, 0}};
     }),
     None, STATUS_SUCCESS},
};

class Validation : public testing::TestWithParam<ValidationCase> {};

// The blob is made from the bytes after the damage, so a case that shortens the vector also
// shortens the heap block and the size given to the validator.
TEST_P(Validation, RefusesWhatARunCouldNotReadSafely)
{
    const ValidationCase &c = GetParam();
    Layout layout;
    std::vector<uint8_t> bytes = BuildDfa(c.describe(), &layout);
    c.damage(bytes, layout);
    DfaBlob blob(bytes);
    EXPECT_EQ(DfaValidateConfig(blob.get(), blob.size, c.minimum, c.maximum), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Validation, testing::ValuesIn(Cases), CaseName());

TEST(Validation, InternalCheckRefusesAMultiHeader)
{
    std::vector<uint8_t> bytes = BuildDfa(RichDfa());
    // Sets the multi flag in an otherwise valid single DFA. The internal check covers one DFA with
    // a given stepper, so it must refuse the header instead of reading the following fields as a
    // single DFA's.
    bytes[2] |= 0x08;
    DfaBlob blob(bytes);
    EXPECT_EQ(DfaValidateConfigInternal(blob.get(), blob.size, 0, 9, DfaStepInputUtf16),
              STATUS_QV_INVALID_CONTENT);
}

// Every prefix of a valid blob is either refused or safe to run: the sanitizers see any read
// past the exactly-sized copy.
TEST(Validation, TruncatedBlobsAreRefusedOrSafe)
{
    for (Describe describe : {Describe(RichDfa), Describe(PlainDfa)}) {
        std::vector<uint8_t> full = BuildDfa(describe());
        for (size_t size = 0; size < full.size(); size++) {
            DfaBlob blob(std::vector<uint8_t>(full.begin(), full.begin() + size));
            // Prefixes shorter than four bytes are skipped before the validator is called; longer
            // ones are run only if it accepts them.
            if (size < 4 || QV_FAILED(DfaValidateConfig(blob.get(), blob.size, 0, 9))) {
                continue;
            }
            // The texts take the loops on b and x, the shortest match, a symbol state 0 has no
            // transition for, and the end of input in the start state.
            for (const char16_t *text : {u"abbcx", u"ac", u"x", u""}) {
                // Only the status is compared, because a shortened blob need not describe the same
                // language. Three records are more than the two captures RichDfa declares, so the
                // buffer is not the limit.
                EXPECT_EQ(MatchUtf16(blob, text, 3).status, STATUS_SUCCESS);
            }
        }
    }
}

// Nothing validates these blobs first, so the errors come from the run itself.
TEST(Validation, RunsRecheckTheHeader)
{
    std::vector<uint8_t> bytes = BuildDfa(PlainDfa());
    bytes[0] = 9;
    EXPECT_EQ(MatchUtf16(DfaBlob(bytes), u"ac").status, STATUS_QV_INVALID_CONTENT);
    // Rebuilt so that the version is good again and the next refusals can come only from bytes 6
    // and 7.
    bytes = BuildDfa(PlainDfa());
    bytes[6] = 10;
    bytes[7] = 1;
    EXPECT_EQ(MatchUtf16(DfaBlob(bytes), u"ac").status, STATUS_QV_UNSUPPORTED_CONTENT);
    // 8 x 9 makes 72 banks, above the 64 that still pass validation, although neither number is as
    // high as the ten refused before.
    bytes[6] = 8;
    bytes[7] = 9;
    EXPECT_EQ(MatchUtf16(DfaBlob(bytes), u"ac").status, STATUS_QV_UNSUPPORTED_CONTENT);
}

TEST(Validation, RichDfaMatchesItsLanguage)
{
    DfaBlob blob(RichDfa());
    ASSERT_EQ(blob.Validate(), STATUS_SUCCESS);
    Outcome o = MatchUtf16(blob, u"abbbcxx", 2);
    EXPECT_EQ(o.matched, 1);
    // SetBits puts 0xAB in the byte above the low 16 bits, and the program's own result, 7, fills
    // the low part.
    EXPECT_EQ(o.result, 0xAB0007u);
    // The start is the position after the a and the end the position after the c, because a
    // program records where the input stands once its symbol has been read.
    EXPECT_EQ(o.captures[0].Start, 1);
    EXPECT_EQ(o.captures[0].End, 5);
    // State 1 has entries for b and c only, so the x ends the run without a match.
    EXPECT_EQ(MatchUtf16(blob, u"abx").matched, 0);
}

} // namespace
