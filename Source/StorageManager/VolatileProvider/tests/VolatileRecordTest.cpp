// Records, values and enumerations of the volatile provider.
#include "VolatileNodes.h"
#include "VolatileTestSupport.h"

namespace {

// One store with one collection of a single partition, opened afresh for each test; the tests work
// on m_Partition.
class VolatileRecords : public VolatileTest {
protected:
    void SetUp() override
    {
        VolatileTest::SetUp();
        m_Store = OpenStore(MakeGuid(1));
        m_Collection = CreateCollection(m_Store, MakeGuid(0xD0), 1);
        m_Partition = Partition(m_Collection);
    }
    // Closes in the order the provider asks for, collection before store, and leaves the base
    // class to last. m_Partition needs no close, as partition handles are not counted.
    void TearDown() override
    {
        m_Stm->CloseCollection(m_Collection);
        m_Stm->CloseStore(m_Store);
        VolatileTest::TearDown();
    }

    // The record comes with an attribute "n", which takes a value slot and a name cache entry in
    // the counts below. The caller closes it. EXPECT is used since a fatal assertion needs a
    // function returning void.
    STM_HANDLE NewRecord(const std::u16string &name)
    {
        STM_HANDLE record = nullptr;
        EXPECT_EQ(CreateNamedRecord(m_Partition, name, &record), STATUS_SUCCESS);
        return record;
    }

    STM_HANDLE m_Store = nullptr;
    STM_HANDLE m_Collection = nullptr;
    STM_HANDLE m_Partition = nullptr;
};

TEST_F(VolatileRecords, CreateOpenAndNames)
{
    STM_HANDLE record = NewRecord(u"0A:FF");
    UNICODE_STRING name = Name(u"0A:FF");
    STM_HANDLE again = nullptr;
    uint8_t created = 1;
    // The name exists already, so this call adds a second reference to the same record and
    // OpenRecord a third; the loop below closes all three.
    ASSERT_EQ(m_Stm->CreateRecord(m_Partition, &name, 1, &again, &created), STATUS_SUCCESS);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(again, record);
    STM_HANDLE opened = nullptr;
    ASSERT_EQ(m_Stm->OpenRecord(m_Partition, &name, &opened), STATUS_SUCCESS);
    EXPECT_EQ(opened, record);
    UNICODE_STRING lower = Name(u"0a:ff");
    EXPECT_EQ(m_Stm->OpenRecord(m_Partition, &lower, &opened), STATUS_OBJECT_NAME_NOT_FOUND)
        << "case-sensitive";
    EXPECT_EQ(TraceLog(), "") << "absence is not logged";
    for (int i = 0; i < 3; i++) {
        m_Stm->CloseRecord(record);
    }

    // 0x7FFF characters are 0xFFFE bytes, exactly the refused size; with one character fewer the
    // name has 0xFFFC bytes and is accepted.
    std::u16string huge(0x7FFF, u'x');
    STM_HANDLE refused = nullptr;
    EXPECT_EQ(CreateRecord(m_Partition, huge, &refused), STATUS_INTEGER_OVERFLOW);
    EXPECT_TRUE(Logged("Record name is too large:STATUS=0xC0000095"));
    EXPECT_EQ(CreateRecord(m_Partition, huge.substr(1), &refused), STATUS_SUCCESS);
    m_Stm->CloseRecord(refused);
}

TEST_F(VolatileRecords, DeletedWhileOpen)
{
    STM_HANDLE record = NewRecord(u"r");
    ASSERT_EQ(Write(record, u"a", "value"), STATUS_SUCCESS);
    ASSERT_EQ(m_Stm->DeleteRecord(record), STATUS_SUCCESS);

    EXPECT_EQ(Read(record, u"a"), "value") << "readable through the open handle";
    EXPECT_EQ(Write(record, u"a", "x"), STATUS_KEY_DELETED);
    // The deleted record is still in the table because of the open handle, so its name is neither
    // free nor openable, and an enumeration passes over it.
    UNICODE_STRING name = Name(u"r");
    STM_HANDLE other = nullptr;
    EXPECT_EQ(m_Stm->OpenRecord(m_Partition, &name, &other), STATUS_KEY_DELETED);
    EXPECT_EQ(CreateRecord(m_Partition, u"r", &other), STATUS_KEY_DELETED);
    EXPECT_TRUE(Enumerate(m_Partition).empty());

    m_Stm->CloseRecord(record);
    EXPECT_EQ(NameCacheEntryCount(), 0u) << "the last close freed the record";
    uint8_t created = 0;
    ASSERT_EQ(m_Stm->CreateRecord(m_Partition, &name, 1, &other, &created), STATUS_SUCCESS);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(Read(other, u"a"),
              "failed " + std::to_string(uint32_t(STATUS_OBJECT_NAME_NOT_FOUND)) + " length 0");
    m_Stm->CloseRecord(other);
}

TEST_F(VolatileRecords, ValuesInPlaceReusedAndReplaced)
{
    STM_HANDLE record = NewRecord(u"r");
    // Twenty bytes do not fit the slot's own 8, so this write obtains an outside buffer while that
    // still works.
    const std::string twenty(20, 't');
    ASSERT_EQ(Write(record, u"v", twenty), STATUS_SUCCESS);

    // With outside buffers unobtainable, only writes that need none succeed.
    PoolFaults::FailTag(VOLATILE_VALUE_DATA_TAG);
    EXPECT_EQ(Write(record, u"v", std::string(12, 'w')), STATUS_SUCCESS)
        << "12 bytes reuse the 20-byte buffer";
    EXPECT_EQ(Read(record, u"v"), std::string(12, 'w'));
    // 30 bytes exceed the 20-byte buffer, so a new one is needed and refused.
    EXPECT_EQ(Write(record, u"v", std::string(30, 'z')), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Read(record, u"v"), std::string(12, 'w')) << "a failed write keeps the old value";
    EXPECT_EQ(Write(record, u"v", "eight..."), STATUS_SUCCESS) << "8 bytes live in the slot";
    EXPECT_EQ(Read(record, u"v"), "eight...");
    // The 8-byte write gave up the 20-byte buffer: 9 bytes, which would have fitted it, now need a
    // new one.
    EXPECT_EQ(Write(record, u"v", std::string(9, 'n')), STATUS_INSUFFICIENT_RESOURCES);
    PoolFaults::Reset();
    EXPECT_EQ(Write(record, u"v", std::string(30, 'z')), STATUS_SUCCESS);
    EXPECT_EQ(Read(record, u"v"), std::string(30, 'z'));
    // An empty value is stored as a value of its own: it reads back empty rather than as a missing
    // name.
    EXPECT_EQ(Write(record, u"empty", ""), STATUS_SUCCESS);
    EXPECT_EQ(Read(record, u"empty"), "");
    m_Stm->CloseRecord(record);
}

TEST_F(VolatileRecords, ShortReadGivesTheStoredLength)
{
    STM_HANDLE record = NewRecord(u"r");
    ASSERT_EQ(Write(record, u"v", "0123456789"), STATUS_SUCCESS);
    // Room for 9 bytes is one short of the 10 stored: the read fails but still reports 10, so a
    // caller can retry with enough room, as the next read does.
    EXPECT_EQ(Read(record, u"v", 9),
              "failed " + std::to_string(uint32_t(STATUS_BUFFER_TOO_SMALL)) + " length 10");
    EXPECT_EQ(Read(record, u"v", 10), "0123456789");
    m_Stm->CloseRecord(record);
}

TEST_F(VolatileRecords, BlocksOfEightSlots)
{
    STM_HANDLE record = NewRecord(u"r"); // attribute "n" takes the first slot
    // Seven names from a to g fill the first block together with n: 1 + 7 = 8.
    for (char16_t c = u'a'; c < u'a' + 7; c++) {
        ASSERT_EQ(Write(record, std::u16string(1, c), "x"), STATUS_SUCCESS);
    }
    // With blocks unobtainable, a failure shows that a write asked for a new block and a success
    // that it did not.
    PoolFaults::FailTag(VOLATILE_VALUE_BLOCK_TAG);
    EXPECT_EQ(Write(record, u"ninth", "x"), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(Logged("AllocateValues failed"));
    EXPECT_EQ(Write(record, u"a", "rewritten"), STATUS_SUCCESS) << "an existing name needs no new slot";
    PoolFaults::Reset();
    ASSERT_EQ(Write(record, u"ninth", "x"), STATUS_SUCCESS);

    // Emptying the second block frees it: the next new name needs a block again.
    UNICODE_STRING ninth = Name(u"ninth");
    ASSERT_EQ(m_Stm->DeleteAttribute(record, &ninth), STATUS_SUCCESS);
    ASSERT_EQ(m_Stm->DeleteAttribute(record, &ninth), STATUS_SUCCESS) << "an absent name is no failure";
    PoolFaults::FailTag(VOLATILE_VALUE_BLOCK_TAG);
    EXPECT_EQ(Write(record, u"tenth", "x"), STATUS_INSUFFICIENT_RESOURCES);
    // A freed slot of a block that stays is used again without a new block.
    UNICODE_STRING a = Name(u"a");
    // The first block still holds n and b to g, so removing a leaves it in place with one free
    // slot for tenth.
    ASSERT_EQ(m_Stm->DeleteAttribute(record, &a), STATUS_SUCCESS);
    EXPECT_EQ(Write(record, u"tenth", "x"), STATUS_SUCCESS);
    PoolFaults::Reset();
    m_Stm->CloseRecord(record);
}

// Names are told apart by their whole text: names with the same length, start and end (GUID-like
// attribute names of one kind) and names that are prefixes of each other keep values of their own.
TEST_F(VolatileRecords, NamesAlikeAtBothEndsKeepTheirOwnValues)
{
    STM_HANDLE record = NewRecord(u"r");
    // Names 0 and 1 differ only in the middle, 0 and 2 only in the last character, 3 is the start
    // of both 0 and 2, and x is the start of xx.
    const std::u16string names[] = {
        u"5ad0e000-0000-4000-9000-00000000000a",
        u"5ad0e000-0000-4001-9000-00000000000a",
        u"5ad0e000-0000-4000-9000-00000000000b",
        u"5ad0e000-0000-4000-9000-00000000000",
        u"x",
        u"xx",
    };
    for (const std::u16string &name : names) {
        ASSERT_EQ(Write(record, name, "v" + std::to_string(&name - names)), STATUS_SUCCESS);
    }
    for (const std::u16string &name : names) {
        EXPECT_EQ(Read(record, name), "v" + std::to_string(&name - names));
    }
    UNICODE_STRING second = Name(names[1]);
    ASSERT_EQ(m_Stm->DeleteAttribute(record, &second), STATUS_SUCCESS);
    EXPECT_EQ(Read(record, names[0]), "v0") << "deleting a name alike leaves the other";
    m_Stm->CloseRecord(record);
}

TEST_F(VolatileRecords, NamesAreSharedAcrossRecords)
{
    STM_HANDLE first = NewRecord(u"1");
    STM_HANDLE second = NewRecord(u"2");
    ASSERT_EQ(Write(first, u"shared", "a"), STATUS_SUCCESS);
    ASSERT_EQ(Write(second, u"shared", "b"), STATUS_SUCCESS);
    ASSERT_EQ(Write(second, u"own", "c"), STATUS_SUCCESS);
    EXPECT_EQ(NameCacheEntryCount(), 3u); // "n", "shared", "own"
    UNICODE_STRING own = Name(u"own");
    // own had one user and leaves the cache; shared and n are each used by both records and stay.
    m_Stm->DeleteAttribute(second, &own);
    EXPECT_EQ(NameCacheEntryCount(), 2u);
    EXPECT_EQ(Read(first, u"shared"), "a");
    EXPECT_EQ(Read(second, u"shared"), "b");
    m_Stm->CloseRecord(first);
    m_Stm->CloseRecord(second);
}

TEST_F(VolatileRecords, EnumerationInNameOrderSkipsDeleted)
{
    for (const char16_t *name : {u"b", u"D", u"a", u"c"}) {
        m_Stm->CloseRecord(NewRecord(name));
    }
    STM_HANDLE deleted = nullptr;
    UNICODE_STRING c = Name(u"c");
    // The handle stays open through the enumeration, so c is still in the table and has to be
    // skipped by its mark.
    ASSERT_EQ(m_Stm->OpenRecord(m_Partition, &c, &deleted), STATUS_SUCCESS);
    m_Stm->DeleteRecord(deleted);
    // Capital D sorts before a, as 0x44 is below 0x61.
    EXPECT_EQ(Enumerate(m_Partition), (std::vector<std::u16string>{u"D", u"a", u"b"}));
    m_Stm->CloseRecord(deleted);
}

// Each enumeration has its own place: two over one partition interleave without disturbing each
// other, and deleting the record an enumeration stands on neither skips nor repeats a record.
TEST_F(VolatileRecords, EnumerationsKeepTheirOwnPlace)
{
    for (const char16_t *name : {u"a", u"b", u"c", u"d", u"e"}) {
        m_Stm->CloseRecord(NewRecord(name));
    }
    STM_HANDLE first = nullptr, second = nullptr;
    ASSERT_EQ(m_Stm->OpenEnumeration(m_Partition, 0, &first), STATUS_SUCCESS);
    ASSERT_EQ(m_Stm->OpenEnumeration(m_Partition, 0, &second), STATUS_SUCCESS);
    std::vector<std::u16string> seenFirst, seenSecond;
    STM_HANDLE record;
    ASSERT_EQ(m_Stm->EnumerateFirst(first, &record), STATUS_SUCCESS);
    seenFirst.push_back(NameOf(record));
    m_Stm->CloseRecord(record);
    // Both enumerations now stand on a, each with a reference of its own.
    ASSERT_EQ(m_Stm->EnumerateFirst(second, &record), STATUS_SUCCESS);
    seenSecond.push_back(NameOf(record));
    // The second enumeration deletes each record it stands on.
    m_Stm->DeleteRecord(record);
    // After this close only the two cursors hold a. The first steps on to b and lets go; the
    // second does the same and, being last, frees a.
    m_Stm->CloseRecord(record);
    for (;;) {
        // first must step before second in each round, so that it reaches a record while it is
        // still live; the other way round it would miss what second deletes.
        STATUS a = m_Stm->EnumerateNext(first, &record);
        if (QV_SUCCESS(a)) {
            seenFirst.push_back(NameOf(record));
            m_Stm->CloseRecord(record);
        }
        STATUS b = m_Stm->EnumerateNext(second, &record);
        if (QV_SUCCESS(b)) {
            seenSecond.push_back(NameOf(record));
            m_Stm->DeleteRecord(record);
            m_Stm->CloseRecord(record);
        }
        // Both run out in the same round: after a, four rounds give b to e and the fifth gives
        // STATUS_NOT_FOUND twice.
        if (QV_FAILED(a) && QV_FAILED(b)) {
            EXPECT_EQ(a, STATUS_NOT_FOUND);
            EXPECT_EQ(b, STATUS_NOT_FOUND);
            break;
        }
    }
    const std::vector<std::u16string> all{u"a", u"b", u"c", u"d", u"e"};
    EXPECT_EQ(seenSecond, all);
    // The first steps onto each record before the second deletes it, and goes on from there.
    EXPECT_EQ(seenFirst, all);
    EXPECT_EQ(m_Stm->EnumerateNext(second, &record), STATUS_NOT_FOUND) << "the end stays the end";
    m_Stm->CloseEnumeration(first);
    m_Stm->CloseEnumeration(second);
    EXPECT_TRUE(Enumerate(m_Partition).empty());
    EXPECT_EQ(NameCacheEntryCount(), 0u) << "the cursors released the deleted records";
}

} // namespace
