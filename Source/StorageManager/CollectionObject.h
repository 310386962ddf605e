// StorageManager::Collection: one collection of a store, spread over partitions whose locks its
// callers take around their use of its records (a part of StorageObjects.h).
#pragma once

#include "CollectionTable.h"
#include "Locker.h"

namespace StorageManager {

class Collection final : public Implements<ICollection> {
public:
    Collection(Store *store, IObject *parent, STM_HANDLE parentHandle, CollectionDefinition *definition);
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
    STATUS WriteRecordToStore(const RecordDescriptorEntry *index, STM_HANDLE container, STM_HANDLE *record);
    // Creates the descriptor's record in container (the collection or one of its partitions),
    // writes its attributes and hands it out (result may be null).
    STATUS InsertNewRecord(RecordDescriptor *descriptor, STM_HANDLE container, IRecord **result);

    StorageObjectCount m_Count;
    GUID m_Guid;
    CollectionDefinition *m_Definition;
    Store *m_Store;    // referenced
    IObject *m_Parent; // referenced: the store, or the record of a sub-collection
    const STM_CALLBACKS *m_Stm;
    STM_HANDLE m_ParentHandle;
    STM_HANDLE m_Handle = nullptr;
    LockSlot *m_Slots = nullptr;
    uint32_t m_PartitionCount = 0;
    AttributeNames m_Names;
};

} // namespace StorageManager
