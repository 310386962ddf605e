// Writing, checking, finding, reading and enumerating records through the front end.
#include <functional>
#include <set>

#include "Pool.h"
#include "ReleaseColumn.h"
#include "StorageTestSupport.h"

namespace {

// Opens one store and its large collection on top of the storage that StorageTest creates for each
// test, so that the tests below share handles but not records.
class StorageRecords : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        m_Store = OpenStore(kStoreA);
        m_Collection = OpenCollection(m_Store.get(), kBigCollection);
    }
    void TearDown() override
    {
        // The handles are released before the base TearDown, which drops the storage and then
        // expects the storage manager to be gone. A handle still held at that point would fail
        // that check.
        m_Collection.reset();
        m_Store.reset();
        StorageTest::TearDown();
    }

    Held<IStore> m_Store;
    Held<ICollection> m_Collection;
};

TEST_F(StorageRecords, WriteFindAndReadEveryAttribute)
{
    IRecord *written = nullptr;
    Descriptor input;
    FillRecord(input, "process-42");
    ASSERT_EQ(m_Collection->WriteRecord(input.Get(), &written), STATUS_SUCCESS);
    // Takes over the reference that WriteRecord returned, so it is released at the end of the
    // test.
    Held<IRecord> writtenHeld(written);

    Held<IRecord> record = Find(m_Collection.get(), "process-42");
    ASSERT_NE(record, nullptr);
    Descriptor output;
    // Room for the largest value of each attribute. Less than 16 bytes for the GUID or 8 for the
    // fixed attribute would be refused outright, as ReadDescriptorChecks shows.
    output.Capacity(0, 64).Capacity(1, 16).Capacity(2, 8).Capacity(3, 16);
    ASSERT_EQ(record->Read(output.Get()), STATUS_SUCCESS);
    for (uint32_t i = 0; i < 4; i++) {
        // Value cuts the buffer to the length that Read reported, so a wrong length fails here
        // just as wrong bytes do: the index must come back as 10 of its 64 bytes.
        EXPECT_EQ(output.Value(i), input.Written(i)) << i;
        EXPECT_EQ(output.Entry(i).Status, STATUS_SUCCESS);
    }

    // A later write changes values but never the index.
    Descriptor update;
    update.Set(0, "ignored index").Set(3, "updated");
    ASSERT_EQ(record->Write(update.Get()), STATUS_SUCCESS);
    Descriptor again;
    again.Capacity(0, 64).Capacity(3, 16);
    // The update went through the object that Find returned; reading through the one from
    // WriteRecord shows that both stand for the same record.
    ASSERT_EQ(written->Read(again.Get()), STATUS_SUCCESS);
    EXPECT_EQ(again.Value(0), "process-42");
    EXPECT_EQ(again.Value(3), "updated");
}

TEST_F(StorageRecords, ExistingIndexIsRefusedAndKept)
{
    ASSERT_EQ(WriteRecord(m_Collection.get(), "dup"), STATUS_SUCCESS);
    Descriptor other;
    // The index is the same but attribute 3 differs from the "var:dup" that FillRecord gave the
    // first record, so the final read tells which of the two writes was kept.
    other.Set(0, "dup").Set(3, "other value");
    EXPECT_EQ(m_Collection->WriteRecord(other.Get(), nullptr), STATUS_QV_STORAGE_CHECK_FAILED);
    EXPECT_TRUE(Logged("Create key check failed:STATUS=0xE0010001"));
    Held<IRecord> record = Find(m_Collection.get(), "dup");
    Descriptor output;
    output.Capacity(3, 16);
    ASSERT_EQ(record->Read(output.Get()), STATUS_SUCCESS);
    EXPECT_EQ(output.Value(3), "var:dup");
}

// One refused write: the number of entries in the descriptor, the entries to fill and the trace
// line of the check that must catch it.
struct WriteCheckCase {
    const char *Name;
    uint32_t Count;
    std::vector<std::pair<uint32_t, std::string>> Entries;
    const char *Message;
};

// The refusals in the table share one status, so only the numbered trace line proves that the
// intended check fired. Each descriptor therefore breaks a single rule.
TEST_F(StorageRecords, WriteDescriptorChecks)
{
    const WriteCheckCase cases[] = {
        {"attribute count differs", 3, {{0, "i"}}, "Consistency check(1) failed:STATUS=0xC000000D"},
        {"index of length 0", 4, {{0, ""}}, "Consistency check(5) failed:STATUS=0xC000000D"},
        {"fixed size one byte short",
         4,
         {{0, "i"}, {2, "7 bytes"}},
         "Consistency check(6) failed:STATUS=0xC000000D"},
        {"limited size exceeded",
         4,
         {{0, "i"}, {3, std::string(17, 'x')}},
         "Consistency check(7) failed:STATUS=0xC000000D"},
        {"GUID of 15 bytes",
         4,
         {{0, "i"}, {1, std::string(15, 'g')}},
         "Consistency check(8) failed:STATUS=0xC000000D"},
        {"variable size exceeded",
         4,
         {{0, std::string(65, 'i')}},
         "Consistency check(9) failed:STATUS=0xC000000D"},
    };
    for (const WriteCheckCase &c : cases) {
        // The outer Record::ValidateRecordDescriptorForWrite line is the same in each case, so a
        // line left by the previous case would satisfy the check without this clearing.
        ClearTraceLog();
        Descriptor descriptor(c.Count);
        for (const auto &[index, value] : c.Entries) {
            descriptor.Set(index, value);
        }
        EXPECT_EQ(m_Collection->WriteRecord(descriptor.Get(), nullptr), STATUS_INVALID_PARAMETER) << c.Name;
        EXPECT_TRUE(Logged(c.Message)) << c.Name;
        EXPECT_TRUE(Logged("Record::ValidateRecordDescriptorForWrite failed:STATUS=0xC000000D")) << c.Name;
    }
    Descriptor lengthWithoutBuffer;
    lengthWithoutBuffer.Set(0, "i");
    // Set always supplies a string's own buffer, so the entry with a length of 4 and no buffer is
    // built by hand.
    lengthWithoutBuffer.Entry(3) = {nullptr, 4, 0, 0};
    EXPECT_EQ(m_Collection->WriteRecord(lengthWithoutBuffer.Get(), nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Consistency check(3) failed:STATUS=0xC000000D"));
    EXPECT_EQ(Find(m_Collection.get(), "i"), nullptr) << "no refused write left a record";
}

TEST_F(StorageRecords, ReadDescriptorChecks)
{
    ASSERT_EQ(WriteRecord(m_Collection.get(), "r"), STATUS_SUCCESS);
    Held<IRecord> record = Find(m_Collection.get(), "r");
    // Prepare gets a descriptor whose index entry is already valid and spoils one thing in it, or
    // adds one bad entry.
    struct ReadCase {
        const char *Name;
        std::function<void(Descriptor &)> Prepare;
        const char *Message;
    };
    const ReadCase cases[] = {
        {"buffer without capacity",
         [](Descriptor &d) {
             // Borrows the index entry's buffer to get a non-null pointer with no capacity;
             // Capacity(3, 0) would set the pointer to null and test something else.
             d.Entry(3) = {d.Entry(0).Buffer, 0, 0, 0};
         },
         "Consistency check(3) failed:STATUS=0xC000000D"},
        {"value length set on entry", [](Descriptor &d) { d.Entry(0).ValueLength = 1; },
         "Consistency check(4) failed:STATUS=0xC000000D"},
        {"fixed size below its size", [](Descriptor &d) { d.Capacity(2, 7); },
         "Consistency check(5) failed:STATUS=0xC000000D"},
        {"GUID buffer below 16", [](Descriptor &d) { d.Capacity(1, 15); },
         "Consistency check(6) failed:STATUS=0xC000000D"},
    };
    for (const ReadCase &c : cases) {
        ClearTraceLog();
        Descriptor descriptor;
        descriptor.Capacity(0, 64);
        c.Prepare(descriptor);
        EXPECT_EQ(record->Read(descriptor.Get()), STATUS_INVALID_PARAMETER) << c.Name;
        EXPECT_TRUE(Logged(c.Message)) << c.Name;
    }
    // Two entries against the four attributes of the record.
    Descriptor wrongCount(2);
    EXPECT_EQ(record->Read(wrongCount.Get()), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Consistency check(1) failed:STATUS=0xC000000D"));
}

TEST_F(StorageRecords, ReadReportsTooSmallAndAbsentPerAttribute)
{
    Descriptor input;
    // Attributes 1 and 3 are left out, so the record exists without them.
    input.Set(0, "partial").Set(2, "8 bytes!");
    ASSERT_EQ(m_Collection->WriteRecord(input.Get(), nullptr), STATUS_SUCCESS);
    Held<IRecord> record = Find(m_Collection.get(), "partial");

    Descriptor absent;
    // Asks for the absent attribute 3 along with two present ones. The overall status reports the
    // gap, while the present values are still delivered.
    absent.Capacity(0, 64).Capacity(2, 8).Capacity(3, 16);
    EXPECT_EQ(record->Read(absent.Get()), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(absent.Entry(3).Status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(absent.Value(2), "8 bytes!");

    Descriptor small;
    // Three bytes for the 7-byte index "partial", with attribute 3 still absent, so two different
    // failures compete for the single return value.
    small.Capacity(0, 3).Capacity(2, 8).Capacity(3, 16);
    EXPECT_EQ(record->Read(small.Get()), STATUS_BUFFER_TOO_SMALL) << "too small outranks absent";
    EXPECT_EQ(small.Entry(0).Status, STATUS_BUFFER_TOO_SMALL);
    // The length reported is the one needed, not the 3 bytes offered, so a caller can size its
    // next buffer from it.
    EXPECT_EQ(small.Entry(0).ValueLength, 7u);
    EXPECT_EQ(small.Value(2), "8 bytes!") << "the other attributes are read";
}

TEST_F(StorageRecords, FindOfAnAbsentIndexIsQuiet)
{
    RecordDescriptorEntry entry = IndexEntry("nobody");
    // The start value is no real object. The pointer stays raw instead of going into Held, which
    // would call Release on it.
    IRecord *record = reinterpret_cast<IRecord *>(0x1);
    // Called directly because Find turns every failure into a null handle and would hide the
    // status.
    EXPECT_EQ(FindByIndexValue(m_Collection.get(), &entry, &record), STATUS_NOT_FOUND);
    EXPECT_EQ(TraceLog(), "");
}

TEST_F(StorageRecords, DeletedRecordIsGoneOnceReleased)
{
    ASSERT_EQ(WriteRecord(m_Collection.get(), "short-lived"), STATUS_SUCCESS);
    Held<IRecord> record = Find(m_Collection.get(), "short-lived");
    ASSERT_EQ(record->Delete(), STATUS_SUCCESS);
    // The current storage keeps the held object readable; the earlier one reports the deletion.
    Descriptor index;
    index.Capacity(0, 64);
    EXPECT_EQ(record->Read(index.Get()), ByRelease(STATUS_SUCCESS, STATUS_KEY_DELETED));
    // When the read fails, ValueLength keeps the 0 that Capacity set, so Value gives an empty
    // string.
    EXPECT_EQ(index.Value(0), ByRelease<std::string>("short-lived", ""));
    // The last reference has to go before the lookup, since this test is about the state after
    // release. The write that follows shows that the index can be used again.
    record.reset();
    EXPECT_EQ(Find(m_Collection.get(), "short-lived"), nullptr);
    EXPECT_EQ(WriteRecord(m_Collection.get(), "short-lived"), STATUS_SUCCESS);
}

TEST_F(StorageRecords, EnumerationVisitsEveryPartitionOnce)
{
    std::set<std::string> written;
    // With 100 records over 24 partitions at least one partition must hold five or more, so the
    // walk has to step within a partition as well as between them.
    for (int i = 0; i < 100; i++) {
        std::string index = "record-" + std::to_string(i);
        ASSERT_EQ(WriteRecord(m_Collection.get(), index), STATUS_SUCCESS);
        written.insert(index);
    }
    IEnumeration *opened = nullptr;
    ASSERT_EQ(m_Collection->EnumerationOpen(&opened), STATUS_SUCCESS);
    Held<IEnumeration> enumeration(opened);
    IRecord *record = nullptr;
    EXPECT_EQ(enumeration->Next(&record), STATUS_INVALID_PARAMETER) << "Next before First";
    EXPECT_TRUE(Logged("Checking enumeration context failed:STATUS=0xC000000D"));
    // A multiset keeps duplicates, so a record visited twice makes the comparison fail; a plain
    // set would hide it.
    std::multiset<std::string> seen;
    STATUS status = enumeration->First(&record);
    while (QV_SUCCESS(status)) {
        seen.insert(IndexOf(record));
        // Each record handed out carries a reference for the caller. Without this release the
        // check in TearDown would fail.
        record->Release();
        status = enumeration->Next(&record);
    }
    // Tells the normal end of the walk from a loop that stopped on some other failure.
    EXPECT_EQ(status, STATUS_NOT_FOUND);
    EXPECT_EQ(seen, std::multiset<std::string>(written.begin(), written.end()));
    EXPECT_EQ(enumeration->Next(&record), STATUS_NOT_FOUND);
    EXPECT_EQ(enumeration->First(&record), STATUS_INVALID_PARAMETER) << "First works once";
}

TEST_F(StorageRecords, FailedAttributeWriteDeletesTheNewRecord)
{
    Descriptor input;
    // The index fits its value slot; the 16-byte GUID needs a value buffer of its own.
    FillRecord(input, "half");
    PoolFaults::FailTag(PoolTag("ST01"));
    EXPECT_EQ(m_Collection->WriteRecord(input.Get(), nullptr), STATUS_INSUFFICIENT_RESOURCES);
    // The faults end before the lookup and the second write, because that write stores a 16-byte
    // GUID again and needs the same kind of buffer.
    PoolFaults::Reset();
    EXPECT_TRUE(Logged("WriteAttributeToRecord(index:1) failed:STATUS=0xC000009A"));
    EXPECT_TRUE(Logged("Record::Insert failed:STATUS=0xC000009A"));
    // The status of each entry shows how far the insert got: the index was stored, then the GUID
    // failed.
    EXPECT_EQ(input.Entry(0).Status, STATUS_SUCCESS);
    EXPECT_EQ(input.Entry(1).Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Find(m_Collection.get(), "half"), nullptr);
    // A leftover of the half-written record would make this fail as an existing index.
    EXPECT_EQ(WriteRecord(m_Collection.get(), "half"), STATUS_SUCCESS);
}

} // namespace
