// Each collection's own lock (writes and deletions wait for open enumerations), records looked up
// by index through an enumeration, sub-collections under records, the store id each storage
// writes, and storages made over the process-wide definitions.
#include <atomic>
#include <chrono>
#include <thread>

#include "StorageTestSupport.h"
#include "TextFormat.h"
#include "VolatileProvider.h"

namespace {

// Tests the front end's storages, stores, collections, enumerations and records, above all when a
// collection's lock is held and when it is let go. An enumeration standing on a record makes
// writes to its collection object wait, while a failed first step or look-up leaves nothing
// locked. Several tests make a second storage over the same provider data: the data is shared, but
// each storage has its own objects and locks. References are kept in Held, and the order in which
// they are reset matters, since an open enumeration blocks writers and a held record keeps a
// deleted name in use.
const GUID kParents = TestGuid(0x700);
const GUID kChildren = TestGuid(0x701);
const GUID kShared = TestGuid(0x702);
const GUID kStoreC = TestGuid(0xC0);

// Store C: a collection of parent records, each holding a sub-collection of children, and a
// collection whose index is not unique. Attributes as in TestDefinition.
class SubCollectionDefinition {
public:
    explicit SubCollectionDefinition(RecordDefinition *attributes)
    {
        // This copies the record definition but not the attribute array behind it, which all three
        // record definitions here share. The array has to outlive this object.
        m_Child = *attributes;
        m_SubCollection = {const_cast<GUID *>(&kChildren), nullptr, 1, 0, &m_Child};
        // The values after the attribute count make the difference: 1, 1 gives the parents a
        // unique index and one sub-collection, and 0, 0 gives the other collection neither.
        m_Parent = {attributes->AttributeCount, 1, 1, &m_SubCollection, attributes->Attributes};
        m_NotUnique = {attributes->AttributeCount, 0, 0, nullptr, attributes->Attributes};
        m_Collections[0] = {const_cast<GUID *>(&kParents), nullptr, 1, 0, &m_Parent};
        m_Collections[1] = {const_cast<GUID *>(&kShared), nullptr, 1, 0, &m_NotUnique};
        m_Store = {const_cast<GUID *>(&kStoreC), 0, 2, m_Collections};
        // The definition takes an array of store pointers; this member serves as an array of one.
        m_StorePointer = &m_Store;
        m_Definition = {1, &m_StorePointer};
    }
    StorageDefinition *Get() { return &m_Definition; }

private:
    // These members point at each other, from the definition down to the child record. A copy of
    // the object would still point into the original, so it is used in place through Get.
    RecordDefinition m_Child{}, m_Parent{}, m_NotUnique{};
    CollectionDefinition m_SubCollection{};
    CollectionDefinition m_Collections[2]{};
    StoreDefinition m_Store{};
    StoreDefinition *m_StorePointer = nullptr;
    StorageDefinition m_Definition{};
};

class StorageLocks : public StorageTest {
protected:
    // The caller owns the returned storage. The definition is passed as a pointer, and the callers
    // here use definitions that belong to the fixture.
    Held<IStorage> SecondStorage(StorageDefinition *definition)
    {
        IStorage *storage = nullptr;
        EXPECT_EQ(CreateTestStorage(definition, &storage), STATUS_SUCCESS);
        return Held<IStorage>(storage);
    }

    static Held<ICollection> OpenIn(IStorage *storage, const GUID &store, const GUID &collection)
    {
        IStore *opened = nullptr;
        EXPECT_EQ(storage->OpenStore(&store, &opened), STATUS_SUCCESS);
        // The store reference ends with this function; the collection returned keeps working
        // without the caller holding its store.
        Held<IStore> held(opened);
        ICollection *result = nullptr;
        EXPECT_EQ(held->OpenCollection(&collection, &result), STATUS_SUCCESS);
        return Held<ICollection>(result);
    }

    // The store id attribute of a store as the provider holds it: its value, or 0 when absent.
    static uint64_t StoreId(const GUID &store, bool remove)
    {
        // This goes straight to the provider, past the storage objects, so it sees what is stored
        // and not what a store object remembers.
        const STM_CALLBACKS *stm = GetVolatileProvider();
        uint8_t created = 0;
        STM_HANDLE handle = nullptr;
        EXPECT_EQ(stm->OpenStore(&store, &created, &handle), STATUS_SUCCESS);
        WCHAR text[GUID_TEXT_BYTES / sizeof(WCHAR) + 1];
        // The string uses the stack buffer: its length starts at 0 and its maximum is the whole
        // buffer in bytes, which leaves one character beyond the GUID text.
        UNICODE_STRING name{0, sizeof(text), text};
        const GUID attribute{0x2610C035, 0xC712, 0x4618, {0xA4, 0x23, 0x7E, 0xC4, 0xF0, 0x39, 0xA7, 0xCF}};
        EXPECT_EQ(TranslateGuidToUnicodeString(&attribute, &name), STATUS_SUCCESS);
        uint64_t value = 0;
        RecordDescriptorEntry entry{&value, sizeof(value), 0, STATUS_SUCCESS};
        // A failed read and a value that is not exactly 8 bytes long both count as absent.
        if (QV_FAILED(stm->ReadAttribute(handle, &name, &entry)) || entry.ValueLength != sizeof(value)) {
            value = 0;
        }
        // Removal has to succeed, so it may be asked for only when the attribute is there.
        if (remove) {
            EXPECT_EQ(stm->DeleteAttribute(handle, &name), STATUS_SUCCESS);
        }
        stm->CloseStore(handle);
        return value;
    }

    // The base fixture is built first, so its definition is ready when this member takes the
    // record definition from it.
    SubCollectionDefinition m_Nested{m_Definition.Record()};
};

TEST_F(StorageLocks, EachStorageWritesTheStoreIdOnce)
{
    Held<IStore> first = OpenStore(kStoreA);
    // The id is read and then removed, so that any value found later must have been written after
    // this point.
    EXPECT_EQ(StoreId(kStoreA, true), 1u);
    first.reset();
    Held<IStore> again = OpenStore(kStoreA);
    EXPECT_EQ(StoreId(kStoreA, false), 0u) << "the same storage keeps its store object";

    Held<IStorage> second = SecondStorage(m_Definition.Get());
    // Finding the infrastructure already set up is logged with status 0, and the second storage is
    // still created.
    EXPECT_TRUE(Logged("Storage infrastructure already initialized:STATUS=0x00000000"));
    Held<ICollection> collection = OpenIn(second.get(), kStoreA, kSmallCollection);
    EXPECT_EQ(StoreId(kStoreA, false), 1u) << "another storage writes it again";
}

TEST_F(StorageLocks, DefinitionsAreTakenUnderTheLockAndCleared)
{
    IStorage *storage = nullptr;
    {
        // The lock is held across both the check and the creation, so no other thread that takes
        // it can put definitions in place between them.
        std::lock_guard hold(g_StmStoreDefinitionsLock);
        ASSERT_EQ(g_StmStoreDefinitions, nullptr);
        EXPECT_EQ(CreateStorageManager(&storage), STATUS_UNSUCCESSFUL);
    }
    EXPECT_TRUE(Logged("g_StmStoreDefinitions not initialized"));
    // Only the count is too large; the array behind it is the ordinary one. The count therefore
    // has to be refused before the stores are walked, or the walk would run past the array.
    StorageDefinition tooMany{STORAGE_MAXIMUM_STORES + 1, m_Definition.Get()->Stores};
    EXPECT_EQ(CreateStorageManagerOver(&tooMany, &storage), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(g_StmStoreDefinitions, nullptr) << "cleared after a failure too";
    Held<IStorage> second = SecondStorage(m_Definition.Get());
    EXPECT_EQ(g_StmStoreDefinitions, nullptr);
}

TEST_F(StorageLocks, FindByIndex)
{
    // The nested definition is used because it offers both a unique and a non-unique index in one
    // store.
    Held<IStorage> nested = SecondStorage(m_Nested.Get());
    Held<ICollection> unique = OpenIn(nested.get(), kStoreC, kParents);
    Held<ICollection> shared = OpenIn(nested.get(), kStoreC, kShared);
    ASSERT_EQ(WriteRecord(unique.get(), "present"), STATUS_SUCCESS);
    ASSERT_EQ(WriteRecord(shared.get(), "present"), STATUS_SUCCESS);
    // 0x8000 characters take 65536 bytes as UTF-16, one more than the 16-bit length of a
    // UNICODE_STRING can hold (65535).
    const std::string big(0x8000, 'x');
    struct Case {
        const char *Name;
        ICollection *Collection;
        RecordDescriptorEntry Index;
        STATUS Expected;
        const char *Message; // null: nothing logged
    } cases[] = {
        {"found", unique.get(), IndexEntry("present"), STATUS_SUCCESS, nullptr},
        {"absent", unique.get(), IndexEntry("absent"), STATUS_NOT_FOUND, nullptr},
        {"no length",
         unique.get(),
         {const_cast<char *>("x"), 0, 0, 0},
         STATUS_INVALID_PARAMETER,
         "Checking index consistency failed:STATUS=0xC000000D"},
        {"no buffer",
         unique.get(),
         {nullptr, 4, 0, 0},
         STATUS_INVALID_PARAMETER,
         "Checking index consistency failed:STATUS=0xC000000D"},
        {"text too long", unique.get(), IndexEntry(big), STATUS_INTEGER_OVERFLOW,
         "ConvertBufferToUnicodeString failed:STATUS=0xC0000095"},
        {"index not unique", shared.get(), IndexEntry("present"), STATUS_NOT_IMPLEMENTED,
         "Unsupported type of enumeration"},
    };
    for (Case &test : cases) {
        SCOPED_TRACE(test.Name);
        ClearTraceLog();
        IEnumeration *opened = nullptr;
        // Each case gets a new enumeration, because one that has already found a record refuses
        // another look-up, as checked below.
        ASSERT_EQ(test.Collection->EnumerationOpen(&opened), STATUS_SUCCESS);
        Held<IEnumeration> enumeration(opened);
        IRecord *record = nullptr;
        EXPECT_EQ(enumeration->FindByIndex(&test.Index, &record), test.Expected);
        if (QV_SUCCESS(test.Expected)) {
            EXPECT_EQ(IndexOf(record), "present");
            // The reference is given back before the next call, which is handed the same pointer
            // variable.
            record->Release();
            EXPECT_EQ(enumeration->NextByIndex(&record), STATUS_NOT_FOUND) << "a unique index has one";
            EXPECT_EQ(enumeration->FindByIndex(&test.Index, &record), STATUS_INVALID_PARAMETER);
            EXPECT_TRUE(Logged("Checking enumeration context failed:STATUS=0xC000000D"));
        } else if (test.Message != nullptr) {
            EXPECT_TRUE(Logged(test.Message));
        } else {
            EXPECT_EQ(TraceLog(), "");
        }
        // The written index carries the case name, as in "after absent", so it never creates a
        // record that a later case looks up. The enumeration object is still alive during this
        // write.
        if (QV_FAILED(test.Expected)) {
            // The lock went with the failure: a write on this thread does not wait for it.
            EXPECT_EQ(WriteRecord(test.Collection, std::string("after ") + test.Name), STATUS_SUCCESS);
        }
    }
}

TEST_F(StorageLocks, SubCollectionGoesWithItsRecord)
{
    Held<IStorage> nested = SecondStorage(m_Nested.Get());
    Held<ICollection> parents = OpenIn(nested.get(), kStoreC, kParents);
    ASSERT_EQ(WriteRecord(parents.get(), "parent"), STATUS_SUCCESS);
    Held<IRecord> parent = Find(parents.get(), "parent");
    ASSERT_NE(parent, nullptr);
    ICollection *opened = nullptr;
    // The GUID is that of a real collection in this store, but it is not defined under the parent
    // record, so it is unknown here.
    EXPECT_EQ(parent->OpenCollection(&kShared, &opened), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Unknown guid:STATUS=0xC000000D"));
    ASSERT_EQ(parent->OpenCollection(&kChildren, &opened), STATUS_SUCCESS);
    Held<ICollection> children(opened);
    ASSERT_EQ(parent->OpenCollection(&kChildren, &opened), STATUS_SUCCESS);
    EXPECT_EQ(opened, children.get()) << "one object per record and GUID";
    // The second open returned the same object with a reference of its own, which is released
    // separately from the one in children.
    opened->Release();
    ASSERT_EQ(WriteRecord(children.get(), "child"), STATUS_SUCCESS);
    EXPECT_NE(Find(children.get(), "child"), nullptr);
    EXPECT_EQ(Find(parents.get(), "child"), nullptr) << "children live under their record only";

    ASSERT_EQ(parent->Delete(), STATUS_SUCCESS);
    // The sub-collection object is still open, but its record is deleted, so a write into it is
    // refused.
    EXPECT_EQ(WriteRecord(children.get(), "late"), STATUS_KEY_DELETED);
    // Both references have to go before "parent" is written again: a deleted record keeps its name
    // in use until its last holder lets go.
    children.reset();
    parent.reset();

    ASSERT_EQ(WriteRecord(parents.get(), "parent"), STATUS_SUCCESS) << "the old record was freed";
    parent = Find(parents.get(), "parent");
    ASSERT_NE(parent, nullptr);
    // The new record has the same index and the sub-collection the same GUID, so a child found
    // here could only be left over from the old record.
    ASSERT_EQ(parent->OpenCollection(&kChildren, &opened), STATUS_SUCCESS);
    children.reset(opened);
    EXPECT_EQ(Find(children.get(), "child"), nullptr) << "the old children went with their record";
}

TEST_F(StorageLocks, WritesWaitForAnOpenEnumeration)
{
    Held<IStore> store = OpenStore(kStoreA);
    Held<ICollection> collection = OpenCollection(store.get(), kSmallCollection);
    IEnumeration *opened = nullptr;
    ASSERT_EQ(collection->EnumerationOpen(&opened), STATUS_SUCCESS);
    Held<IEnumeration> enumeration(opened);
    IRecord *record = nullptr;
    // The collection is empty, so First fails. The write that follows is on the same thread and
    // would never return if the failure had left the lock held.
    ASSERT_EQ(enumeration->First(&record), STATUS_NOT_FOUND);
    ASSERT_EQ(WriteRecord(collection.get(), "first"), STATUS_SUCCESS) << "a failed First holds nothing";
    enumeration.reset();

    ASSERT_EQ(collection->EnumerationOpen(&opened), STATUS_SUCCESS);
    enumeration.reset(opened);
    ASSERT_EQ(enumeration->First(&record), STATUS_SUCCESS);
    // The test keeps this record open beyond the enumeration. That does not hold up the writer,
    // which needs only the enumeration to end.
    Held<IRecord> held(record);
    // The flag is atomic because this thread reads it while the writer may be setting it.
    std::atomic<bool> written{false};
    // The lambda uses locals of this test by reference, so the thread is joined before any of them
    // goes out of scope.
    std::thread writer([&] {
        EXPECT_EQ(WriteRecord(collection.get(), "second"), STATUS_SUCCESS);
        written = true;
        EXPECT_EQ(held->Delete(), STATUS_SUCCESS);
    });
    // The pause gives the writer time to reach the lock. A thread that starts late leaves the flag
    // false as well, so a slow machine does not fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(written.load()) << "the write waits for the enumeration";
    // "first" was the only record, and "second" is still waiting to be written, so the enumeration
    // ends here.
    EXPECT_EQ(enumeration->Next(&record), STATUS_NOT_FOUND);
    // The enumeration is released before the join. The other way round, this thread could wait for
    // a writer that is itself waiting for the enumeration.
    enumeration.reset();
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_NE(Find(collection.get(), "second"), nullptr);
}

TEST_F(StorageLocks, RecordDeletedWhileEnumeratingIsSkipped)
{
    Held<IStore> store = OpenStore(kStoreA);
    Held<ICollection> collection = OpenCollection(store.get(), kSmallCollection);
    for (const char *index : {"a", "b", "c"}) {
        ASSERT_EQ(WriteRecord(collection.get(), index), STATUS_SUCCESS);
    }
    // Another storage's collection object over the same data has a lock of its own.
    Held<IStorage> second = SecondStorage(m_Definition.Get());
    Held<ICollection> other = OpenIn(second.get(), kStoreA, kSmallCollection);
    IEnumeration *opened = nullptr;
    ASSERT_EQ(collection->EnumerationOpen(&opened), STATUS_SUCCESS);
    Held<IEnumeration> enumeration(opened);
    IRecord *record = nullptr;
    ASSERT_EQ(enumeration->First(&record), STATUS_SUCCESS);
    EXPECT_EQ(IndexOf(record), "a");
    record->Release();
    // The deletion goes through the other storage's collection. Through the first one it would
    // wait for the enumeration that this same thread has open.
    Held<IRecord> doomed = Find(other.get(), "b");
    ASSERT_NE(doomed, nullptr);
    ASSERT_EQ(doomed->Delete(), STATUS_SUCCESS);
    // With the last reference gone, no handle keeps "b" in existence when the enumeration moves on
    // from "a".
    doomed.reset();
    // The step goes from "a" straight to "c": the missing record neither ends the enumeration nor
    // shows up as an error.
    ASSERT_EQ(enumeration->Next(&record), STATUS_SUCCESS);
    EXPECT_EQ(IndexOf(record), "c");
    record->Release();
    EXPECT_EQ(enumeration->Next(&record), STATUS_NOT_FOUND);
}

} // namespace
