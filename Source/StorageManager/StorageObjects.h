// The storage manager's objects behind its five interfaces. Ownership runs one way: a record and
// an enumeration hold their collection, a collection holds its store, a storage holds the stores
// in its slots. Each object holds a StorageObjectCount, so the storage manager stays set up while
// any of them lives.
#pragma once

#include "CollectionTable.h"
#include "Locker.h"
#include "RecordNames.h"
#include "StmCallbacks.h"
#include "StorageManager.h"
#include "StorageSetup.h"

namespace StorageManager {

// Logs a failed QueryInterface with the object's own message (the message takes the status).
STATUS ReportQueryInterface(STATUS status, const char *message);

class Store;
class Collection;

class Storage final : public Implements<IStorage> {
public:
    explicit Storage(StorageDefinition *definition);
    STATUS QueryInterface(uint32_t interfaceId, void **object) override;
    STATUS OpenStore(const GUID *store, IStore **result) override;

private:
    ~Storage() override;

    StorageObjectCount m_Count;
    StorageDefinition *m_Definition;
    Store *m_Slots[STORAGE_MAXIMUM_STORES] = {};
};

class Store final : public Implements<IStore> {
public:
    explicit Store(StoreDefinition *definition);
    STATUS Initialize();
    STATUS QueryInterface(uint32_t interfaceId, void **object) override;
    STATUS Flush() override;
    STATUS OpenCollection(const GUID *collection, ICollection **result) override;
    STATUS Delete() override;

    const STM_CALLBACKS *Provider() const { return m_Stm; }
    STM_HANDLE Handle() const { return m_Handle; }

private:
    ~Store() override;
    STATUS CreateAndInitializeCollection(CollectionDefinition *definition, ICollection **result);

    StorageObjectCount m_Count;
    GUID m_Guid;
    StoreDefinition *m_Definition;
    const STM_CALLBACKS *m_Stm = nullptr;
    STM_HANDLE m_Handle = nullptr;
};

class Collection final : public Implements<ICollection> {
public:
    Collection(Store *store, CollectionDefinition *definition, LockSlot *slots, uint32_t partitionCount);
    STATUS Initialize();
    STATUS QueryInterface(uint32_t interfaceId, void **object) override;
    STATUS WriteRecord(RecordDescriptor *descriptor, IRecord **record) override;
    STATUS EnumerationOpen(IEnumeration **enumeration) override;
    STATUS Delete() override;
    CollectionDefinition *GetCollectionDefinition() override { return m_Definition; }
    STATUS LockPartitionShared(const RecordDescriptorEntry *index, RecordLocation *location) override;
    STATUS LockPartitionExclusive(const RecordDescriptorEntry *index, RecordLocation *location) override;
    STATUS UnlockPartition(const RecordLocation *location) override;
    STATUS GetPartition(const RecordDescriptorEntry *index, RecordLocation *location) override;
    STATUS FindRecordByIndex(const RecordDescriptorEntry *index, IRecord **record) override;

    const STM_CALLBACKS *Provider() const { return m_Stm; }
    STM_HANDLE Handle() const { return m_Handle; }
    const GUID *Guid() const { return &m_Guid; }
    RecordDefinition *Definition() const { return m_Definition->Record; }
    uint32_t PartitionCount() const { return m_PartitionCount; }
    PCUNICODE_STRING AttributeName(uint32_t attribute) const { return m_Names.Get(attribute); }
    // The record object for a provider record handle, which it takes over (closed on failure).
    // A new record that cannot get its object is deleted again.
    STATUS CreateAndInitializeRecord(STM_HANDLE handle, bool isNew, IRecord **result);

private:
    ~Collection() override;
    CollectionKey Key();
    STATUS WriteRecordToStore(const RecordDescriptorEntry *index, STM_HANDLE partition, STM_HANDLE *record);

    StorageObjectCount m_Count;
    GUID m_Guid;
    CollectionDefinition *m_Definition;
    Store *m_Store; // referenced
    const STM_CALLBACKS *m_Stm;
    STM_HANDLE m_StoreHandle;
    STM_HANDLE m_Handle = nullptr;
    LockSlot *m_Slots;
    uint32_t m_PartitionCount;
    AttributeNames m_Names;
};

class Record final : public Implements<IRecord> {
public:
    Record(Collection *collection, STM_HANDLE handle);
    STATUS QueryInterface(uint32_t interfaceId, void **object) override;
    STATUS Read(RecordDescriptor *descriptor) override;
    STATUS Write(RecordDescriptor *descriptor) override;
    STATUS Delete() override;
    // Writes every attribute of a new record, the index included.
    STATUS Insert(RecordDescriptor *descriptor);
    STM_HANDLE Handle() const { return m_Handle; }

    // Record objects come from a cache of blocks, so finding and reading a record allocates
    // nothing once the cache is warm.
    static void *operator new(size_t size) noexcept;
    static void operator delete(void *block) noexcept;

private:
    ~Record() override;
    STATUS WriteInternal(bool insert, RecordDescriptor *descriptor);
    STATUS ReadAttributeFromObject(PCUNICODE_STRING name, RecordDescriptorEntry *entry);

    StorageObjectCount m_Count;
    Collection *m_Collection; // referenced
    RecordDefinition *m_Definition;
    STM_HANDLE m_Handle;
};

class Enumeration final : public Implements<IEnumeration> {
public:
    explicit Enumeration(Collection *collection);
    STATUS QueryInterface(uint32_t interfaceId, void **object) override;
    STATUS First(IRecord **record) override;
    STATUS Next(IRecord **record) override;

private:
    ~Enumeration() override;
    STATUS FindFirstRecord(IRecord **record);
    STATUS MoveToNextPartition();
    STATUS OpenProviderEnumeration();

    StorageObjectCount m_Count;
    Collection *m_Collection; // referenced
    const STM_CALLBACKS *m_Stm;
    STM_HANDLE m_Enumeration = nullptr;
    STM_HANDLE m_Partition = nullptr;
    RecordLocation m_Location;
    bool m_Started = false;
    bool m_Ended = false;
};

// The record objects' block cache (the records step of the set-up).
STATUS InitializeRecords();
void UninitializeRecords();

} // namespace StorageManager
