// Stores and collections of the volatile provider: stores are root keys, collections
// named by their GUID's text under a store or a record, and the refusals.
#include "KeyTree.h"
#include "Pool.h"
#include "Rtl.h"
#include "VolatileTestSupport.h"

namespace {

// Checks stores and collections through the provider's calls, then looks behind the handles by
// casting them to VolatileKey, to see parents, names and open counts. A store is a key without a
// parent, and a collection is a key below a store or a record. Closing a handle and removing a key
// are separate matters: a closed collection remains, while a deleted record takes its
// sub-collection with it at its last close. The last test proves that by counting pool allocations
// under the tag defined here.
constexpr uint32_t SUBKEY_TAG = PoolTag("ST05");

class VolatileStores : public VolatileTest {
protected:
    // The counts are reached through static calls, not through the fixture, so they are reset here
    // to keep one test's watch from reaching the next.
    void TearDown() override
    {
        VolatileTest::TearDown();
        PoolTagCounts::Reset();
    }
};

TEST_F(VolatileStores, StoresAreRootsThatLiveOn)
{
    STM_HANDLE store = OpenStore(MakeGuid(0));
    EXPECT_EQ(static_cast<VolatileKey *>(store)->Parent, nullptr) << "a root key";
    // Closing and flushing do nothing: the root and what it holds stay for the next opener.
    STM_HANDLE collection = CreateCollection(store, MakeGuid(0xC0));
    ASSERT_EQ(m_Stm->CloseCollection(collection), STATUS_SUCCESS);
    EXPECT_EQ(m_Stm->FlushStore(store), STATUS_SUCCESS);
    EXPECT_EQ(m_Stm->CloseStore(store), STATUS_SUCCESS);
    GUID guid = MakeGuid(0);
    // Starting at 1 makes the 0 expected below prove that the call wrote the flag and found the
    // existing store.
    uint8_t created = 1;
    STM_HANDLE reopened = nullptr;
    ASSERT_EQ(m_Stm->OpenStore(&guid, &created, &reopened), STATUS_SUCCESS);
    EXPECT_EQ(reopened, store);
    EXPECT_EQ(created, 0);
    // The collection had no open handle left, yet the same pointer comes back: its key outlived
    // its last close.
    EXPECT_EQ(CreateCollection(reopened, MakeGuid(0xC0)), collection);
    EXPECT_EQ(m_Stm->CloseCollection(collection), STATUS_SUCCESS);
}

TEST_F(VolatileStores, CollectionsAreKeysNamedByTheirGuidText)
{
    STM_HANDLE store = OpenStore(MakeGuid(1));
    const GUID guid = MakeGuid(0x01234567, 0xAB);
    STM_HANDLE collection = CreateCollection(store, guid);
    STM_HANDLE same = CreateCollection(store, guid);
    EXPECT_EQ(same, collection) << "an existing collection is opened again";

    UNICODE_STRING text{};
    ASSERT_EQ(RtlStringFromGUID(&guid, &text), STATUS_SUCCESS);
    VolatileKey *byName = nullptr;
    // Opening the key by its text reaches the same object as the two creates and adds a third open
    // to its count.
    ASSERT_EQ(KeyOpen(static_cast<VolatileKey *>(store), &text, &byName), STATUS_SUCCESS);
    EXPECT_EQ(byName, collection);
    // Name.Length counts bytes, so it is halved for UTF-16 units. The text has braces and
    // lower-case digits: 0x01234567 is the first group and 0xAB the last byte.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(byName->Name.Buffer),
                             byName->Name.Length / sizeof(char16_t)),
              u"{01234567-1111-2222-0001-0203040506ab}");
    // RtlStringFromGUID allocated the buffer of this string, and the caller has to free it.
    RtlFreeUnicodeString(&text);
    for (STM_HANDLE handle : {STM_HANDLE(byName), same, collection}) {
        EXPECT_EQ(m_Stm->CloseCollection(handle), STATUS_SUCCESS);
    }
    // Three closes for three opens bring the count to 0. The key can still be read because it was
    // never deleted.
    EXPECT_EQ(static_cast<VolatileKey *>(collection)->OpenCount.load(), 0u);
}

TEST_F(VolatileStores, RefusalsAndTheirStatus)
{
    STM_HANDLE store = OpenStore(MakeGuid(1));
    STM_HANDLE collection = CreateCollection(store, MakeGuid(0xC1));
    const GUID guid = MakeGuid(0xC2);
    UNICODE_STRING name = Name(u"r");
    STM_HANDLE handle = nullptr;
    uint8_t created = 0;
    struct Case {
        const char *what;
        STATUS status;
        STATUS expected;
        const char *line;
    };
    // The calls run in order while this table is filled; the loop afterwards only compares the
    // stored results and looks for their lines in the log.
    const Case cases[] = {
        {"non-volatile collection", m_Stm->CreateCollection(store, 0, &guid, &handle),
         STATUS_INVALID_PARAMETER_2, "Non-volatile keys not supported in volatile store"},
        {"non-volatile record", m_Stm->CreateRecord(collection, &name, 0, &handle, &created),
         STATUS_INVALID_PARAMETER_3, "Non-volatile keys not supported in volatile store"},
        {"closing a store's root as a collection", m_Stm->CloseCollection(store), STATUS_INVALID_PARAMETER,
         "KeyClose failed:STATUS=0xC000000D"},
        {"deleting a store's root", m_Stm->Delete(store), STATUS_ACCESS_DENIED,
         "KeyDelete failed:STATUS=0xC0000022"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.status, c.expected) << c.what;
        EXPECT_TRUE(Logged(c.line)) << c.what;
    }
    // Both refused creations were given this handle and left it null.
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(m_Stm->CloseCollection(collection), STATUS_SUCCESS);
}

TEST_F(VolatileStores, ASubCollectionGoesWithItsRecord)
{
    // The watch starts before the store and collection are made, so their allocations fall within
    // the watched period.
    ASSERT_TRUE(PoolTagCounts::Watch(SUBKEY_TAG));
    STM_HANDLE store = OpenStore(MakeGuid(1));
    STM_HANDLE collection = CreateCollection(store, MakeGuid(0xC3));
    STM_HANDLE record = nullptr;
    ASSERT_EQ(CreateNamedRecord(collection, u"owner", &record), STATUS_SUCCESS);
    // This baseline includes the record and its name, but nothing of the sub-collection made next.
    const int64_t withRecord = PoolTagCounts::Outstanding(SUBKEY_TAG);

    STM_HANDLE sub = CreateCollection(record, MakeGuid(0xC4));
    EXPECT_EQ(static_cast<VolatileKey *>(sub)->Parent, record) << "it lives under the record's key";
    STM_HANDLE inner = nullptr;
    ASSERT_EQ(CreateNamedRecord(sub, u"inner", &inner), STATUS_SUCCESS);
    EXPECT_EQ(Enumerate(sub), std::vector<std::u16string>{u"inner"});
    EXPECT_EQ(Enumerate(collection), std::vector<std::u16string>{u"owner"}) << "records only";

    // Deleting the record does not close the handles below it: the inner record and the
    // sub-collection are still closed by their holders.
    ASSERT_EQ(DeleteRecord(record), STATUS_SUCCESS);
    EXPECT_EQ(m_Stm->CloseRecord(inner), STATUS_SUCCESS);
    EXPECT_EQ(m_Stm->CloseCollection(sub), STATUS_SUCCESS);
    EXPECT_GT(PoolTagCounts::Outstanding(SUBKEY_TAG), withRecord) << "the record is still open";
    EXPECT_EQ(m_Stm->CloseRecord(record), STATUS_SUCCESS);
    // The last close frees what was added since the baseline and also the record's key and name.
    // With a baseline of 10, for example, 8 would remain.
    EXPECT_EQ(PoolTagCounts::Outstanding(SUBKEY_TAG), withRecord - 2) << "the record and its name";
    EXPECT_EQ(Enumerate(collection), std::vector<std::u16string>{});
    EXPECT_EQ(m_Stm->CloseCollection(collection), STATUS_SUCCESS);
}

} // namespace
