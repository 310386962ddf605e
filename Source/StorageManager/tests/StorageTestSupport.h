// A storage definition for the front-end tests and helpers to write, find and read records.
//
// Store A holds the well-known 24-partition collection {...0001}, an on-demand collection and
// a collection of on-demand GUIDs made on request; store B holds the on-demand collection too.
// Records have four attributes: the index (up to 64 bytes), a GUID, 8 fixed bytes and up to 16.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "StorageManager.h"
#include "StorageTestRelease.h"
#include "TraceLogTest.h"

inline GUID TestGuid(uint32_t first, uint8_t last = 0)
{
    return GUID{first, 0xABCD, 0x1234, {1, 2, 3, 4, 5, 6, 7, last}};
}

inline const GUID kStoreA = TestGuid(0xA);
inline const GUID kStoreB = TestGuid(0xB);
inline const GUID kBigCollection = GUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
inline const GUID kSmallCollection = TestGuid(0xC);

// Owns a storage definition and everything it points to.
class TestDefinition {
public:
    explicit TestDefinition(uint32_t extraCollections = 0)
    {
        m_AttributeGuids = {TestGuid(0x100), TestGuid(0x101), TestGuid(0x102), TestGuid(0x103)};
        m_Attributes = {
            {1, 0, &m_AttributeGuids[0], 0, 64},
            {1, 1, &m_AttributeGuids[1], 0, 16},
            {1, 2, &m_AttributeGuids[2], 0, 8},
            {1, 3, &m_AttributeGuids[3], 0, 16},
        };
        m_Record = {4, 0, 1, nullptr, m_Attributes.data()};
        m_CollectionGuids.push_back(kBigCollection);
        m_CollectionGuids.push_back(kSmallCollection);
        for (uint32_t i = 0; i < extraCollections; i++) {
            m_CollectionGuids.push_back(TestGuid(0x5000 + i));
        }
        for (GUID &guid : m_CollectionGuids) {
            m_CollectionsA.push_back({&guid, nullptr, 1, 0, &m_Record});
        }
        m_CollectionsB.push_back({&m_CollectionGuids[1], nullptr, 1, 0, &m_Record});
        for (GUID &guid : m_CollectionGuids) {
            if (&guid != &m_CollectionGuids[1]) {
                m_CollectionsB.push_back({&guid, nullptr, 1, 0, &m_Record});
            }
        }
        m_StoreGuids = {kStoreA, kStoreB};
        m_Stores[0] = {&m_StoreGuids[0], 0, uint32_t(m_CollectionsA.size()), m_CollectionsA.data()};
        m_Stores[1] = {&m_StoreGuids[1], 0, uint32_t(m_CollectionsB.size()), m_CollectionsB.data()};
        m_StorePointers = {&m_Stores[0], &m_Stores[1]};
        m_Definition = {2, m_StorePointers.data()};
    }
    TestDefinition(const TestDefinition &) = delete;
    TestDefinition &operator=(const TestDefinition &) = delete;

    StorageDefinition *Get() { return &m_Definition; }
    RecordDefinition *Record() { return &m_Record; }
    const GUID &ExtraCollection(uint32_t i) const { return m_CollectionGuids[2 + i]; }

private:
    std::vector<GUID> m_AttributeGuids;
    std::vector<AttributeDefinition> m_Attributes;
    RecordDefinition m_Record{};
    std::vector<GUID> m_CollectionGuids;
    std::vector<CollectionDefinition> m_CollectionsA, m_CollectionsB;
    std::vector<GUID> m_StoreGuids;
    StoreDefinition m_Stores[2]{};
    std::vector<StoreDefinition *> m_StorePointers;
    StorageDefinition m_Definition{};
};

// A descriptor whose entries point into owned buffers.
class Descriptor {
public:
    explicit Descriptor(uint32_t count = 4) : m_Buffers(count), m_Descriptor(AllocateRecordDescriptor(count))
    {}
    ~Descriptor() { FreeRecordDescriptor(m_Descriptor); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    // For a write: the entry holds exactly these bytes.
    Descriptor &Set(uint32_t i, const std::string &value)
    {
        m_Buffers[i] = value;
        m_Descriptor->Entries[i] = {m_Buffers[i].data(), uint32_t(value.size()), 0, 0};
        return *this;
    }
    // For a read: the entry gets a buffer of that capacity.
    Descriptor &Capacity(uint32_t i, uint32_t capacity)
    {
        m_Buffers[i].assign(capacity, '\0');
        m_Descriptor->Entries[i] = {capacity != 0 ? m_Buffers[i].data() : nullptr, capacity, 0, 0};
        return *this;
    }
    // What a read returned, and what a write descriptor holds.
    std::string Value(uint32_t i) const
    {
        return m_Buffers[i].substr(0, m_Descriptor->Entries[i].ValueLength);
    }
    const std::string &Written(uint32_t i) const { return m_Buffers[i]; }
    RecordDescriptor *Get() { return m_Descriptor; }
    RecordDescriptorEntry &Entry(uint32_t i) { return m_Descriptor->Entries[i]; }

private:
    std::vector<std::string> m_Buffers;
    RecordDescriptor *m_Descriptor;
};

inline std::string GuidBytes(uint32_t n)
{
    GUID guid = TestGuid(n);
    return std::string(reinterpret_cast<const char *>(&guid), sizeof(guid));
}

// A write descriptor for a record with the given index and values derived from it.
inline void FillRecord(Descriptor &descriptor, const std::string &index)
{
    descriptor.Set(0, index)
        .Set(1, GuidBytes(uint32_t(index.size())))
        .Set(2, "fixed-8!")
        .Set(3, "var:" + index.substr(0, 12));
}

// Releases an interface at the end of a scope.
struct ReleaseObject {
    void operator()(IObject *object) const
    {
        if (object != nullptr) {
            object->Release();
        }
    }
};
template <class Interface> using Held = std::unique_ptr<Interface, ReleaseObject>;

// An index entry borrowing the index bytes: a literal or a string the caller keeps.
inline RecordDescriptorEntry IndexEntry(const std::string &index)
{
    return RecordDescriptorEntry{const_cast<char *>(index.data()), uint32_t(index.size()), 0, 0};
}
inline RecordDescriptorEntry IndexEntry(const char *literal)
{
    return RecordDescriptorEntry{const_cast<char *>(literal),
                                 uint32_t(std::char_traits<char>::length(literal)), 0, 0};
}
RecordDescriptorEntry IndexEntry(std::string &&) = delete;

class StorageTest : public TraceLogTest {
protected:
    void SetUp() override
    {
        TraceLogTest::SetUp();
        IStorage *storage = nullptr;
        ASSERT_EQ(CreateTestStorage(m_Definition.Get(), &storage), STATUS_SUCCESS);
        m_Storage.reset(storage);
    }
    void TearDown() override
    {
        m_Storage.reset();
        EXPECT_FALSE(IsStorageManagerSetUp()) << "an object of the storage manager was not released";
        TraceLogTest::TearDown();
    }

    Held<IStore> OpenStore(const GUID &guid)
    {
        IStore *store = nullptr;
        EXPECT_EQ(m_Storage->OpenStore(&guid, &store), STATUS_SUCCESS);
        return Held<IStore>(store);
    }

    Held<ICollection> OpenCollection(IStore *store, const GUID &guid)
    {
        ICollection *collection = nullptr;
        EXPECT_EQ(store->OpenCollection(&guid, &collection), STATUS_SUCCESS);
        return Held<ICollection>(collection);
    }

    STATUS WriteRecord(ICollection *collection, const std::string &index)
    {
        Descriptor descriptor;
        FillRecord(descriptor, index);
        return collection->WriteRecord(descriptor.Get(), nullptr);
    }

    Held<IRecord> Find(ICollection *collection, const std::string &index)
    {
        RecordDescriptorEntry entry = IndexEntry(index);
        IRecord *record = nullptr;
        STATUS status = FindByIndexValue(collection, &entry, &record);
        return Held<IRecord>(QV_SUCCESS(status) ? record : nullptr);
    }

    // The index value read back from a record.
    static std::string IndexOf(IRecord *record)
    {
        Descriptor descriptor;
        descriptor.Capacity(0, 64);
        EXPECT_EQ(record->Read(descriptor.Get()), STATUS_SUCCESS);
        return descriptor.Value(0);
    }

    TestDefinition m_Definition{160};
    Held<IStorage> m_Storage;
};
