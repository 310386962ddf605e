// Reading the archive: every refusal with its message and status and no kernel call made, the
// choice of the release record, and the fixed-up images the kernel receives.
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

#include "KernelModulesTable.h"
#include "LoaderFixture.h"
#include "Rtl.h"

namespace LoaderTest {
namespace {

class ArchiveReadTest : public LoaderFixture {};

// One way to spoil a valid archive, with the trace line and the status that LoadModules must then
// give. The change is applied to a fresh archive for each row, so the rows do not affect each
// other.
struct Refusal {
    const char *name;
    std::function<void(Kma::Archive &)> change;
    std::string message;
    STATUS status;
};

// A vermagic text at offset 64 of the pinned image.
std::function<void(Kma::Archive &)> PinnedVermagic(const std::string &text)
{
    // The text is captured by value because the function runs later, when the string that text
    // refers to may be gone.
    return [text](Kma::Archive &archive) { archive.Images[0] = Kma::MakeImage(512, kSeed[0], text); };
}

// Many of the rows sit right at a limit. A block cut to 23 of its 24 bytes is refused, image index
// 3 is the first one past three images, and a vermagic offset of 513 lies beyond a 512-byte image.
// The text "QVVERMAGIC6 SMP" offers 15 characters (10 + 1 + 4), while the running release (14) and
// " SMP" (4) need 18.
const std::vector<Refusal> &Refusals()
{
    static const std::vector<Refusal> rows = {
        {"version 5.1", [](Kma::Archive &a) { a.Version = 0x0501; },
         "Module table has version 5.1, but we are expecting 5.0", STATUS_FILE_CORRUPT_ERROR},
        {"no record for the release", [](Kma::Archive &a) { a.Releases[0].Name = "6.1.0-57-amd64"; },
         std::string("Did not find release record for ") + kRelease + " " + kVersion, STATUS_UNSUCCESSFUL},
        {"no records", [](Kma::Archive &a) { a.ReleaseCount = 0; },
         std::string("Did not find release record for ") + kRelease + " " + kVersion, STATUS_UNSUCCESSFUL},
        {"other version only", [](Kma::Archive &a) { a.Releases[0].Version = "#2 SMP"; },
         std::string("Did not find release record for ") + kRelease + " " + kVersion, STATUS_UNSUCCESSFUL},
        {"short block", [](Kma::Archive &a) { a.TruncateTo = a.BlockOffset(0) + 23; },
         "Couldn't read release record", STATUS_FILE_CORRUPT_ERROR},
        {"short name", [](Kma::Archive &a) { a.TruncateTo = 30 + 5; }, "Couldn't read string record",
         STATUS_FILE_CORRUPT_ERROR},
        {"image index out of range", [](Kma::Archive &a) { a.Releases[0].Image[2] = 3; },
         "Module index 3 out of range (3)", STATUS_FILE_CORRUPT_ERROR},
        {"image past the end", [](Kma::Archive &a) { a.TruncateTo = a.Build().size() - 1; },
         "Couldn't read module image", STATUS_FILE_CORRUPT_ERROR},
        {"signature index out of range",
         [](Kma::Archive &a) {
             a.Signatures = {Bytes(16, 0x5A)};
             a.Releases[0].Signature = {0, 0, 1};
         },
         "Module signature index 1 out of range (1)", STATUS_FILE_CORRUPT_ERROR},
        {"fix-up begin past the table",
         [](Kma::Archive &a) {
             // The range is empty, yet refused: begin must lie below the count of 3, while end may
             // equal it. End is 3 as well, so it breaks no rule itself.
             a.Releases[0].FixupBegin[1] = 3;
             a.Releases[0].FixupEnd[1] = 3;
         },
         "Module fixup begin index 3 >= number of fixups 3", STATUS_FILE_CORRUPT_ERROR},
        {"fix-up end past the table", [](Kma::Archive &a) { a.Releases[0].FixupEnd[1] = 4; },
         "Module fixup end index 4 > number of fixups 3", STATUS_FILE_CORRUPT_ERROR},
        {"fix-up range reversed",
         [](Kma::Archive &a) {
             a.Releases[0].FixupBegin[2] = 2;
             a.Releases[0].FixupEnd[2] = 1;
         },
         "Module fixup begin index 2 > end index 1", STATUS_FILE_CORRUPT_ERROR},
        {"fix-up at image size - 8", [](Kma::Archive &a) { a.Fixups[1].Offset = 512 - 8; },
         "Invalid modversion fixup 01f8 a0000001", STATUS_FILE_CORRUPT_ERROR},
        {"vermagic past the image", [](Kma::Archive &a) { a.Images[0].Vermagic = 513; },
         "Invalid Module vermagic offset 513", STATUS_FILE_CORRUPT_ERROR},
        {"vermagic without terminator",
         [](Kma::Archive &a) {
             // Fills bytes 500 to 511, the last twelve, so that a search for the terminator from
             // offset 500 runs into the end of the image.
             std::fill(a.Images[0].Data.begin() + 500, a.Images[0].Data.end(), 'x');
             a.Images[0].Vermagic = 500;
         },
         "Bad vermagic string at 500", STATUS_FILE_CORRUPT_ERROR},
        {"vermagic without mark", PinnedVermagic("QVVERMAGXC6.1.0-7-amd64 SMP"),
         "Invalid Module vermagic offset 64", STATUS_FILE_CORRUPT_ERROR},
        {"vermagic without options", PinnedVermagic("QVVERMAGIC6.1.0-7-amd64"),
         "Unexpected vermagic string QVVERMAGIC6.1.0-7-amd64", STATUS_FILE_CORRUPT_ERROR},
        {"vermagic too short for the release", PinnedVermagic("QVVERMAGIC6 SMP"),
         "Insufficient space for fixed up vermagic string 15 need 18", STATUS_FILE_CORRUPT_ERROR},
    };
    return rows;
}

TEST_F(ArchiveReadTest, RefusalsLeaveTheRunningModulesAlone)
{
    for (const Refusal &row : Refusals()) {
        SCOPED_TRACE(row.name);
        ResetKernel();
        // One module counts as loaded, with its switch at 3, so the last check can tell that a
        // refused archive left it as it was.
        m_Host.Load(KM_PINNED_MODULE, '3');
        m_Trace.emplace(TRACE_DEBUG);
        Kma::Archive archive = ValidArchive();
        row.change(archive);
        InstallArchive(archive);

        EXPECT_EQ(LoadModules(), row.status);
        EXPECT_EQ(m_Trace->Count(row.message), 1u) << m_Trace->Text();
        m_Host.Sync();
        // Some rows spoil only the containment entry, the last of the three. No call even then
        // means that all three images are read and checked before the kernel is touched.
        EXPECT_TRUE(m_Host.Calls.empty()) << testing::PrintToString(m_Host.Calls);
        EXPECT_EQ(ReadFile(kPinnedSwitch), "3");
    }
}

TEST_F(ArchiveReadTest, UnameFailureAndMalformedReleaseAreRefused)
{
    InstallArchive(ValidArchive());
    m_Host.UnameError = EFAULT;
    EXPECT_EQ(LoadModules(), STATUS_UNSUCCESSFUL);
    // The message's "%!ERROR!" is no format extension of the trace log: it stands as written.
    EXPECT_EQ(m_Trace->Count("Unable to identify kernel release: uname failed %!ERROR!"), 1u)
        << m_Trace->Text();

    m_Host.UnameError = 0;
    // On Linux utsname.release has 65 bytes with its terminator, so 65 characters leave no room
    // for the zero that ends the name.
    m_Host.Release = std::string(65, '6');
    EXPECT_EQ(LoadModules(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Trace->Count("Malformed utsname.release string"), 1u);
    EXPECT_TRUE(m_Host.Calls.empty());
}

TEST_F(ArchiveReadTest, MissingArchiveIsRefused)
{
    EXPECT_EQ(LoadModules(), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(m_Host.Calls.empty());
}

// The kernel receives each image with the running release in its version magic and the fix-up
// values as 64-bit checksums; the rest of the image is as archived.
TEST_F(ArchiveReadTest, ImagesAreFixedUpForTheRunningKernel)
{
    Kma::Archive archive = ValidArchive();
    InstallArchive(archive);
    ASSERT_EQ(LoadModules(), STATUS_SUCCESS) << m_Trace->Text();

    for (size_t slot = 0; slot < 3; slot++) {
        SCOPED_TRACE(kModuleOfSeed[slot]);
        const Bytes &inserted = m_Host.Inserted[kModuleOfSeed[slot]];
        ASSERT_EQ(inserted.size(), 512u);
        const std::string fixed = std::string(kRelease) + " SMP preempt mod_unload modversions ";
        EXPECT_EQ(Kma::StringAt(inserted, 64), fixed);
        // The old text has 59 characters: mark 10, release 13, options 36. The new one drops the
        // mark and has the 14-character running release, so it has 50. The ten bytes from 114 to
        // 123, old terminator included, must therefore be zero and leave no remains of the old
        // text.
        const size_t oldLength = std::strlen("QVVERMAGIC6.1.0-7-amd64 SMP preempt mod_unload modversions ");
        for (size_t i = 64 + fixed.size(); i <= 64 + oldLength; i++) {
            EXPECT_EQ(inserted[i], 0) << i;
        }
        // Slot 1 is patched at 136 and must read 0x00000000A0000001 there: the archive holds
        // 32-bit values, and the eight-byte read shows that the upper half is zero.
        const size_t at = 128 + 8 * slot;
        const uint64_t expected = 0xA0000000u + slot;
        uint64_t checksum = 0;
        std::memcpy(&checksum, inserted.data() + at, 8);
        EXPECT_EQ(checksum, expected);
        // The two patched ranges, 60 bytes of version magic and 8 of checksum, are blanked in both
        // copies, so the comparison covers all the other bytes of the image.
        Bytes rest = inserted;
        Bytes original = archive.Images[slot].Data;
        std::fill(rest.begin() + 64, rest.begin() + 64 + oldLength + 1, 0);
        std::fill(original.begin() + 64, original.begin() + 64 + oldLength + 1, 0);
        std::fill(rest.begin() + at, rest.begin() + at + 8, 0);
        std::fill(original.begin() + at, original.begin() + at + 8, 0);
        EXPECT_EQ(rest, original);

        // The copy under /lib/modules is the same image, mode 0660.
        const std::string copy =
            std::string(kFakeRoot) + "lib/modules/" + kRelease + "/extra/" + kModuleOfSeed[slot] + ".ko";
        EXPECT_EQ(ReadFile(copy), std::string(inserted.begin(), inserted.end()));
        struct stat info;
        ASSERT_EQ(stat(copy.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0660u);
    }
}

TEST_F(ArchiveReadTest, SignatureFollowsTheImage)
{
    Kma::Archive archive = ValidArchive();
    archive.Signatures = {Bytes(40, 0x11), Bytes(24, 0x22)};
    // The indexes run against the table order and the two signatures differ in length, so a mix-up
    // shows: pinned must grow to 536 bytes with signature 1, serviceable to 552 with signature 0.
    archive.Releases[0].Signature = {1, 0, 1};
    InstallArchive(archive);
    ASSERT_EQ(LoadModules(), STATUS_SUCCESS) << m_Trace->Text();
    const Bytes &pinned = m_Host.Inserted[KM_PINNED_MODULE];
    ASSERT_EQ(pinned.size(), 512u + 24);
    EXPECT_EQ(Bytes(pinned.begin() + 512, pinned.end()), Bytes(24, 0x22));
    EXPECT_EQ(m_Host.Inserted[KM_SERVICEABLE_MODULE].size(), 512u + 40);
}

// The first record whose name matches and whose version is empty or equal wins; the record is
// told by the image order it names.
TEST_F(ArchiveReadTest, FirstMatchingRecordWins)
{
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> records; // name, version
        size_t chosen;
    };
    // The third case shows that the order in the archive decides and not the better match: the
    // exact record comes after one with an empty version and is not taken.
    const std::vector<Case> cases = {
        {"empty version matches any", {{kRelease, "#9 other"}, {kRelease, ""}}, 1},
        {"exact version before empty", {{kRelease, kVersion}, {kRelease, ""}}, 0},
        {"first empty wins", {{"6.1.0-1-amd64", ""}, {kRelease, ""}, {kRelease, kVersion}}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetKernel();
        Kma::Archive archive = ValidArchive();
        archive.Releases.clear();
        for (size_t i = 0; i < c.records.size(); i++) {
            Kma::Release release;
            release.Name = c.records[i].first;
            release.Version = c.records[i].second;
            // Record i puts image i first among the pinned image's choices.
            release.Image = {uint16_t(i % 3), uint16_t((i + 1) % 3), uint16_t((i + 2) % 3)};
            archive.Releases.push_back(release);
        }
        InstallArchive(archive);
        ASSERT_EQ(LoadModules(), STATUS_SUCCESS) << m_Trace->Text();
        // The image inserted as the pinned module carries the seed of the record's first index.
        ASSERT_EQ(m_Host.Calls.size(), 4u) << testing::PrintToString(m_Host.Calls);
        // The fake kernel names an image by its seed and not by the slot it was loaded for. With
        // record 1 chosen, the pinned image is image 1, so the call carries the name that belongs
        // to seed 1.
        EXPECT_EQ(m_Host.Calls[1], std::string("init ") + kModuleOfSeed[c.chosen % 3]);
    }
}

// With "FKM" set, a release with extra parts after the el-number finds the plain release's build.
TEST_F(ArchiveReadTest, FuzzyMatchIsTurnedOnBySetting)
{
    Kma::Archive archive = ValidArchive();
    archive.Releases[0].Name = "3.10.0-1127.el7.x86_64";
    for (auto &image : archive.Images) {
        image = Kma::MakeImage(512, image.Data[0],
                               "QVVERMAGIC3.10.0-1127.el7.x86_64 SMP mod_unload modversions ");
    }
    InstallArchive(archive);
    m_Host.Release = "3.10.0-1127.el7.centos.plus.x86_64";
    EXPECT_EQ(LoadModules(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Host.Calls.empty());

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"FKM");
    const uint32_t on = 1;
    ASSERT_EQ(SetSimpleStoreValue(&name, &on, sizeof(on)), STATUS_SUCCESS);
    // Only the setting has changed since the refusal. The version magic then carries the shortened
    // name that was looked up, not the name uname gave.
    EXPECT_EQ(LoadModules(), STATUS_SUCCESS) << m_Trace->Text();
    EXPECT_EQ(Kma::StringAt(m_Host.Inserted[KM_PINNED_MODULE], 64),
              "3.10.0-1127.el7.x86_64 SMP mod_unload modversions ");
}

TEST(FuzzyKernelMatch, RewritesOnlyEnterpriseNamesWithExtraParts)
{
    // An el6 or el7 name loses the parts between its el-number and the .x86_64 suffix. The el8_0
    // name has none to lose, and the el9, aarch64 and amd64 names stay whole. The last case is a
    // bare suffix with no name in front.
    const std::pair<const char *, const char *> cases[] = {
        {"3.10.0-1127.el7.centos.plus.x86_64", "3.10.0-1127.el7.x86_64"},
        {"4.18.0-80.el8_0.x86_64", "4.18.0-80.el8_0.x86_64"},
        {"2.6.32-754.el6.1.2.x86_64", "2.6.32-754.el6.x86_64"},
        {"3.10.0-1127.el7.x86_64", "3.10.0-1127.el7.x86_64"},
        {"5.14.0-70.el9.extra.x86_64", "5.14.0-70.el9.extra.x86_64"},
        {"3.10.0-1127.el7.centos.plus.aarch64", "3.10.0-1127.el7.centos.plus.aarch64"},
        {"6.1.0-58-amd64", "6.1.0-58-amd64"},
        {".x86_64", ".x86_64"},
    };
    for (const auto &[input, expected] : cases) {
        // The match edits the name in place, so each case needs a writable copy; copying at most
        // 64 characters into 65 zeroed bytes keeps the terminator.
        char release[65] = {};
        std::strncpy(release, input, sizeof(release) - 1);
        ApplyFuzzyKernelMatch(release);
        EXPECT_STREQ(release, expected) << input;
    }
}

} // namespace
} // namespace LoaderTest
