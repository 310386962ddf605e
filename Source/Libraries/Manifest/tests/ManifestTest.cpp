// The manifest checks as one table of damaged manifests, the reads from the install directory
// (size limits, conversion, the file gone afterwards) and the records as users read them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "Manifest.h"
#include "Manifests.h"
#include "PrivateInstallRoot.h"
#include "Rtl.h"
#include "TraceLogTest.h"

namespace {

using namespace Manifests;

// Fills every reference except the optional one, which makes that one absent unless a test sets
// it. The texts are arbitrary, as the validators look at offsets and lengths and not at what the
// data says.
FileEntry Entry(const std::string &target, uint32_t eventId = 0x30800000 | 216)
{
    FileEntry entry;
    entry.EventId = eventId;
    entry.Port = 8443;
    entry.Data[kServer] = "downloads.example";
    entry.Data[kPath] = "/releases/" + target;
    entry.Data[kTarget] = target;
    entry.Data[kField70] = "seventy";
    entry.Data[kSha256] = std::string(32, '\x5a');
    entry.Data[kField68] = "sixty-eight";
    entry.Data[kField69] = "sixty-nine";
    return entry;
}

std::vector<FileEntry> ThreeFiles()
{
    // The targets and event ids differ, so a record read from the wrong index shows up. Several
    // damage rows also count on exactly three records, for example when they raise the count to 4
    // and expect index 3 to fail.
    return {Entry("tavrin-sensor-2"), Entry("tavrinctl-2", 725), Entry("tavrind-2", 347)};
}

// One way to damage an intact manifest and the result it must give. Damage may also change the
// length, so the size is taken after it ran. A null Message means that the version-2 test does not
// compare the text.
struct DamageCase {
    const char *Name;
    std::function<void(Bytes &)> Damage;
    STATUS Status;
    const char *Message;
};

// Rewrites the length and offset of one reference and leaves the data alone. The offset counts
// from the start of the manifest, so rows aiming at a record add RecordAt to it. Works on both
// versions.
void SetReference(Bytes &m, size_t record, Reference r, uint16_t length, uint32_t offset)
{
    Put16(m, RecordAt(m, record) + ReferenceAt(r), length);
    Put32(m, RecordAt(m, record) + ReferenceAt(r) + 2, offset);
}

// Each row breaks one rule or sits right at its limit: for record 2, data at record start + 90
// passes and + 89 fails. Rows whose message would contain the built manifest's size leave it null,
// and PastEndMessagesNameOffsetAndSize compares those texts. RecordOffsetOverflows is stopped by
// the past-the-end check here, because the true size is small; RecordOffsetNearTheTopOverflows
// reaches the overflow check itself.
const DamageCase kV2Cases[] = {
    {"Intact", [](Bytes &) {}, STATUS_SUCCESS, nullptr},
    {"ShorterThanHeader", [](Bytes &m) { m.resize(21); }, STATUS_QV_MANIFEST_SIZE,
     "Manifest file too small: 00000015"},
    {"Version3", [](Bytes &m) { Put16(m, kVersionAt, 3); }, STATUS_QV_MANIFEST_SIZE,
     "Manifest format version not expected: 3"},
    {"Magic", [](Bytes &m) { Put32(m, kMagicAt, 0xEEABEDFF); }, STATUS_QV_MANIFEST_SIZE,
     "Manifest magic number incorrect: eeabedff"},
    {"EmptyField", [](Bytes &m) { Put16(m, 0, 0x0102); }, STATUS_QV_MANIFEST_SIZE,
     "Empty field not empty: 0102"},
    // The version is checked before the magic.
    {"VersionBeforeMagic", [](Bytes &m) { Put16(m, kVersionAt, 1), Put32(m, kMagicAt, 0); },
     STATUS_QV_MANIFEST_SIZE, "Manifest format version not expected: 1"},
    {"ChannelsPastEnd", [](Bytes &m) { Put32(m, kChannelOffsetAt, uint32_t(m.size() + 1)); },
     STATUS_UNSUCCESSFUL, nullptr},
    {"ChannelsInHeader", [](Bytes &m) { Put32(m, kChannelOffsetAt, 21); }, STATUS_UNSUCCESSFUL,
     "Channel data starts before header end: 00000015"},
    {"ChannelCountPastEnd", [](Bytes &m) { Put16(m, kChannelCountAt, 0xFFFF); }, STATUS_UNSUCCESSFUL,
     nullptr},
    // Without channel records their offset may lie anywhere up to the size.
    {"NoChannelsAnyOffset",
     [](Bytes &m) { Put16(m, kChannelCountAt, 0), Put32(m, kChannelOffsetAt, uint32_t(m.size())); },
     STATUS_SUCCESS, nullptr},
    {"NoChannelsOffsetZero", [](Bytes &m) { Put16(m, kChannelCountAt, 0), Put32(m, kChannelOffsetAt, 0); },
     STATUS_SUCCESS, nullptr},
    {"NoFiles", [](Bytes &m) { Put16(m, kFileCountAt, 0); }, STATUS_UNSUCCESSFUL, "Manifest file count == 0"},
    {"FilesPastEnd", [](Bytes &m) { Put32(m, kFileOffsetAt, uint32_t(m.size() + 1)); }, STATUS_UNSUCCESSFUL,
     nullptr},
    {"OneRecordTooMany", [](Bytes &m) { Put16(m, kFileCountAt, 4); }, STATUS_UNSUCCESSFUL,
     "Record would extend past end of manifest: 3"},
    {"TargetInsideItsRecord", [](Bytes &m) { SetReference(m, 1, kTarget, 4, uint32_t(RecordAt(m, 1) + 80)); },
     STATUS_UNSUCCESSFUL, "Record would extend past end of manifest: 1"},
    // The reference just at its record's end is the first allowed place.
    {"DataRightAfterRecord", [](Bytes &m) { SetReference(m, 2, kField70, 4, uint32_t(RecordAt(m, 2) + 90)); },
     STATUS_SUCCESS, nullptr},
    {"DataOneBeforeRecordEnd",
     [](Bytes &m) { SetReference(m, 2, kField70, 4, uint32_t(RecordAt(m, 2) + 89)); }, STATUS_UNSUCCESSFUL,
     "Record would extend past end of manifest: 2"},
    {"DataToTheLastByte", [](Bytes &m) { SetReference(m, 0, kServer, 10, uint32_t(m.size() - 10)); },
     STATUS_SUCCESS, nullptr},
    {"DataOneBytePastEnd", [](Bytes &m) { SetReference(m, 0, kServer, 10, uint32_t(m.size() - 9)); },
     STATUS_UNSUCCESSFUL, "Record would extend past end of manifest: 0"},
    {"EmptyDataPastEnd", [](Bytes &m) { SetReference(m, 0, kSha256, 0, uint32_t(m.size() + 1)); },
     STATUS_UNSUCCESSFUL, "Record would extend past end of manifest: 0"},
    {"OffsetPlusLengthWraps", [](Bytes &m) { SetReference(m, 0, kPath, 0xFFFF, 0xFFFFFFF0); },
     STATUS_UNSUCCESSFUL, "Record would extend past end of manifest: 0"},
    // The optional last reference is checked only when it has data.
    {"OptionalAbsentAnyOffset", [](Bytes &m) { SetReference(m, 0, kOptional, 0, 0xFFFFFFFF); },
     STATUS_SUCCESS, nullptr},
    {"OptionalPresentInsideRecord", [](Bytes &m) { SetReference(m, 0, kOptional, 1, 0); },
     STATUS_UNSUCCESSFUL, "Record would extend past end of manifest: 0"},
    {"OptionalPresentPastEnd", [](Bytes &m) { SetReference(m, 1, kOptional, 2, uint32_t(m.size() - 1)); },
     STATUS_UNSUCCESSFUL, "Record would extend past end of manifest: 1"},
    {"RecordOffsetOverflows", [](Bytes &m) { Put32(m, kFileOffsetAt, 0xFFFFFFA6); }, STATUS_UNSUCCESSFUL,
     nullptr},
};

// Gives each test a private, empty install directory, so reading and deleting manifests by name
// touches no other files, and takes the trace log from its base class.
class ManifestTest : public TraceLogTest {
protected:
    void SetUp() override
    {
        TraceLogTest::SetUp();
        // ASSERT_TRUE leaves SetUp on failure, so the clearing below runs only once the private
        // directory is in place.
        ASSERT_TRUE(PrivateMounts::EnterPrivateInstallRoot());
        PrivateMounts::ClearPrivateInstallRoot();
    }

    static void WriteInstalled(const std::string &name, const Bytes &bytes)
    {
        // The stream is closed when the function returns, so all bytes are in the file before the
        // test reads it. Binary mode keeps them unchanged.
        std::ofstream out(std::string(PrivateMounts::kInstallRoot) + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }

    static bool Exists(const std::string &name)
    {
        struct stat st {};
        // Any failure of stat counts as absent.
        return stat((std::string(PrivateMounts::kInstallRoot) + "/" + name).c_str(), &st) == 0;
    }

    STATUS Read(const std::string &name, uint32_t version, Manifest *manifest)
    {
        // Widens one char at a time, which is right only for ASCII names.
        std::u16string wide(name.begin(), name.end());
        // Both lengths are in bytes, not characters: "update.man" gives 20. The string points into
        // wide, which therefore has to live until the call returns.
        UNICODE_STRING text{USHORT(wide.size() * 2), USHORT(wide.size() * 2), wide.data()};
        return ReadManifestFromFile(&text, version, manifest);
    }
};

TEST_F(ManifestTest, VersionTwoChecksInOrder)
{
    // Every row starts from a newly built manifest and an empty log, so neither damage nor
    // messages carry over to the next row.
    for (const DamageCase &row : kV2Cases) {
        SCOPED_TRACE(row.Name);
        ClearTraceLog();
        Bytes manifest = BuildV2(ThreeFiles(), 2);
        row.Damage(manifest);
        EXPECT_EQ(ValidateManifestV2(manifest.data(), uint32_t(manifest.size())), row.Status);
        if (row.Message != nullptr) {
            EXPECT_TRUE(Logged(row.Message)) << TraceLog();
        }
        if (QV_SUCCESS(row.Status)) {
            // A manifest that passes must leave no trace at all, which also shows that no check
            // complained and was then ignored.
            EXPECT_EQ(TraceLog(), "");
        }
    }
}

TEST_F(ManifestTest, PastEndMessagesNameOffsetAndSize)
{
    Bytes manifest = BuildV2(ThreeFiles(), 1);
    const uint32_t size = uint32_t(manifest.size());
    char expected[96];
    // One past the end is the first offset refused, as an offset equal to size is still allowed at
    // this check.
    Put32(manifest, kChannelOffsetAt, size + 1);
    EXPECT_EQ(ValidateManifestV2(manifest.data(), size), STATUS_UNSUCCESSFUL);
    snprintf(expected, sizeof(expected), "Channel records start past EOF: %08x / %08x", size + 1, size);
    EXPECT_TRUE(Logged(expected)) << TraceLog();

    // The single channel record takes 8 bytes, so starting 4 before the end it finishes at size +
    // 4.
    Put32(manifest, kChannelOffsetAt, size - 4);
    EXPECT_EQ(ValidateManifestV2(manifest.data(), size), STATUS_UNSUCCESSFUL);
    snprintf(expected, sizeof(expected), "Channel records extend past EOF: %08x / %08x", size + 4, size);
    EXPECT_TRUE(Logged(expected)) << TraceLog();

    Put32(manifest, kChannelOffsetAt, 0xFFFFFFFC);
    // The size is a false one, given so that the offset passes the past-the-end check: 0xFFFFFFFC
    // + 8 then exceeds 32 bits. Validation stops there, before it would read records beyond the
    // real buffer.
    EXPECT_EQ(ValidateManifestV2(manifest.data(), 0xFFFFFFFF), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Logged("currentIndex int overflow: fffffffc")) << TraceLog();

    manifest = BuildV2(ThreeFiles());
    // size still belongs to the earlier manifest with a channel record. The new one has none and
    // is shorter, so this offset lies past its end.
    Put32(manifest, kFileOffsetAt, size);
    EXPECT_EQ(ValidateManifestV2(manifest.data(), uint32_t(manifest.size())), STATUS_UNSUCCESSFUL);
    snprintf(expected, sizeof(expected), "File records start past EOF: %08x / %08x", size,
             uint32_t(manifest.size()));
    EXPECT_TRUE(Logged(expected)) << TraceLog();
}

TEST_F(ManifestTest, RecordOffsetNearTheTopOverflows)
{
    Bytes manifest = BuildV2({Entry("a")});
    Put32(manifest, kFileOffsetAt, 0xFFFFFFA6);
    // The false size lets the offset through to the overflow check, which returns before any
    // record is read.
    EXPECT_EQ(ValidateManifestV2(manifest.data(), 0xFFFFFFFF), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Logged("currentIndex experienced int overflow: ffffffa6")) << TraceLog();
}

TEST_F(ManifestTest, VersionOneChecks)
{
    const Bytes intact = BuildV1(ThreeFiles());
    EXPECT_EQ(ValidateManifestV1(intact.data(), uint32_t(intact.size())), STATUS_SUCCESS);

    // VersionWord sets the upper half of the 32-bit version to 1, giving 0x10001 = 65537.
    // TargetInHeader uses offset 4, far below the end of record 2 at 12 + 3 * 90 = 282.
    const DamageCase rows[] = {
        {"TooSmall", [](Bytes &m) { m.resize(101); }, STATUS_QV_MANIFEST_SIZE,
         "Manifest file too small: 00000065"},
        // The version is the 32-bit value at 2: a version-2 header is not version 1.
        {"VersionWord", [](Bytes &m) { Put16(m, 4, 1); }, STATUS_QV_MANIFEST_SIZE,
         "Manifest format version not expected: 65537"},
        {"Magic", [](Bytes &m) { Put32(m, kMagicAt, 1); }, STATUS_QV_MANIFEST_SIZE,
         "Manifest magic number incorrect: 00000001"},
        {"EmptyField", [](Bytes &m) { Put16(m, 0, 1); }, STATUS_QV_MANIFEST_SIZE,
         "Empty field not empty: 0001"},
        {"NoFiles", [](Bytes &m) { Put16(m, kFileCountAt, 0); }, STATUS_UNSUCCESSFUL,
         "Manifest file count == 0"},
        {"TargetInHeader", [](Bytes &m) { SetReference(m, 2, kTarget, 3, 4); }, STATUS_UNSUCCESSFUL,
         "Record would extend past end of manifest: 2"},
    };
    for (const DamageCase &row : rows) {
        SCOPED_TRACE(row.Name);
        ClearTraceLog();
        Bytes manifest = intact;
        row.Damage(manifest);
        EXPECT_EQ(ValidateManifestV1(manifest.data(), uint32_t(manifest.size())), row.Status);
        // Compared without a null test, so each row in this table needs a message.
        EXPECT_TRUE(Logged(row.Message)) << TraceLog();
    }
}

TEST_F(ManifestTest, ConversionMovesEveryDataOffsetButAbsentOnes)
{
    std::vector<FileEntry> files = ThreeFiles();
    // Only the middle file gets optional data, so the test covers present and absent optional
    // references together.
    files[1].Data[kOptional] = "extra";
    const Bytes v1 = BuildV1(files);
    Manifest converted{};
    ASSERT_EQ(ConvertManifestV1ToV2(v1.data(), uint32_t(v1.size()), &converted), STATUS_SUCCESS);
    const Bytes v2(converted.Data, converted.Data + converted.Size);
    // The bytes were copied into v2 above, so the block can be released before the comparisons,
    // and a failing assertion below cannot leak it.
    FreeManifest(&converted);

    ASSERT_EQ(v2.size(), v1.size() + 10);
    // Little-endian fields in order: empty 0, version 2, two zero bytes, the magic, 3 files, 0
    // channels, file records at 22, channel offset 0.
    const uint8_t header[] = {0, 0, 2, 0, 0, 0, 0xFE, 0xED, 0xAB, 0xEE, 3, 0, 0, 0, 22, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(v2.begin(), v2.begin() + 22), Bytes(std::begin(header), std::end(header)));
    EXPECT_EQ(Bytes(v2.begin() + 22, v2.end()).size(), v1.size() - 12);
    for (size_t n = 0; n < files.size(); n++) {
        const size_t old = RecordAt(v1, n);
        // Computed from the header size rather than looked up, so a wrong record offset in the
        // converted header cannot hide. Record 1 goes from 102 to 112.
        const size_t now = 22 + n * kRecordSize;
        EXPECT_EQ(Get32(v2, now), Get32(v1, old));
        EXPECT_EQ(Get32(v2, now + 4), Get32(v1, old + 4));
        for (int r = 0; r < kReferences; r++) {
            const uint32_t before = Get32(v1, old + ReferenceAt(Reference(r)) + 2);
            // Zero marks an absent reference and must stay zero. Any other offset moves by the 10
            // bytes the header grew.
            EXPECT_EQ(Get32(v2, now + ReferenceAt(Reference(r)) + 2), before == 0 ? 0 : before + 10)
                << n << "/" << r;
            // Following the new offset has to lead to the old text, which shows that data and
            // offsets moved by the same distance.
            EXPECT_EQ(ReferencedText(v2, now, Reference(r)), files[n].Data[r]);
        }
    }
    // The converter does not check its own output, so the test runs the version-2 validator over
    // it.
    EXPECT_EQ(ValidateManifestV2(v2.data(), uint32_t(v2.size())), STATUS_SUCCESS) << TraceLog();
}

TEST_F(ManifestTest, ConversionRefusesSizesThatWouldWrap)
{
    // Starts with a non-null pointer to show that the refusal clears it.
    Manifest converted{reinterpret_cast<uint8_t *>(1), 1};
    // 0xFFFFFFF6 + 10 is exactly 2^32 and would wrap to a new size of 0. The null buffer works
    // because the size is refused before anything is read from it.
    EXPECT_EQ(ConvertManifestV1ToV2(nullptr, 0xFFFFFFF6, &converted), STATUS_INTEGER_OVERFLOW);
    EXPECT_TRUE(Logged("Manifest size overflow: fffffff6")) << TraceLog();
    EXPECT_EQ(converted.Data, nullptr);
}

// A file to place in the install directory, the version to ask for and the expected outcome.
// Successful rows must return File unchanged, so a read that converts does not belong in this
// table.
struct ReadCase {
    const char *Name;
    Bytes File;
    uint32_t Version;
    STATUS Status;
    const char *Message;
};

TEST_F(ManifestTest, ReadsCheckTheFileAndDeleteIt)
{
    const Bytes v2 = BuildV2(ThreeFiles());
    const Bytes v1 = BuildV1(ThreeFiles());
    // Padded by what a one-file manifest lacks to 0x40000 bytes, so it is exactly the largest size
    // accepted. One more byte makes tooLarge.
    const Bytes largest = BuildV2({Entry("a")}, 0, 0x40000 - BuildV2({Entry("a")}).size());
    Bytes tooLarge = largest;
    tooLarge.push_back(0);
    Bytes small = v2;
    small.resize(101);
    Bytes badV2 = v2;
    // A file count of 0 fails the version-2 check with STATUS_UNSUCCESSFUL. The version-1 attempt
    // then fails on the version, and its STATUS_QV_MANIFEST_SIZE is what the row expects.
    Put16(badV2, kFileCountAt, 0);
    const ReadCase rows[] = {
        {"V2AsV2", v2, 2, STATUS_SUCCESS, nullptr},
        {"V1AsV1", v1, 1, STATUS_SUCCESS, nullptr},
        {"Exactly0x40000", largest, 2, STATUS_SUCCESS, nullptr},
        {"OneByteMore", tooLarge, 2, STATUS_QV_MANIFEST_SIZE, "Manifest file is too large: 40001"},
        {"Only101", small, 2, STATUS_QV_MANIFEST_SIZE, "Manifest file is too small: 65"},
        {"V2AsV1", v2, 1, STATUS_QV_MANIFEST_SIZE, "Manifest format version not expected: 2"},
        // The version-2 check's message stays; the version-1 check decides.
        {"BadV2AsV2", badV2, 2, STATUS_QV_MANIFEST_SIZE, "Manifest file count == 0"},
        {"Version3Asked", v2, 3, STATUS_INVALID_PARAMETER, nullptr},
    };
    for (const ReadCase &row : rows) {
        SCOPED_TRACE(row.Name);
        ClearTraceLog();
        // All rows use the same name, and each read has to remove the file before the next row
        // writes it again.
        WriteInstalled("update.man", row.File);
        Manifest manifest{};
        EXPECT_EQ(Read("update.man", row.Version, &manifest), row.Status);
        // Holds for failing rows too, even for Version3Asked, where no validator runs.
        EXPECT_FALSE(Exists("update.man"));
        if (row.Message != nullptr) {
            EXPECT_TRUE(Logged(row.Message)) << TraceLog();
        }
        if (QV_SUCCESS(row.Status)) {
            ASSERT_NE(manifest.Data, nullptr);
            EXPECT_EQ(Bytes(manifest.Data, manifest.Data + manifest.Size), row.File);
            FreeManifest(&manifest);
        } else {
            // A failed read must not hand out a block, so there is nothing to free here.
            EXPECT_EQ(manifest.Data, nullptr);
        }
    }
}

TEST_F(ManifestTest, VersionOneAskedAsTwoComesBackConverted)
{
    std::vector<FileEntry> files = ThreeFiles();
    WriteInstalled("old.man", BuildV1(files));
    Manifest manifest{};
    ASSERT_EQ(Read("old.man", 2, &manifest), STATUS_SUCCESS);
    EXPECT_FALSE(Exists("old.man"));
    EXPECT_EQ(manifest.Size, BuildV1(files).size() + 10);
    // The version-2 check runs first and leaves its message in the log although the read succeeds
    // through version 1.
    EXPECT_TRUE(Logged("Manifest format version not expected: 1")) << TraceLog();
    ASSERT_EQ(ManifestFileCount(manifest), 3);
    // Reads through the public record functions, so the converted header's record offset and the
    // moved data offsets are both put to use.
    for (uint32_t n = 0; n < 3; n++) {
        const ManifestFileRecord record = ReadManifestFileRecord(manifest, n);
        EXPECT_EQ(record.Flags, files[n].Flags);
        EXPECT_EQ(record.CompletionEventId, files[n].EventId);
        EXPECT_EQ(record.Port, files[n].Port);
        for (int r = 0; r < kReferences; r++) {
            const ManifestBytes &bytes = record.References[r];
            // An absent optional reference comes back with length 0 and a null pointer, which
            // makes an empty string here.
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes.Data), bytes.Length),
                      files[n].Data[r]);
        }
    }
    FreeManifest(&manifest);
}

TEST_F(ManifestTest, MissingFileIsAnOpenFailure)
{
    Manifest manifest{};
    // The status of the failed open reaches the caller unchanged. 0xC0000034 in the trace is that
    // same status.
    EXPECT_EQ(Read("absent.man", 2, &manifest), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(Logged("Couldn't open manifest file for read: STATUS=0xC0000034")) << TraceLog();
}

} // namespace
