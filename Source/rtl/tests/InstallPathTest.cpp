/*
 * Checks how BuildInstallPath and GetQvAbsolutePath join the install root, an optional directory
 * and an optional file name. The table runs both functions over the same inputs and expects the
 * same text from each. The single tests pin the root constants, the longest accepted path and the
 * null result of a failed allocation.
 */
#include <gtest/gtest.h>

#include <string>

#include "InstallPath.h"
#include "Rtl.h"
#include "StrHelp.h"
#include "StringTestSupport.h"

namespace {
struct PathCase {
    // Becomes the end of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char *name;
    const char16_t *directory; // null: no directory
    const char16_t *file;      // null: no name
    std::u16string expected;
};

class BuildInstallPathTable : public ::testing::TestWithParam<PathCase> {};

TEST_P(BuildInstallPathTable, Builds)
{
    const PathCase &c = GetParam();
    std::u16string directory = c.directory != nullptr ? c.directory : u"";
    std::u16string file = c.file != nullptr ? c.file : u"";
    UNICODE_STRING d = View(directory), f = View(file);
    for (auto build : {BuildInstallPath, GetQvAbsolutePath}) {
        // A null entry goes in as a null pointer, not as an empty string, so the two stay separate
        // cases.
        PUNICODE_STRING path = build(c.directory != nullptr ? &d : nullptr, c.file != nullptr ? &f : nullptr);
        ASSERT_NE(path, nullptr);
        EXPECT_EQ(Text(*path), c.expected);
        // Length counts bytes, so half of it is the index of the unit after the text.
        EXPECT_EQ(path->Buffer[path->Length / 2], 0);
        FreeAllocatedString(path);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BuildInstallPathTable,
    ::testing::Values(
        PathCase{"Root", nullptr, nullptr, u"/opt/Veldmark/"},
        PathCase{"Name", nullptr, u"tavrinstore", u"/opt/Veldmark/tavrinstore"},
        PathCase{"DirectoryAndName", u"kmod", u"archive.bin", u"/opt/Veldmark/kmod/archive.bin"},
        PathCase{"DirectoryWithSlash", u"kmod/", u"archive.bin", u"/opt/Veldmark/kmod/archive.bin"},
        PathCase{"DirectoryOnly", u"kmod", nullptr, u"/opt/Veldmark/kmod/"},
        PathCase{"EmptyDirectory", u"", u"x", u"/opt/Veldmark/x"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(BuildInstallPath, RootIsTheOneConstant)
{
    EXPECT_EQ(std::u16string(INSTALL_ROOT), u"/opt/Veldmark/");
    EXPECT_STREQ(INSTALL_ROOT_UTF8.data(), "/opt/Veldmark/");
}

TEST(BuildInstallPath, RefusesPathsPast0xFFFEBytesAndAllocationFailure)
{
    const size_t rootUnits = std::u16string(INSTALL_ROOT).size();
    // The longest name that leaves room for the terminator within 0xFFFE bytes.
    std::u16string name(0x7FFE - rootUnits, u'n');
    UNICODE_STRING n = View(name);
    // The root takes 14 units, so the name has 32752: together 32766 units or 0xFFFC bytes, and
    // the terminator brings them to 0xFFFE.
    PUNICODE_STRING path = BuildInstallPath(nullptr, &n);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->Length, 0xFFFC);
    FreeAllocatedString(path);
    // One more unit makes 0xFFFE bytes of text and 0x10000 with the terminator, which no longer
    // fits.
    name += u'n';
    n = View(name);
    EXPECT_EQ(BuildInstallPath(nullptr, &n), nullptr);

    PoolFaults::FailTag(POOL_TAG_STRHELP);
    EXPECT_EQ(GetQvAbsolutePath(nullptr, nullptr), nullptr);
    PoolFaults::Reset();
}
} // namespace
