// Multi DFAs: gates, first match or the union of all matches, member captures and failures,
// and the checks of the multi header.
#include <gtest/gtest.h>

#include "DfaTestSupport.h"

using namespace DfaBuild;

namespace {

// Gives the bytes of a compiled DFA, ready to be embedded. The accept value tells in the result
// which member matched.
std::vector<uint8_t> Member(const char *pattern, uint16_t value, InputKind kind = InputKind::Utf16)
{
    CompileOptions options;
    options.kind = kind;
    options.acceptValue = value;
    return BuildDfa(CompileRegex(pattern, options));
}

// Uses EXPECT because gtest's ASSERT needs a function returning void, so a test carries on with a
// blob that failed validation. Tests of blobs meant to be refused build them directly instead.
DfaBlob Multi(MultiDescription d)
{
    DfaBlob blob(BuildMulti(d));
    EXPECT_EQ(blob.Validate(), STATUS_SUCCESS);
    return blob;
}

struct MultiCase {
    const char16_t *input;
    UCHAR matched;
    ULONGLONG result;
};

TEST(Multi, FirstMatchingMemberDecides)
{
    MultiDescription d;
    // ab matches the first two members and reports 1, so order decides. xb passes over the first
    // and reports 4.
    d.members = {Member("a.*", 1), Member(".*b", 4), Member("zz", 8)};
    DfaBlob dfa = Multi(d);
    for (const MultiCase &c :
         {MultiCase{u"ab", 1, 1}, MultiCase{u"xb", 1, 4}, MultiCase{u"zz", 1, 8}, MultiCase{u"xx", 0, 0}}) {
        Outcome o = MatchUtf16(dfa, c.input);
        EXPECT_EQ(o.status, STATUS_SUCCESS);
        EXPECT_EQ(o.matched, c.matched) << std::u16string(c.input).size();
        EXPECT_EQ(o.result, c.result);
    }
}

TEST(Multi, CombinedResultsAreOred)
{
    MultiDescription d;
    d.combine = true;
    // Each value has its own bit, so the result shows who matched: ab gives 1 | 4 = 5.
    d.members = {Member("a.*", 1), Member(".*b", 4), Member("zz", 8)};
    DfaBlob dfa = Multi(d);
    for (const MultiCase &c : {MultiCase{u"ab", 1, 5}, MultiCase{u"xb", 1, 4}, MultiCase{u"xx", 0, 0}}) {
        Outcome o = MatchUtf16(dfa, c.input);
        EXPECT_EQ(o.matched, c.matched);
        EXPECT_EQ(o.result, c.result);
    }
}

TEST(Multi, GatesMustLetTheInputThrough)
{
    MultiDescription closed;
    // Neither gate takes ab, though the member would. Closed gates are an ordinary non-match, with
    // a success status and result 0.
    closed.gates = {Member("x.*", 1), Member(".*y", 1)};
    closed.members = {Member("a.*", 2)};
    Outcome o = MatchUtf16(Multi(closed), u"ab");
    EXPECT_EQ(o.status, STATUS_SUCCESS);
    EXPECT_EQ(o.matched, 0);
    EXPECT_EQ(o.result, 0u);

    MultiDescription open = closed;
    // One matching gate is enough, as the other two still refuse ab. The result is the member's 2;
    // the gate's own value 1 does not appear.
    open.gates.push_back(Member(".*b", 1));
    o = MatchUtf16(Multi(open), u"ab");
    EXPECT_EQ(o.matched, 1);
    EXPECT_EQ(o.result, 2u);
}

TEST(Multi, EmptyGatedListRunsMembersOrFails)
{
    MultiDescription d;
    // The flag marks the DFA as gated although its gate list is empty. Such a DFA validates even
    // without members, but running it then fails; with a member, the empty list holds nothing
    // back.
    d.gated = true;
    EXPECT_EQ(MatchUtf16(Multi(d), u"ab").status, STATUS_UNSUCCESSFUL);
    d.members = {Member("ab", 3)};
    EXPECT_EQ(MatchUtf16(Multi(d), u"ab").result, 3u);
}

TEST(Multi, GatesNeedVersionFour)
{
    MultiDescription d;
    d.version = 3;
    d.gates = {Member(".*", 1)};
    d.members = {Member("ab", 3)};
    // Built without Multi(), which expects a valid blob. The match call itself has to refuse gates
    // under version 3.
    DfaBlob dfa(BuildMulti(d));
    EXPECT_EQ(MatchUtf16(dfa, u"ab").status, STATUS_QV_UNSUPPORTED_CONTENT);
}

TEST(Multi, MemberCapturesReachTheCaller)
{
    Description captured;
    captured.captureCount = 1;
    captured.banksPerCapture = 1;
    captured.ranges = {ClassRange('a', 'b', 2), ClassRange('b', 'c', 3)};
    captured.programs = {ProgramToState({CaptureStart(0, 1), CaptureEnd(0, 1)}, 1)};
    // State 0 loops on a and, on b, runs the program and moves to state 1, which accepts with 6.
    // For aab the b is at position 2 and the recorded start is 3, just behind it.
    captured.states = {{{On(2, 0), OnProgram(3, 0)}}, {{Accept(6)}}};
    MultiDescription d;
    d.members = {Member("x", 1), BuildDfa(captured)};
    Outcome o = MatchUtf16(Multi(d), u"aab", 1);
    ASSERT_EQ(o.matched, 1);
    EXPECT_EQ(o.result, 6u);
    EXPECT_EQ(o.captures[0].Start, 3);
}

TEST(Multi, FailingMemberEndsTheRunWithItsStatus)
{
    std::vector<uint8_t> broken = Member("ab", 1);
    // Spoils the first byte of an otherwise good member.
    broken[0] = 9;
    MultiDescription d;
    // zz does not match, so the run reaches the broken member and stops there with its status,
    // although the last member would match ab.
    d.members = {Member("zz", 1), broken, Member("ab", 2)};
    EXPECT_EQ(MatchUtf16(DfaBlob(BuildMulti(d)), u"ab").status, STATUS_QV_INVALID_CONTENT);
}

TEST(Multi, MembersAreReadWithTheHeadersInputKind)
{
    MultiDescription points;
    points.kind = InputKind::Unicode;
    points.members = {Member("😀+", 1, InputKind::Unicode)};
    DfaBlob dfa = Multi(points);
    EXPECT_EQ(MatchUtf8(dfa, "😀😀").matched, 1);
    EXPECT_EQ(MatchUtf16(dfa, u"\U0001F600").matched, 1);

    MultiDescription bytes;
    bytes.kind = InputKind::Binary;
    bytes.members = {Member("\\xff+", 1, InputKind::Binary)};
    DfaBlob binary = Multi(bytes);
    EXPECT_EQ(MatchBytesList(binary, {"\xff\xff"}).matched, 1);
    // Binary members cannot read UTF-16 data: the run is refused with a status and is not reported
    // as a non-match.
    EXPECT_EQ(MatchUtf16(binary, u"\xff").status, STATUS_QV_UNSUPPORTED_CONTENT);
}

TEST(MultiValidation, HeaderAndEntriesAreChecked)
{
    struct Case {
        const char *name;
        MultiDescription description;
        std::function<void(std::vector<uint8_t> &)> damage;
        STATUS expected;
    };
    MultiDescription plain;
    plain.members = {Member("ab", 1), Member("cd", 2)};
    MultiDescription gated = plain;
    gated.gates = {Member(".*", 1)};
    MultiDescription old = plain;
    old.version = 2;
    MultiDescription empty;
    MultiDescription captures = plain;
    // The regex has no group; the capture is declared by hand, and the validation call below
    // allows for none.
    Description withCapture = CompileRegex("ab");
    withCapture.captureCount = 1;
    withCapture.banksPerCapture = 1;
    captures.members.push_back(BuildDfa(withCapture));
    auto none = [](std::vector<uint8_t> &) {};
    // The patched offsets fit these descriptions: the count is at byte 4, and with two members and
    // no gates the first member starts at byte 16. Adding a member to plain would move it. A count
    // of 0x40000000 times four bytes is zero in 32 bits, so a size check that wraps would let it
    // through.
    const Case cases[] = {
        {"valid", plain, none, STATUS_SUCCESS},
        {"valid with gates", gated, none, STATUS_SUCCESS},
        {"multi below version 3", old, none, STATUS_QV_UNSUPPORTED_CONTENT},
        {"no gates and no members", empty, none, STATUS_QV_UNSUPPORTED_CONTENT},
        {"reserved high flag", plain, [](auto &b) { b[3] |= 1; }, STATUS_QV_UNSUPPORTED_CONTENT},
        {"member offset past the end", plain, [](auto &b) { Put32(b, 12, uint32_t(b.size())); },
         STATUS_QV_UNSUPPORTED_CONTENT},
        {"member offset near the end", plain, [](auto &b) { Put32(b, 12, uint32_t(b.size() - 2)); },
         STATUS_QV_UNSUPPORTED_CONTENT},
        {"member count past the end", plain, [](auto &b) { Put32(b, 4, 0x40000000); },
         STATUS_QV_UNSUPPORTED_CONTENT},
        {"gate count past the end", gated, [](auto &b) { Put32(b, 4, 0xFFFFFFFF); },
         STATUS_QV_UNSUPPORTED_CONTENT},
        {"header cut short", plain, [](auto &b) { b.resize(6); }, STATUS_QV_UNSUPPORTED_CONTENT},
        {"member with captures", captures, none, STATUS_QV_INVALID_CONTENT},
        {"member is itself multi", plain, [](auto &b) { b[16 + 2] |= 0x08; }, STATUS_QV_INVALID_CONTENT},
    };
    for (const Case &c : cases) {
        // Built anew for each case, so damage does not carry over to the next.
        std::vector<uint8_t> bytes = BuildMulti(c.description);
        c.damage(bytes);
        DfaBlob blob(bytes);
        EXPECT_EQ(DfaValidateConfig(blob.get(), blob.size, 0, 0), c.expected) << c.name;
    }
}

} // namespace
