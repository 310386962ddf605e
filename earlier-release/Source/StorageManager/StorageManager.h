// The storage manager: a typed record store for the situational model and the tag storage.
// Stores and collections are named by GUID, records by the value of their index attribute,
// attributes by GUID. Every record written is checked against its collection's definition. Each
// collection has one read-write lock: writes and deletions take it exclusive, enumerations and
// look-ups by index take it shared and keep it until the enumeration is released. Records can
// hold sub-collections of their own. The data itself is kept by the volatile provider.
//
// Every object is reference counted and reached through the interfaces below; returned interfaces
// carry one reference for the caller. Objects are made only by the storage itself, starting with
// CreateStorageManager. Stores and collections are single objects per storage and GUID while
// they live, so every holder sees the same one.
#pragma once

#include <cstdint>
#include <mutex>

#include "ObjectBase.h"
#include "StorageDefinitions.h"

class ICollection;

class IRecord : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IRecord;
    // Reads every entry that has a buffer; each entry's Status and ValueLength are set. The result
    // is the last failure other than "too small" and "absent" if any, else STATUS_BUFFER_TOO_SMALL
    // if a value did not fit, else STATUS_OBJECT_NAME_NOT_FOUND if a value was absent, else 0.
    virtual STATUS Read(RecordDescriptor *descriptor) = 0;
    // Writes every entry but the index that has a buffer; the index of a record never changes.
    virtual STATUS Write(RecordDescriptor *descriptor) = 0;
    // The record leaves the collection with its sub-collections; this object stays usable for
    // reading until released.
    virtual STATUS Delete() = 0;
    // One of the sub-collections the record definition names (STATUS_INVALID_PARAMETER for any
    // other GUID), kept under this record.
    virtual STATUS OpenCollection(const GUID *collection, ICollection **result) = 0;

protected:
    ~IRecord() = default;
};

class IEnumeration : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IEnumeration;
    // STATUS_NOT_FOUND is the end. First and FindByIndex start the enumeration, once per
    // enumeration; from then until the enumeration is released the collection's lock is held
    // shared, so the caller must not write to or delete from the same collection meanwhile.
    virtual STATUS First(IRecord **record) = 0;
    virtual STATUS Next(IRecord **record) = 0;
    // The first record whose index value is the entry's (STATUS_NOT_FOUND when none).
    virtual STATUS FindByIndex(const RecordDescriptorEntry *index, IRecord **record) = 0;
    // The next record with the same index value; STATUS_NOT_FOUND for a unique index.
    virtual STATUS NextByIndex(IRecord **record) = 0;

protected:
    ~IEnumeration() = default;
};

class ICollection : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_ICollection;
    // A new record; STATUS_QV_STORAGE_CHECK_FAILED when one with that index value exists.
    // record may be null.
    virtual STATUS WriteRecord(RecordDescriptor *descriptor, IRecord **record) = 0;
    virtual STATUS EnumerationOpen(IEnumeration **enumeration) = 0;
    // The collection and its records leave the store: the GUID names a new, empty collection from
    // then on. Records and enumerations still held keep what they hold until released.
    virtual STATUS Delete() = 0;
    virtual CollectionDefinition *GetCollectionDefinition() = 0;

protected:
    ~ICollection() = default;
};

class IStore : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IStore;
    virtual STATUS Flush() = 0;
    virtual STATUS OpenCollection(const GUID *collection, ICollection **result) = 0;
    // The store's data goes; collections still held keep what they hold until released.
    virtual STATUS Delete() = 0;

protected:
    ~IStore() = default;
};

class IStorage : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IStorage;
    virtual STATUS OpenStore(const GUID *store, IStore **result) = 0;

protected:
    ~IStorage() = default;
};

// The definitions the next storage is made over (at most five stores). A creator holds
// g_StmStoreDefinitionsLock while it sets them, calls CreateStorageManager and clears them
// again, so creators on other threads never see each other's definitions.
extern std::mutex g_StmStoreDefinitionsLock;
extern StorageDefinition *g_StmStoreDefinitions;

// A storage over g_StmStoreDefinitions, with one reference; called with g_StmStoreDefinitionsLock
// held. STATUS_UNSUCCESSFUL when no definitions are set. Sets the storage manager up when it is
// not.
STATUS CreateStorageManager(IStorage **storage);

// Sets the definitions, creates the storage and clears them again, under the lock.
STATUS CreateStorageManagerOver(StorageDefinition *definition, IStorage **storage);

// Tears the storage manager down (at exit). While any of its objects is alive nothing is torn
// down; the manager goes down with its last object instead, as it always does.
void ShutdownStorageManager();

// Whether the storage manager is set up (for tests of its life cycle).
bool IsStorageManagerSetUp();
