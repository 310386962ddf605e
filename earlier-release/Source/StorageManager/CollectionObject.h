// StorageManager::Collection: one collection of a store or of a record, with one read-write lock
// of its own: writes and deletions of its records take it exclusive, enumerations and look-ups by
// index take it shared (a part of StorageObjects.h).
#pragma once

#include "CollectionTable.h"
#include "QvRwLock.h"

namespace StorageManager {

// A read-write lock recording its writer thread, set up and torn down with its owner.
class OwnedRwLock {
public:
    OwnedRwLock() { QvInitializeRwLock(&m_Lock); }
    ~OwnedRwLock() { QvDestroyRwLock(&m_Lock); }
    OwnedRwLock(const OwnedRwLock &) = delete;
    OwnedRwLock &operator=(const OwnedRwLock &) = delete;
    QvRwLock *Get() { return &m_Lock; }

private:
    QvRwLock m_Lock;
};

class Collection final : public Implements<ICollection> {
public:
    Collection(Store *store, IObject *parent, STM_HANDLE parentHandle, CollectionDefinition *definition);
    STATUS Initialize();
    STATUS QueryInterface(uint32_t interfaceId, void **object) override;
    STATUS WriteRecord(RecordDescriptor *descriptor, IRecord **record) override;
    STATUS EnumerationOpen(IEnumeration **enumeration) override;
    STATUS Delete() override;
    CollectionDefinition *GetCollectionDefinition() override { return m_Definition; }

    const STM_CALLBACKS *Provider() const { return m_Stm; }
    STM_HANDLE Handle() const { return m_Handle; }
    const GUID *Guid() const { return &m_Guid; }
    Store *OwningStore() const { return m_Store; }
    RecordDefinition *Definition() const { return m_Definition->Record; }
    QvRwLock *Lock() { return m_Lock.Get(); }
    PCUNICODE_STRING AttributeName(uint32_t attribute) const { return m_Names.Get(attribute); }
    // The record object for a provider record handle, which it takes over (closed on failure).
    // A new record that cannot get its object is deleted again.
    STATUS CreateAndInitializeRecord(STM_HANDLE handle, bool isNew, IRecord **result);

private:
    ~Collection() override;
    CollectionKey Key();
    STATUS WriteRecordToStore(const RecordDescriptorEntry *index, STM_HANDLE container, STM_HANDLE *record);
    // Creates the descriptor's record in container (the collection itself), writes its attributes
    // and hands it out (result may be null).
    STATUS InsertNewRecord(RecordDescriptor *descriptor, STM_HANDLE container, IRecord **result);

    StorageObjectCount m_Count;
    GUID m_Guid;
    CollectionDefinition *m_Definition;
    Store *m_Store;    // referenced
    IObject *m_Parent; // referenced: the store, or the record of a sub-collection
    const STM_CALLBACKS *m_Stm;
    STM_HANDLE m_ParentHandle;
    STM_HANDLE m_Handle = nullptr;
    OwnedRwLock m_Lock;
    AttributeNames m_Names;
};

} // namespace StorageManager
