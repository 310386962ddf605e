// Reading a channel file: sizes, digest, header, the fix-up chain and the bounds of tag content,
// each failure with its status and message; a good tag file reads back fixed up.
#include <gtest/gtest.h>

#include <functional>

#include "ChannelFile.h"
#include "ChannelTestSupport.h"
#include "ComponentFactory.h"
#include "HashAlgorithm.h"
#include "TagChannel.h"
#include "TestComponentManager.h"

namespace {
using namespace ChannelFiles;

// Channel 16, versions 0 to 10, the same values as in the file name that Read stores under.
const Header kTagHeader{16, kTagFormat, 0, 10};

Bytes GoodTagFile()
{
    // The shape serves the damage done below: the first record has two tags so that the second can
    // be broken, and a second record exists so that its hash can be. The three hashes differ, so a
    // mix-up of records would show.
    return TagChannelFile(kTagHeader, {{{0x10001, 0x7000000001}, Bytes(32, 0xAB)}, {{5}, Bytes(32, 0xCD)}},
                          {{{6}, Bytes(32, 0xEF)}});
}

// The offset of the u64 slot n bytes into the file's first current record.
uint32_t FirstRecord(const Bytes &file)
{
    // The current list follows the two roots; its record pointer is the list's second field.
    uint32_t records = 0;
    // The roots at 20 and 28 take 8 bytes each, which puts the list at 36; its 4-byte count comes
    // first and the pointer at 40. Before the fix-ups the low 4 bytes of such a slot hold an
    // offset into the file.
    std::memcpy(&records, file.data() + 36 + 4, 4);
    return records;
}

struct FileCase {
    const char *Name;
    // A function, so that each file is built when its test runs and not when the parameters are
    // listed.
    std::function<Bytes()> File;
    STATUS Expected;
    const char *Message; // the failure's first line
    bool WrongHash = false;
};

class ChannelFileRead : public ChannelTest, public ::testing::WithParamInterface<FileCase> {
protected:
    void SetUp() override
    {
        ChannelTest::SetUp();
        m_Components = new TestComponentManager();
        // Registered before any read, so that the real hasher is there for computing the digest.
        m_Components->Register(CLSID_HashAlgorithm, PlainFactory<HashAlgorithm>);
    }
    void TearDown() override
    {
        m_Components->Release();
        ChannelTest::TearDown();
    }

    STATUS Read(const Bytes &file, const Bytes &hash, uint8_t **data, uint32_t *size)
    {
        // The name stays the same whatever the header says, so a case can change the header
        // without touching the name.
        Text name(Store(file, "C-00000016-00000000-00000010.sys"));
        return ReadChannelFile(nullptr, name.Get(), hash.data(), data, size);
    }

    TestComponentManager *m_Components = nullptr;
};

TEST_P(ChannelFileRead, StatusAndMessage)
{
    const FileCase &c = GetParam();
    const Bytes file = c.File();
    uint8_t *data = nullptr;
    uint32_t size = 0;
    // The digest is taken after the damage, so a damaged file gets past the hash comparison and
    // fails at the check its case is meant for. Only WrongHash passes 32 zero bytes instead.
    EXPECT_EQ(Read(file, c.WrongHash ? Bytes(32, 0) : Sha256(file), &data, &size), c.Expected) << TraceLog();
    // A failed read leaves the pointer null, so there is nothing to free.
    EXPECT_EQ(data, nullptr);
    EXPECT_TRUE(Logged(c.Message)) << TraceLog();
}

// The end version occupies bytes 16 to 19, so 20 bytes hold the header fields up to it and no
// content. This is also the smallest accepted size, as the 19-byte case and the test of accepted
// files show.
const Bytes kTwentyBytes = Corrupt::Resized(PlainFile(Header{16, kPlainFormat, 0, 10}, {}), 20);

// The size cases sit just past the limits: 19 is one below 20, and 0x500001 is 5242881, one above
// 5 MiB. The content cases leave the links intact, so the fix-ups succeed and the bounds check is
// what reports them.
INSTANTIATE_TEST_SUITE_P(
    Files, ChannelFileRead,
    ::testing::Values(
        FileCase{"19_bytes", [] { return Corrupt::Resized(kTwentyBytes, 19); }, STATUS_INVALID_PARAMETER,
                 "Channel file too small!"},
        FileCase{"5_MiB_and_1", [] { return Corrupt::Resized(kTwentyBytes, 0x500001); },
                 STATUS_INVALID_PARAMETER, "Channel file too large!"},
        FileCase{"other_hash", [] { return kTwentyBytes; }, STATUS_QV_HASH_MISMATCH, "Hashes don't match!",
                 true},
        FileCase{"bad_magic", [] { return Corrupt::Poke<uint32_t>(kTwentyBytes, 0, 0xAAAAAAAB); },
                 STATUS_UNSUCCESSFUL, "Bad file magic"},
        FileCase{"end_below_start",
                 [] {
                     // Start 11 is just one above end 10.
                     return PlainFile(Header{16, kPlainFormat, 11, 10}, {});
                 },
                 STATUS_UNSUCCESSFUL, "Bad version numbers"},
        FileCase{"format_1_of_20_bytes", [] { return Corrupt::Poke<uint16_t>(kTwentyBytes, 10, kTagFormat); },
                 STATUS_UNSUCCESSFUL, "Bad file size 2"},
        FileCase{"link_target_outside",
                 [] {
                     Bytes file = GoodTagFile();
                     // The size itself is the first offset that no longer lies in the file, so
                     // this is the smallest target that must fail.
                     return Corrupt::LinkTarget(file, 20, uint32_t(file.size()));
                 },
                 STATUS_UNSUCCESSFUL, "Bad file offset 1"},
        FileCase{"link_distance_4", [] { return Corrupt::LinkDistance(GoodTagFile(), 20, 4); },
                 STATUS_UNSUCCESSFUL, "Bad file offset 2"},
        FileCase{"next_link_outside",
                 [] {
                     Bytes file = GoodTagFile();
                     // The next link would start 4 bytes before the end: link + 8 > size.
                     return Corrupt::LinkDistance(file, 20, uint32_t(file.size() - 20 - 4));
                 },
                 STATUS_UNSUCCESSFUL, "Bad file offset 3"},
        FileCase{"null_root", [] { return Corrupt::LinkTarget(GoodTagFile(), 28, 0); },
                 STATUS_INVALID_PARAMETER, "Tag channel obsolete list outside the file"},
        FileCase{"record_count_beyond_the_file",
                 [] { return Corrupt::Poke<uint32_t>(GoodTagFile(), 36, 0x10000000); },
                 STATUS_INVALID_PARAMETER, "Tag channel current list: 268435456 records outside the file"},
        FileCase{"tag_count_beyond_the_file",
                 [] {
                     Bytes file = GoodTagFile();
                     // The tag count is the first field of the record. 65535 entries of 12 bytes
                     // would take 786420 bytes, far more than this file has.
                     return Corrupt::Poke<uint16_t>(file, FirstRecord(file), 0xFFFF);
                 },
                 STATUS_INVALID_PARAMETER, "Tag channel current record 0: tags outside the file"},
        FileCase{"tag_value_beyond_the_file",
                 [] {
                     Bytes file = GoodTagFile();
                     uint32_t entries = 0;
                     // The entries pointer follows the 2-byte count, and its low 4 bytes are the
                     // offset of the entries.
                     std::memcpy(&entries, file.data() + FirstRecord(file) + 2, 4);
                     // The second entry's length.
                     return Corrupt::Poke<uint16_t>(file, entries + 12 + 2, 0xFFFF);
                 },
                 STATUS_INVALID_PARAMETER, "Tag channel current record 0: tag 1 outside the file"},
        FileCase{"hash_beyond_the_file",
                 [] {
                     Bytes file = GoodTagFile();
                     // 20 skips the first record; 10 skips the 2-byte count and the 8-byte entries
                     // pointer of the second to reach its hash length. The message therefore names
                     // record 1.
                     return Corrupt::Poke<uint16_t>(file, FirstRecord(file) + 20 + 10, 0xFFFF);
                 },
                 STATUS_INVALID_PARAMETER, "Tag channel current record 1: hash outside the file"}),
    [](const auto &info) { return std::string(info.param.Name); });

TEST_F(ChannelFileRead, TwentyBytesOfAConsumersFormatAreAccepted)
{
    uint8_t *data = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(Read(kTwentyBytes, Sha256(kTwentyBytes), &data, &size), STATUS_SUCCESS) << TraceLog();
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(Bytes(data, data + size), kTwentyBytes) << "other formats are handed over unchanged";
    // After a successful read the buffer belongs to the caller, who gives it back through this
    // function.
    FreeChannelFileData(data);
}

TEST_F(ChannelFileRead, ATagFileReadsBackFixedUp)
{
    const Bytes file = GoodTagFile();
    uint8_t *data = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(Read(file, Sha256(file), &data, &size), STATUS_SUCCESS) << TraceLog();
    ASSERT_EQ(size, file.size());
    const TagChannelList *lists[2] = {};
    // One copy takes both roots, which lie side by side: the current list from offset 20 and the
    // obsolete one from 28.
    std::memcpy(lists, data + TAG_CHANNEL_CURRENT_OFFSET, sizeof(lists));
    ASSERT_EQ(lists[0]->Count, 2u);
    ASSERT_EQ(lists[1]->Count, 1u);
    const TagChannelRecord first = lists[0]->Records[0];
    ASSERT_EQ(first.Tags.Count, 2u);
    uint64_t tag = 0;
    std::memcpy(&tag, first.Tags.Entries[1].Value, sizeof(tag));
    // The value needs more than 32 bits, so a tag cut to its lower half would show up as 1.
    EXPECT_EQ(tag, 0x7000000001u);
    EXPECT_EQ(Bytes(first.Hash, first.Hash + first.HashLength), Bytes(32, 0xAB));
    const TagChannelRecord obsolete = lists[1]->Records[0];
    EXPECT_EQ(Bytes(obsolete.Hash, obsolete.Hash + obsolete.HashLength), Bytes(32, 0xEF));
    FreeChannelFileData(data);
}

TEST_F(ChannelFileRead, AMissingFileIsNotFound)
{
    // No file is stored under this name, and the hash below is only a filler, since the open fails
    // first.
    Text name("C-00000016-00000000-00000001.sys");
    uint8_t *data = nullptr;
    uint32_t size = 0;
    const Bytes hash(32, 0);
    EXPECT_EQ(ReadChannelFile(nullptr, name.Get(), hash.data(), &data, &size), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(Logged("Couldn't open channel file for read: STATUS=0xC0000034"));
}

TEST(ChannelFileName, IsTheChannelAndVersionsInEightDigits)
{
    WCHAR buffer[CHANNEL_FILE_NAME_CHARS];
    UNICODE_STRING name{};
    // 16 has to appear as 00000016: the digits are decimal and padded with zeros on the left.
    ASSERT_EQ(BuildChannelFileName(12, 0, 16, buffer, &name), STATUS_SUCCESS);
    // Length is in bytes, so it is halved to get the 32 characters.
    EXPECT_EQ(std::u16string(name.Buffer, name.Length / 2), u"C-00000012-00000000-00000016.sys");
}
} // namespace
