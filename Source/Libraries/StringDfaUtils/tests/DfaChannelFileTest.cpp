// DFA channel files: the header checks, the choice of a string DFA set's entry, the list formats,
// and a refusal table per validator whose rows damage one thing each (the bounds of the whole
// content among them).
#include <functional>

#include "DfaBlobWriter.h"
#include "DfaFiles.h"
#include "RegexCompiler.h"
#include "StringDfaUtils.h"
#include "TraceLogTest.h"

using namespace ChannelFiles;

namespace {

// Compiles the pattern as a UTF-16 DFA of the given version that reports the given accept value.
// Parentheses in a pattern become captures, so "(a)b" gives a DFA with one capture, which a string
// DFA set refuses.
Bytes Dfa(const char *pattern, uint16_t version = 5, uint16_t value = 1)
{
    DfaBuild::CompileOptions options;
    options.kind = DfaBuild::InputKind::Utf16;
    options.version = version;
    options.acceptValue = value;
    return DfaBuild::BuildDfa(DfaBuild::CompileRegex(pattern, options));
}

// The chosen entry's id, 0 for none.
uint32_t Chosen(Bytes file, std::vector<uint32_t> versions, uint16_t format = kStringDfaSetFormat)
{
    // The file is taken by value because the fix-ups write into it. The entry found lies inside
    // that copy and dies with it, so just the id is handed back.
    const StringDfaSetEntry *entry = FixupAndValidateStringDfaBlob(
        file.size(), file.data(), uint32_t(versions.size()), versions.data(), format);
    return entry == nullptr ? 0 : uint32_t(entry->EntryId);
}

class DfaChannelFileTest : public TraceLogTest {};

TEST_F(DfaChannelFileTest, HeaderIsCheckedBeforeTheFixUps)
{
    // The one-entry file is the base of each row, and a row changes one thing in a copy of it. 27
    // bytes is one short of the 28-byte header, and a link equal to the file size points just past
    // the last byte.
    const Bytes good = StringDfaSetFile({{1, Dfa("a")}}).File;
    struct Case {
        const char *name;
        Bytes file;
        const char *message;
    } cases[] = {
        {"27 bytes", Corrupt::Resized(good, 27),
         "ContentSize 27 is less than GENERIC_CHANNEL_FILE_HEADER 28"},
        {"magic", Corrupt::Poke<uint32_t>(good, 0, 0xAAAAAAAB), "Invalid channel file header"},
        {"header version", Corrupt::Poke<uint16_t>(good, 4, 2), "Invalid channel file header"},
        {"content format", Corrupt::Poke<uint16_t>(good, 10, 4), "Invalid channel file header"},
        {"fix-up link past the end", Corrupt::LinkTarget(good, 20, uint32_t(good.size())),
         "Failed to validate and fix channel file STATUS=0xC0000001"},
    };
    for (Case &c : cases) {
        // The log is emptied for each row, so a message left by an earlier row cannot satisfy this
        // one.
        ClearTraceLog();
        EXPECT_EQ(FixupBlob(c.file.size(), c.file.data(), kStringDfaSetFormat), STATUS_UNSUCCESSFUL)
            << c.name;
        EXPECT_TRUE(Logged(c.message)) << c.name;
    }
    Bytes file = good;
    ASSERT_EQ(FixupBlob(file.size(), file.data(), kStringDfaSetFormat), STATUS_SUCCESS);
    // After the fix-up the link at offset 20 holds a real pointer. The content starts right behind
    // the 28-byte header, so the root must be file.data() + 28.
    EXPECT_EQ(ChannelContentRoot<uint8_t>(file.data()), file.data() + 28);
}

TEST_F(DfaChannelFileTest, StringDfaSetYieldsTheFirstValidEntryOfThePreferredVersion)
{
    // Version 4 is the accepted version in the row that uses this DFA, so the capture alone must
    // make the choice move on to entry 2.
    Bytes withCapture = Dfa("(a)b", 4);
    // The versions stand in order of preference. The first two rows hold the same entries in the
    // same file order and differ in that preference alone: {4, 5} gives entry 2 and {5, 4} gives
    // entry 1. In the row with id 0, entry 3 has the wanted version but lies behind the end mark,
    // so nothing is chosen.
    struct Case {
        const char *name;
        std::vector<DfaSetEntry> entries;
        std::vector<uint32_t> versions;
        uint32_t chosen;
    } cases[] = {
        {"versions 5 and 4, 4 preferred", {{1, Dfa("ab", 5)}, {2, Dfa("ab", 4)}}, {4, 5}, 2},
        {"versions 5 and 4, 5 preferred", {{1, Dfa("ab", 5)}, {2, Dfa("ab", 4)}}, {5, 4}, 1},
        {"only a version not accepted", {{1, Dfa("ab", 2)}}, {5, 4, 3}, 0},
        {"captures skip to the next entry", {{1, withCapture}, {2, Dfa("ab", 4)}}, {4}, 2},
        {"id 0 ends the list", {{1, Dfa("ab", 3)}, {0, Dfa("ab", 5)}, {3, Dfa("ab", 5)}}, {5}, 0},
        {"no entries", {}, {5}, 0},
    };
    for (Case &c : cases) {
        ClearTraceLog();
        EXPECT_EQ(Chosen(StringDfaSetFile(c.entries).File, c.versions), c.chosen) << c.name;
        if (c.chosen == 0) {
            EXPECT_TRUE(Logged("Could not find valid DfaBlob version")) << c.name;
        }
    }
    // The consumer names the format its set arrives in.
    Header header{7, 3};
    // The file is written with format 3 and asked for as format 3, so the set is accepted although
    // the usual format of such a set is 5.
    EXPECT_EQ(Chosen(StringDfaSetFile({{9, Dfa("ab")}}, header).File, {5}, 3), 9u);
}

TEST_F(DfaChannelFileTest, ChosenDfaMatches)
{
    // The two DFAs differ in pattern, version and accept value, so the value 7 below can come from
    // the second entry alone.
    Bytes file = StringDfaSetFile({{1, Dfa("x", 5, 3)}, {2, Dfa("ab*", 4, 7)}}).File;
    const uint32_t versions[] = {4};
    const StringDfaSetEntry *entry = FixupAndValidateStringDfaBlob(file.size(), file.data(), 1, versions, 5);
    // An assertion that stops the test, since the entry is dereferenced below.
    ASSERT_NE(entry, nullptr);
    const std::u16string text = u"abbb";
    UCHAR matched = 0;
    ULONGLONG value = 0;
    // The length is in bytes: the four characters of "abbb" are passed as 8.
    ASSERT_EQ(DfaFindMatchLargeString(ULONG(text.size() * 2), text.data(), entry->Dfa.Get(), &matched, &value,
                                      nullptr, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(matched, 1);
    EXPECT_EQ(value, 7u);
}

using Damage = std::function<Bytes(const DfaFile &)>;
// One way to break a good file. The damage works on a copy and returns it, so the rows do not
// affect each other, and the message shows which check refused the file.
struct Refusal {
    const char *name;
    Damage damage;
    const char *message;
};

// Each DFA is validated against the bytes after it in the file: a DFA that is whole only with
// bytes past the end of the file is refused.
Bytes CutIntoLastDfa(const DfaFile &f)
{
    // Keeps the first 30 bytes of the last DFA. The pointer to it still passes its range check, so
    // the refusal has to come from validating the DFA itself.
    return Corrupt::Resized(f.File, f.Dfas.back() + 30);
}

TEST_F(DfaChannelFileTest, StringDfaSetRefusals)
{
    // The rows accept version 5 alone, which is the second and last DFA. Cutting into it therefore
    // leaves no other entry to fall back on.
    const DfaFile good = StringDfaSetFile({{1, Dfa("ab", 4)}, {2, Dfa("cd", 5)}});
    // The root and one entry are 12 bytes each, so a link to size - 11 leaves one byte too few for
    // either. The count 0x10000000 asks for 0xC0000000 bytes of entries, far more than the file
    // has.
    const Refusal rows[] = {
        {"root past the end",
         [](const DfaFile &f) { return Corrupt::LinkTarget(f.File, 20, uint32_t(f.File.size() - 11)); },
         "Pointer out of range"},
        {"entries past the end",
         [](const DfaFile &f) {
             // Root + 4 is the Entries pointer, behind the 4-byte count.
             return Corrupt::LinkTarget(f.File, f.Root + 4, uint32_t(f.File.size() - 11));
         },
         "Pointer out of range"},
        {"entry array past the end",
         [](const DfaFile &f) {
             // Exactly one 12-byte entry fits here while the count is 2, so it takes a check of
             // the whole array, not just of its first entry, to refuse this.
             return Corrupt::LinkTarget(f.File, f.Root + 4, uint32_t(f.File.size() - 12));
         },
         "Pointer out of range"},
        {"count too large",
         [](const DfaFile &f) { return Corrupt::Poke<uint32_t>(f.File, f.Root, 0x10000000); },
         "Pointer out of range"},
        {"DFA past the end",
         [](const DfaFile &f) {
             // Entry 0 has version 4, which is not accepted here, yet its bad DFA pointer must
             // refuse the set even though entry 1 would be a valid choice.
             return Corrupt::LinkTarget(f.File, f.Entries[0] + 4, uint32_t(f.File.size() - 27));
         },
         "Pointer out of range"},
        {"truncated into the last DFA", CutIntoLastDfa, "Could not find valid DfaBlob version"},
    };
    for (const Refusal &row : rows) {
        ClearTraceLog();
        EXPECT_EQ(Chosen(row.damage(good), {5}), 0u) << row.name;
        EXPECT_TRUE(Logged(row.message)) << row.name << "\n" << TraceLog();
    }
}

TEST_F(DfaChannelFileTest, SubstitutionLists)
{
    // A DFA with two captures, shared by the rows that vary the count stored in the entry. 0x102
    // has the low byte 2 and so agrees with it, while 3 does not. An empty replacement text is
    // valid.
    const Bytes two = Dfa("(a)b(c)");
    struct Case {
        const char *name;
        std::vector<Substitution> substitutions;
        STATUS expected;
    } cases[] = {
        {"two entries", {{two, 2, {u"X", u""}}, {Dfa("x(y)"), 1, {u"Z"}}}, STATUS_SUCCESS},
        {"no entries", {}, STATUS_SUCCESS},
        {"capture count 3 on a 2-capture DFA", {{two, 3, {u"X", u"", u"Y"}}}, STATUS_QV_INVALID_CONTENT},
        {"only the low byte counts", {{two, 0x102, {u"X", u""}}}, STATUS_SUCCESS},
    };
    for (Case &c : cases) {
        // Validation writes into the file, so each row builds its own.
        Bytes file = SubstitutionFile(c.substitutions).File;
        EXPECT_EQ(FixupAndValidateStringSubstitutionDfaBlob(file.size(), file.data()), c.expected) << c.name;
    }
}

TEST_F(DfaChannelFileTest, SubstitutionListRefusals)
{
    // Entry 0 has one capture with a 4-byte text and entry 1 has two captures, which lets a row
    // damage a single replacement or the second of a pair.
    const DfaFile good = SubstitutionFile({{Dfa("(a)b"), 1, {u"xy"}}, {Dfa("(c)(d)"), 2, {u"z", u"w"}}});
    // The root row leaves 27 bytes, one short of the 4-byte count plus one 24-byte entry. The
    // count 0x0AAAAAAB times 24 is 2^32 + 8, which would shrink to 8 in 32-bit arithmetic and look
    // as if it fitted, so the bounds check must not wrap.
    const Refusal rows[] = {
        {"27 bytes", [](const DfaFile &f) { return Corrupt::Resized(f.File, 27); },
         "ContentSize 27 is less than GENERIC_CHANNEL_FILE_HEADER 28"},
        {"foreign format", [](const DfaFile &f) { return Corrupt::Poke<uint16_t>(f.File, 10, 5); },
         "Failed to fixup channel file STATUS=0xC0000001"},
        {"root without room for an entry",
         [](const DfaFile &f) { return Corrupt::LinkTarget(f.File, 20, uint32_t(f.File.size() - 27)); },
         "Pointer out of range"},
        {"count too large",
         [](const DfaFile &f) { return Corrupt::Poke<uint32_t>(f.File, f.Root, 0x0AAAAAAB); },
         "Pointer out of range"},
        {"DFA past the end",
         [](const DfaFile &f) {
             // Offset 4 of an entry is its DFA pointer, offset 12 its capture count and offset 16
             // its replacements pointer. The rows below use these offsets.
             return Corrupt::LinkTarget(f.File, f.Entries[1] + 4, uint32_t(f.File.size() - 27));
         },
         "Pointer out of range"},
        {"replacements past the end",
         [](const DfaFile &f) {
             // A replacement record is 10 bytes, so 9 are too few even for the single one of entry
             // 0.
             return Corrupt::LinkTarget(f.File, f.Entries[0] + 16, uint32_t(f.File.size() - 9));
         },
         "Pointer out of range"},
        {"second replacement record past the end",
         [](const DfaFile &f) {
             // Entry 1 needs two records, 20 bytes. With 10 left the first fits and the second
             // does not.
             return Corrupt::LinkTarget(f.File, f.Entries[1] + 16, uint32_t(f.File.size() - 10));
         },
         "Pointer out of range"},
        {"replacement text past the end",
         [](const DfaFile &f) {
             // Offset 2 of a record is its text pointer. The text "xy" needs 4 bytes and 2 are
             // left.
             return Corrupt::LinkTarget(f.File, f.Replacements[0] + 2, uint32_t(f.File.size() - 2));
         },
         "Pointer out of range"},
        {"odd replacement length",
         [](const DfaFile &f) { return Corrupt::Poke<uint16_t>(f.File, f.Replacements[1], 1); },
         "Pointer out of range"},
        {"DFA with other captures",
         [](const DfaFile &f) { return Corrupt::Poke<uint32_t>(f.File, f.Entries[1] + 12, 1); },
         "DfaValidateConfig failed: STATUS=0xE0000002"},
        {"truncated into the last DFA", CutIntoLastDfa, "DfaValidateConfig failed: STATUS=0xE0000003"},
    };
    for (const Refusal &row : rows) {
        ClearTraceLog();
        Bytes file = row.damage(good);
        // The statuses differ between the rows, so any failure will do here and the logged message
        // tells the causes apart.
        EXPECT_TRUE(QV_FAILED(FixupAndValidateStringSubstitutionDfaBlob(file.size(), file.data())))
            << row.name;
        EXPECT_TRUE(Logged(row.message)) << row.name << "\n" << TraceLog();
    }
}

TEST_F(DfaChannelFileTest, MultimatchListRefusals)
{
    // Twelve data bytes per entry, so the row that leaves 11 behind the data pointer is one byte
    // short.
    const Bytes data(12, 0x5A);
    const DfaFile good = MultimatchFile({{data, Dfa("ab")}, {data, Dfa("c*")}});
    // Validation turns the links of this copy into pointers. The rows need the links as written,
    // so good.File itself must stay untouched.
    Bytes file = good.File;
    ASSERT_EQ(FixupAndValidateMultimatchDfaBlob(file.size(), file.data()), STATUS_SUCCESS);
    file = MultimatchFile({}).File;
    EXPECT_EQ(FixupAndValidateMultimatchDfaBlob(file.size(), file.data()), STATUS_SUCCESS);
    // In these 24-byte entries the data pointer is at offset 4 and the DFA pointer at offset 16.
    // The count 0x10000000 times 24 is 0x180000000, which does not fit in 32 bits.
    const Refusal rows[] = {
        {"count too large",
         [](const DfaFile &f) { return Corrupt::Poke<uint32_t>(f.File, f.Root, 0x10000000); },
         "Pointer out of range"},
        {"data past the end",
         [](const DfaFile &f) {
             return Corrupt::LinkTarget(f.File, f.Entries[1] + 4, uint32_t(f.File.size() - 11));
         },
         "Pointer out of range"},
        {"DFA past the end",
         [](const DfaFile &f) {
             return Corrupt::LinkTarget(f.File, f.Entries[1] + 16, uint32_t(f.File.size() - 27));
         },
         "Pointer out of range"},
        {"DFA with captures",
         [](const DfaFile &f) { return Corrupt::Poke<uint8_t>(f.File, f.Dfas[0] + 6, 1); },
         "DfaValidateConfig failed: STATUS=0xE0000002"},
    };
    for (const Refusal &row : rows) {
        ClearTraceLog();
        file = row.damage(good);
        EXPECT_TRUE(QV_FAILED(FixupAndValidateMultimatchDfaBlob(file.size(), file.data()))) << row.name;
        EXPECT_TRUE(Logged(row.message)) << row.name << "\n" << TraceLog();
    }
}

TEST_F(DfaChannelFileTest, DynamicPatternRootIsBounded)
{
    // The set format is 5, so this is format 4, the dynamic patterns. The file is laid out by
    // hand, with the header's link at offset 20 leading to a 12-byte root.
    Header header{59, kStringDfaSetFormat - 1};
    Layout layout(header);
    layout.Reserve(8);
    layout.Pointer(20, layout.Append(Bytes(12, 1)));
    const Bytes good = layout.Finish();
    Bytes file = good;
    EXPECT_EQ(FixupAndValidateDynPattBlob(file.size(), file.data()), STATUS_SUCCESS);
    // The link moves so that 11 bytes remain behind it, which is too few for the root.
    file = Corrupt::LinkTarget(good, 20, uint32_t(good.size() - 11));
    EXPECT_EQ(FixupAndValidateDynPattBlob(file.size(), file.data()), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Logged("dynpData range error"));
}

} // namespace
