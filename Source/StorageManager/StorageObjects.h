// The storage manager's objects behind its five interfaces. Ownership runs one way: a record and
// an enumeration hold their collection, a collection holds its store and the object it lives
// under, a storage holds the stores in its slots. Each object holds a StorageObjectCount, so the storage
// manager stays set up while any of them lives.
#pragma once

#include "RecordNames.h"
#include "StmCallbacks.h"
#include "StorageManager.h"
#include "StorageSetup.h"

namespace StorageManager {

// Logs a failed QueryInterface with the object's own message (the message takes the status).
STATUS ReportQueryInterface(STATUS status, const char *message);

class Store;
class Collection;

// A storage over the definition (at most five stores), with one reference; sets the storage
// manager up when it is not.
STATUS MakeStorage(StorageDefinition *definition, IStorage **storage);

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

    StorageObjectCount m_Count;
    GUID m_Guid;
    StoreDefinition *m_Definition;
    const STM_CALLBACKS *m_Stm = nullptr;
    STM_HANDLE m_Handle = nullptr;
};

// The single collection object of a definition under a parent (the store, or a record holding
// sub-collections) whose provider handle is parentHandle; store is the parent's store.
STATUS CreateAndInitializeCollection(Store *store, IObject *parent, STM_HANDLE parentHandle,
                                     CollectionDefinition *definition, ICollection **result);

// The record objects' block cache (the records step of the set-up).
STATUS InitializeRecords();
void UninitializeRecords();

} // namespace StorageManager

#include "CollectionObject.h"
#include "EnumerationObject.h"
#include "RecordObject.h"
