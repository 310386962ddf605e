// A set in a situational-model record: its two attributes found by GUID, written and read back,
// and read refusing damaged values while leaving the set as it was.
#include <cstring>

#include "TagTestSupport.h"

namespace {
using TagList = std::vector<TagValue>;

// Stand for the attributes a tag set has to pass over. Neither value equals g_Bitmap or g_Array,
// so a buffer turning up in their entries means that the lookup picked the wrong attribute.
GUID g_Index = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
GUID g_Other = {0xa, 0xb, 0xc, {0xd, 0xe, 0xf, 0, 1, 2, 3, 4}};
// The two attributes that hold a tag set. The trace texts expected in
// DefinitionWithoutATagAttribute spell out both GUIDs, so a change here has to be made there too.
GUID g_Bitmap = {0xc68df783, 0xec90, 0x43ab, {0xb6, 0xb3, 0x03, 0x00, 0x17, 0x00, 0xcc, 0x2b}};
GUID g_Array = {0xf8e11898, 0x7dc7, 0x4025, {0xab, 0xc3, 0xb9, 0x30, 0x75, 0x3f, 0x29, 0x11}};
// The pool tag of the attribute buffers. The fixture allocates and frees with it, and a write by
// the set allocates with it too, which is why AllocationFailures can make a write fail by failing
// this tag.
constexpr uint32_t SM00 = PoolTag("SM00");

// The index, another attribute, then the array before the bitmap: found by GUID, not position.
enum { INDEX, OTHER, ARRAY, BITMAP, ATTRIBUTES };

// Holds one record of four entries and the definition that describes them. A test fills entries
// with Stored or lets a set write them, then reads them through a set. The buffers hang on the
// entries, whoever allocated them, and TearDown frees them.
class TagRecordTest : public TagTest {
protected:
    void SetUp() override
    {
        TagTest::SetUp();
        // Counting has to start before the first buffer is allocated, or the balance checked in
        // TearDown would not start from zero.
        ASSERT_TRUE(PoolTagCounts::Watch(SM00));
        m_Attributes[INDEX] = {0, ATTRIBUTE_TYPE_GUID, &g_Index, 0, 16};
        m_Attributes[OTHER] = {0, ATTRIBUTE_TYPE_VARIABLE, &g_Other, 0, 100};
        m_Attributes[ARRAY] = {0, ATTRIBUTE_TYPE_VARIABLE, &g_Array, 0, 0x10000};
        m_Attributes[BITMAP] = {0, ATTRIBUTE_TYPE_VARIABLE, &g_Bitmap, 0, 64};
        // The definition refers to m_Attributes, so a test can alter an attribute after SetUp and
        // the next read or write sees the change.
        m_Definition = {ATTRIBUTES, 0, 1, nullptr, m_Attributes};
        m_Record = AllocateRecordDescriptor(ATTRIBUTES);
        ASSERT_NE(m_Record, nullptr);
    }
    void TearDown() override
    {
        // The buffers go before the descriptor, because the entries are the only way to reach
        // them. Entries that were never filled pass a null buffer here.
        for (uint32_t i = 0; i < ATTRIBUTES; ++i) {
            FreePool(m_Record->Entries[i].Buffer, SM00);
        }
        FreeRecordDescriptor(m_Record);
        // Checked after the entries' own buffers are gone, so a remainder is a buffer that a write
        // replaced or gave up without freeing.
        EXPECT_EQ(PoolTagCounts::Outstanding(SM00), 0) << "an attribute buffer outlived the test";
        TagTest::TearDown();
    }

    RecordDescriptorEntry &Entry(int attribute) { return m_Record->Entries[attribute]; }

    // The entry as the storage hands it to a reader: a buffer holding the bytes, the value length
    // set, status 0.
    void Stored(int attribute, const void *bytes, uint32_t length)
    {
        // The previous buffer is freed first, so a test may store into the same attribute again
        // and again without upsetting the pool count.
        RecordDescriptorEntry &entry = Entry(attribute);
        FreePool(entry.Buffer, SM00);
        // One byte is allocated for an empty value, so that the entry still has a buffer and
        // differs from an attribute without one.
        entry.Buffer = AllocatePool(PagedPool, length == 0 ? 1 : length, SM00);
        std::memcpy(entry.Buffer, bytes, length);
        entry.Length = length;
        entry.ValueLength = length;
        entry.Status = STATUS_SUCCESS;
    }
    void StoredTags(int attribute, const TagList &tags)
    {
        // Eight bytes for each tag, in the order given: three tags make a value of 24 bytes.
        // Nothing is sorted or checked here, so a test can store an array that a set would not
        // write.
        Stored(attribute, tags.data(), uint32_t(tags.size() * 8));
    }
    // After a write, the record as a later read finds it.
    void AsRead()
    {
        // A write leaves ValueLength at 0, and a reader takes an entry with ValueLength 0 as
        // holding nothing. Without this step between the two, a written set would read back empty.
        for (int attribute : {ARRAY, BITMAP}) {
            Entry(attribute).ValueLength = Entry(attribute).Length;
        }
    }
    ITagSet *ReadSet(STATUS expected = STATUS_SUCCESS)
    {
        // A new set each time, so its members can only come from the record: reading adds to what
        // a set already holds.
        ITagSet *set = NewSet();
        EXPECT_EQ(set->PopulateByRecordDescriptor(&m_Definition, m_Record), expected);
        return set;
    }

    AttributeDefinition m_Attributes[ATTRIBUTES];
    RecordDefinition m_Definition{};
    RecordDescriptor *m_Record = nullptr;
};

TEST_F(TagRecordTest, WrittenSetReadsBack)
{
    // Four small tags and four large ones, out of order. Tag(0, 7, 0x40) has the compared bits of
    // small tag 7 but is large, so it belongs in the array and must not set bit 7 of the bitmap.
    const TagList tags = {3, 0, 511, 33, 600, Tag(1, 2), Tag(0, 7, 0x40), Tag(0xFFFF, 0xFFFFFFFF, 0xFFFF)};
    ITagSet *set = NewSet(tags);
    ASSERT_EQ(set->WriteToRecordDescriptor(&m_Definition, m_Record), STATUS_SUCCESS);

    const RecordDescriptorEntry &bitmap = Entry(BITMAP);
    ASSERT_EQ(bitmap.Length, 64u);
    EXPECT_EQ(bitmap.ValueLength, 0u);
    EXPECT_EQ(bitmap.Status, STATUS_SUCCESS);
    // Tag n is bit n % 8 of byte n / 8, so 511 is bit 7 of byte 63. The other bytes are compared
    // too and have to be written as zero.
    uint8_t expected[64] = {};
    expected[0] = 0x09;  // tags 0 and 3
    expected[4] = 0x02;  // tag 33: bit 1 of the second little-endian word
    expected[63] = 0x80; // tag 511
    EXPECT_EQ(std::memcmp(bitmap.Buffer, expected, 64), 0);
    const RecordDescriptorEntry &array = Entry(ARRAY);
    ASSERT_EQ(array.Length, 32u);
    // Sorted by compared bits: keys 7, 600, then high key 1, then high key 0xFFFF. The byte
    // comparison also shows that bits 48-63 are stored unchanged although they play no part in the
    // order.
    const TagList large = {Tag(0, 7, 0x40), 600, Tag(1, 2), Tag(0xFFFF, 0xFFFFFFFF, 0xFFFF)};
    EXPECT_EQ(std::memcmp(array.Buffer, large.data(), 32), 0);
    EXPECT_EQ(Entry(INDEX).Buffer, nullptr);
    EXPECT_EQ(Entry(OTHER).Buffer, nullptr);

    AsRead();
    ITagSet *read = ReadSet();
    // Members compares the full 64-bit values, while IsEqual ignores bits 48-63, so the first
    // check is the stricter one.
    EXPECT_EQ(Members(read), Members(set));
    bool equal = false;
    EXPECT_EQ(read->IsEqual(set, &equal), STATUS_SUCCESS);
    EXPECT_TRUE(equal);
}

TEST_F(TagRecordTest, WritingAnEmptySetEmptiesBothAttributes)
{
    // The two entries start out different: the array's buffer is good and stays with its lengths
    // set to 0, while the bitmap's is marked as failed below and must be freed. An empty set needs
    // no new buffer in its place.
    StoredTags(ARRAY, {600});
    uint8_t bits[64] = {1};
    Stored(BITMAP, bits, 64);
    void *kept = Entry(ARRAY).Buffer;
    // A buffer whose read failed is given up.
    Entry(BITMAP).Status = STATUS_BUFFER_TOO_SMALL;
    ASSERT_EQ(NewSet()->WriteToRecordDescriptor(&m_Definition, m_Record), STATUS_SUCCESS);
    for (int attribute : {ARRAY, BITMAP}) {
        EXPECT_EQ(Entry(attribute).Length, 0u);
        EXPECT_EQ(Entry(attribute).ValueLength, 0u);
        EXPECT_EQ(Entry(attribute).Status, STATUS_SUCCESS);
    }
    EXPECT_EQ(Entry(ARRAY).Buffer, kept);
    EXPECT_EQ(Entry(BITMAP).Buffer, nullptr);
    AsRead();
    EXPECT_EQ(Members(ReadSet()), TagList{});
}

TEST_F(TagRecordTest, WritingReusesBuffersThatAreLargeEnough)
{
    // The array starts with 24 bytes and the bitmap with 80. Two large tags need 16 bytes and a
    // bitmap needs 64, so both buffers stay and only their lengths shrink to what was written.
    StoredTags(ARRAY, {600, 601, 602});
    uint8_t bits[80] = {};
    Stored(BITMAP, bits, 80);
    void *array = Entry(ARRAY).Buffer;
    void *bitmap = Entry(BITMAP).Buffer;
    ASSERT_EQ(NewSet({1, 700, 701})->WriteToRecordDescriptor(&m_Definition, m_Record), STATUS_SUCCESS);
    EXPECT_EQ(Entry(ARRAY).Buffer, array);
    EXPECT_EQ(Entry(ARRAY).Length, 16u);
    EXPECT_EQ(Entry(BITMAP).Buffer, bitmap);
    EXPECT_EQ(Entry(BITMAP).Length, 64u);
    // Too small now: both are replaced.
    Stored(BITMAP, bits, 63);
    // Four large tags need 32 bytes, more than the 16 the array entry now states, and the bitmap's
    // 63 bytes are one short of 64.
    ASSERT_EQ(NewSet({1, 700, 701, 702, 703})->WriteToRecordDescriptor(&m_Definition, m_Record),
              STATUS_SUCCESS);
    EXPECT_EQ(Entry(ARRAY).Length, 32u);
    EXPECT_EQ(Entry(BITMAP).Length, 64u);
    AsRead();
    EXPECT_EQ(Members(ReadSet()), (TagList{1, 700, 701, 702, 703}));
}

// One damaged record and the refusal expected for it. ArrayBytes is kept apart from Array so that
// a value can end in the middle of a tag: 12 bytes are one and a half tags.
struct DamagedCase {
    const char *Name;
    std::vector<uint8_t> Bitmap;
    TagList Array;
    uint32_t ArrayBytes;
    STATUS Status;
    const char *Message;
};

TEST_F(TagRecordTest, DamagedAttributesLeaveTheSetUnchanged)
{
    // The bitmap must be exactly 64 bytes, and the array whole tags in strictly rising order. 600
    // and Tag(0, 600, 1) have the same compared bits, so the second does not rise. In the array
    // rows the bitmap is valid with all 512 bits set: if it were added before the array is
    // checked, the set would show it.
    const DamagedCase cases[] = {
        {"Bitmap63",
         std::vector<uint8_t>(63, 0xFF),
         {600},
         8,
         MakeStatus(0xE0010001),
         "Corrupted bitmap attribute:STATUS=0xE0010001"},
        {"Bitmap65",
         std::vector<uint8_t>(65, 0xFF),
         {600},
         8,
         MakeStatus(0xE0010001),
         "Corrupted bitmap attribute:STATUS=0xE0010001"},
        {"Array12",
         std::vector<uint8_t>(64, 0xFF),
         {600, 601},
         12,
         MakeStatus(0xE0010001),
         "Corrupted array attribute:STATUS=0xE0010001"},
        {"ArrayOutOfOrder",
         std::vector<uint8_t>(64, 0xFF),
         {601, 600},
         16,
         STATUS_INVALID_PARAMETER,
         "Input buffer is not sorted"},
        {"ArrayTwice",
         std::vector<uint8_t>(64, 0xFF),
         {600, Tag(0, 600, 1)},
         16,
         STATUS_INVALID_PARAMETER,
         "Input buffer is not sorted"},
    };
    for (const DamagedCase &row : cases) {
        SCOPED_TRACE(row.Name);
        Stored(BITMAP, row.Bitmap.data(), uint32_t(row.Bitmap.size()));
        Stored(ARRAY, row.Array.data(), row.ArrayBytes);
        ITagSet *set = NewSet({1, 1000});
        // Rows share messages and the trace is not emptied between them, so each row checks for
        // one more than before.
        size_t before = m_Trace.Count(row.Message);
        EXPECT_EQ(set->PopulateByRecordDescriptor(&m_Definition, m_Record), row.Status);
        EXPECT_EQ(Members(set), (TagList{1, 1000}));
        EXPECT_EQ(m_Trace.Count(row.Message), before + 1);
    }
}

// An attribute without a buffer, with a failed read or with no value holds no tags of its kind.
TEST_F(TagRecordTest, AbsentAttributesHoldNothing)
{
    // 0x04 is bit 2 of byte 0, so the bitmap holds tag 2. The set's own tag 1000 stays, since
    // reading adds.
    uint8_t bits[64] = {0x04};
    StoredTags(ARRAY, {900});
    Stored(BITMAP, bits, 64);
    ITagSet *set = NewSet({1000});
    EXPECT_EQ(set->PopulateByRecordDescriptor(&m_Definition, m_Record), STATUS_SUCCESS);
    EXPECT_EQ(Members(set), (TagList{2, 900, 1000}));

    // Each reason for absence is tried with everything else in order: the array has a buffer and a
    // length but a failed status, the bitmap a good buffer but no value. Further down the bitmap
    // has a length of 64 but no buffer, which must not be read.
    Entry(ARRAY).Status = STATUS_OBJECT_NAME_NOT_FOUND;
    Entry(BITMAP).ValueLength = 0;
    EXPECT_EQ(Members(ReadSet()), TagList{});
    Entry(ARRAY).Status = STATUS_SUCCESS;
    FreePool(Entry(BITMAP).Buffer, SM00);
    Entry(BITMAP).Buffer = nullptr;
    Entry(BITMAP).ValueLength = 64;
    EXPECT_EQ(Members(ReadSet()), TagList{900});
}

// A record that holds a small tag in both forms, and a set holding one form reading the other.
TEST_F(TagRecordTest, SmallTagInBothFormsIsReadOnce)
{
    uint8_t bits[64] = {0x20}; // tag 5
    Stored(BITMAP, bits, 64);
    StoredTags(ARRAY, {Tag(0, 5, 9), 600});
    // Tag 5 comes once from the bitmap and once from the array as Tag(0, 5, 9), but counts once;
    // 600 is the second member.
    EXPECT_EQ(Count(ReadSet()), 2u);
    // Here the set already holds the large form of 5 and the bitmap brings the small one. Only 600
    // is new, so the count is 2 and not 3.
    ITagSet *holding = NewSet({Tag(0, 5, 3)});
    StoredTags(ARRAY, {600});
    ASSERT_EQ(holding->PopulateByRecordDescriptor(&m_Definition, m_Record), STATUS_SUCCESS);
    EXPECT_EQ(Count(holding), 2u);
}

TEST_F(TagRecordTest, DefinitionWithoutATagAttribute)
{
    // With the array's GUID gone, the bitmap attribute could still be found, but its buffer stays
    // null: a write changes nothing unless both attributes are there.
    m_Attributes[ARRAY].Guid = &g_Other;
    ITagSet *set = NewSet({1});
    EXPECT_EQ(set->PopulateByRecordDescriptor(&m_Definition, m_Record), STATUS_NOT_FOUND);
    EXPECT_EQ(set->WriteToRecordDescriptor(&m_Definition, m_Record), STATUS_NOT_FOUND);
    EXPECT_EQ(Entry(BITMAP).Buffer, nullptr);
    m_Attributes[ARRAY].Guid = &g_Array;
    // An attribute may have no GUID at all. The search has to pass over it instead of comparing
    // through the null pointer.
    m_Attributes[BITMAP].Guid = nullptr;
    EXPECT_EQ(set->PopulateByRecordDescriptor(&m_Definition, m_Record), STATUS_NOT_FOUND);
    EXPECT_EQ(
        m_Trace.Messages(),
        (std::vector<std::string>{
            "Failed to locate attribute ID {f8e11898-7dc7-4025-abc3-b930753f2911} in record definition",
            "Failed to locate attribute ID {f8e11898-7dc7-4025-abc3-b930753f2911} in record definition",
            "Failed to locate attribute ID {c68df783-ec90-43ab-b6b3-03001700cc2b} in record definition"}));
}

TEST_F(TagRecordTest, AllocationFailures)
{
    ITagSet *set = NewSet({1, 600});
    // Neither entry has a buffer yet, so the write fails at the first one it asks for.
    PoolFaults::FailTag(SM00);
    EXPECT_EQ(set->WriteToRecordDescriptor(&m_Definition, m_Record), STATUS_INSUFFICIENT_RESOURCES);
    PoolFaults::Reset();
    // The array attribute's buffer fails after the bitmap's was written.
    uint8_t bits[64] = {};
    // A buffer of 64 bytes is large enough to be reused, so the only allocation left to fail is
    // the array's. The byte 0x02 seen afterwards is the bit of tag 1: a failed write may leave the
    // first attribute already written.
    Stored(BITMAP, bits, 64);
    PoolFaults::FailTag(SM00);
    EXPECT_EQ(set->WriteToRecordDescriptor(&m_Definition, m_Record), STATUS_INSUFFICIENT_RESOURCES);
    PoolFaults::Reset();
    EXPECT_EQ(static_cast<uint8_t *>(Entry(BITMAP).Buffer)[0], 0x02);
    EXPECT_EQ(Entry(ARRAY).Buffer, nullptr);
    EXPECT_EQ(m_Trace.Count("Bitmap attribute  allocation failed:STATUS=0xC000009A"), 1u);
    EXPECT_EQ(m_Trace.Count("Bitmapp attribute  allocation failed:STATUS=0xC000009A"), 1u);

    // Reading: the temporary state's buffers cannot be had.
    StoredTags(ARRAY, {700});
    ITagSet *target = NewSet({2, 2000});
    // Fails the temporary state's bitmap, its array and the state object in turn. The target has a
    // state and buffers of its own, and none of the failures may reach them.
    for (uint32_t tag : {Tags::POOL_TAG_BITMAP, Tags::POOL_TAG_ARRAY, POOL_TAG_OBJECT}) {
        PoolFaults::FailTag(tag);
        EXPECT_EQ(target->PopulateByRecordDescriptor(&m_Definition, m_Record), STATUS_INSUFFICIENT_RESOURCES);
        PoolFaults::Reset();
        EXPECT_EQ(Members(target), (TagList{2, 2000}));
    }
}
} // namespace
