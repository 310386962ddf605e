// The registry's operations behind its provider table: every one holds the registry's mutex for its
// run.
#include <cstddef>
#include <type_traits>

#include "RegistryOperations.h"
#include "RegistryProvider.h"
#include "RegistryState.h"
#include "Trace.h"

namespace {

constexpr uint32_t REGISTRY_ENUMERATION_TAG = PoolTag("RgEn");

// Mutex holder for one operation on a node.
class NodeLock {
public:
    // Locks through the node's pointer to the registry's mutex, so locking any node locks the
    // whole tree.
    explicit NodeLock(const RegistryNode *node) : m_Mutex(node->Mutex) { AcquireReentrantMutex(m_Mutex); }
    ~NodeLock() { ReleaseReentrantMutex(m_Mutex); }
    NodeLock(const NodeLock &) = delete;
    NodeLock &operator=(const NodeLock &) = delete;

private:
    // Copied from the node so that the destructor does not read the node again:
    // QvRegistryDeleteRecord deletes its node while the lock is still held.
    ReentrantMutex *m_Mutex;
};

// RegistryOf turns a pointer to the mutex into one to the registry, which holds only while Mutex
// is the first member of a standard-layout type.
static_assert(std::is_standard_layout_v<Registry> && offsetof(Registry, Mutex) == 0);

Registry *RegistryOf(const RegistryNode *node)
{
    return reinterpret_cast<Registry *>(node->Mutex);
}

// Enumerations standing on a node that goes keep their place: one on a deleted record continues
// with the record after it, one over a deleted collection is over.
void MoveEnumerationsOff(Registry *registry, const RegistryNode *node)
{
    // The list runs through Link, and the cast below needs Link to stay the first member of
    // RegistryEnumeration.
    LIST_ENTRY *head = &registry->Enumerations;
    for (LIST_ENTRY *link = head->Flink; link != head; link = link->Flink) {
        auto *enumeration = reinterpret_cast<RegistryEnumeration *>(link);
        if (enumeration->Collection == node) {
            enumeration->Collection = nullptr;
            enumeration->Current = nullptr;
            enumeration->Done = true;
        } else if (enumeration->Current == node) {
            // With r1, r2, r3 and r2 going, Current becomes r1, whose Next is r3 once r2 is
            // unlinked. With no previous record Current becomes null, and the next step starts at
            // the collection's first child.
            enumeration->Current = node->Previous;
        }
    }
}

// Deletes a node of any kind, children first. Each recursive call unlinks its own node, so the
// loop takes FirstChild afresh until none is left. The calls lock the same mutex again, which
// needs it to be reentrant.
STATUS QvRegistryDeleteRecord(RegistryNode *node)
{
    NodeLock lock(node);
    while (node->FirstChild != nullptr) {
        STATUS status = QvRegistryDeleteRecord(node->FirstChild);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Failed delete record: %!STATUS!", status);
            return status;
        }
    }
    // Has to come before Unlink and delete, as it reads the node's Previous and no enumeration may
    // be left pointing at freed memory.
    MoveEnumerationsOff(RegistryOf(node), node);
    node->Unlink();
    delete node;
    return STATUS_SUCCESS;
}

// Writes the whole registry, whichever handle the caller had. The reference is taken before the
// mutex and given back after it, because the mutex is part of the registry that the reference
// keeps from being closed.
STATUS QvRegistryFlushStore()
{
    Registry *registry = nullptr;
    STATUS status = AcquireRegistry(&registry);
    if (QV_FAILED(status)) {
        return status;
    }
    AcquireReentrantMutex(&registry->Mutex);
    status = FlushRegistry(registry);
    ReleaseReentrantMutex(&registry->Mutex);
    ReleaseRegistry();
    return status;
}

} // namespace

// The kind is read from the node itself, so a handle that is not null must point at a live node.
RegistryNode *AsRegistryNode(STM_HANDLE handle, RegistryNodeKind kind)
{
    auto *node = static_cast<RegistryNode *>(handle);
    return node != nullptr && node->Is(kind) ? node : nullptr;
}

// Finds or creates the store under the root. The store argument is set on success only, and the
// handle keeps no reference on the registry: it is good until the store is deleted or the registry
// closed.
STATUS RegistryOpenStore(const GUID *guid, uint8_t *created, STM_HANDLE *store)
{
    Registry *registry = nullptr;
    STATUS status = AcquireRegistry(&registry);
    if (QV_FAILED(status)) {
        return status;
    }
    AcquireReentrantMutex(&registry->Mutex);
    RegistryNode *node = nullptr;
    status = OpenGuidChild(registry->Root, REGISTRY_STORE, guid, 0, &node, created);
    ReleaseReentrantMutex(&registry->Mutex);
    ReleaseRegistry();
    if (QV_SUCCESS(status)) {
        *store = node;
    }
    return status;
}

// The handle is not looked at, so the table can use this for stores, collections and records
// alike. The status is that of the flush; after a failure the node is still in the tree and the
// handle still usable.
STATUS RegistryClose(STM_HANDLE)
{
    return QvRegistryFlushStore();
}

STATUS RegistryFlushStore(STM_HANDLE)
{
    return QvRegistryFlushStore();
}

// Refuses the root, which the registry needs for as long as it is loaded. The file is not written
// here: the deletion reaches it with the next flush or close.
STATUS RegistryDelete(STM_HANDLE handle)
{
    auto *node = static_cast<RegistryNode *>(handle);
    if (node == nullptr || node->Is(REGISTRY_ROOT)) {
        return STATUS_INVALID_HANDLE;
    }
    return QvRegistryDeleteRecord(node);
}

// The volatile flag counts only when the collection is created; one that exists keeps the flag it
// has. Whether it was created is not reported.
STATUS RegistryOpenCollection(STM_HANDLE handle, uint8_t isVolatile, const GUID *guid, STM_HANDLE *collection)
{
    RegistryNode *store = AsRegistryNode(handle, REGISTRY_STORE);
    if (store == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    NodeLock lock(store);
    RegistryNode *node = nullptr;
    STATUS status = OpenGuidChild(store, REGISTRY_COLLECTION, guid, isVolatile, &node, nullptr);
    if (QV_SUCCESS(status)) {
        *collection = node;
    }
    return status;
}

// A record of that name is returned as it stands, with created set to 0 and its own volatile flag
// unchanged.
STATUS RegistryCreateRecord(STM_HANDLE handle, PCUNICODE_STRING name, uint8_t isVolatile, STM_HANDLE *record,
                            uint8_t *created)
{
    RegistryNode *collection = AsRegistryNode(handle, REGISTRY_COLLECTION);
    if (collection == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    NodeLock lock(collection);
    RegistryNamedNode *node = nullptr;
    STATUS status = OpenNamedChild(collection, REGISTRY_RECORD, name, isVolatile, &node, created);
    if (QV_SUCCESS(status)) {
        *record = node;
    }
    return status;
}

// Only looks the name up: a missing record gives STATUS_NOT_FOUND and leaves the result unset.
STATUS RegistryOpenRecord(STM_HANDLE handle, PCUNICODE_STRING name, STM_HANDLE *record)
{
    RegistryNode *collection = AsRegistryNode(handle, REGISTRY_COLLECTION);
    if (collection == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    NodeLock lock(collection);
    RegistryNode *node = collection->FindChild(name);
    if (node == nullptr) {
        return STATUS_NOT_FOUND;
    }
    *record = node;
    return STATUS_SUCCESS;
}

// Here the entry's Length is the size of the data to store, while for RegistryReadAttribute it is
// the room in the buffer.
STATUS RegistryWriteAttribute(STM_HANDLE handle, PCUNICODE_STRING name, const RecordDescriptorEntry *entry)
{
    RegistryNode *record = AsRegistryNode(handle, REGISTRY_RECORD);
    if (record == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    NodeLock lock(record);
    return WriteRegistryAttribute(record, name, entry->Buffer, entry->Length);
}

// Reports on two levels: the return value tells whether the attribute was found, the entry's
// Status whether its data fitted. Callers have to check both, and after STATUS_NOT_FOUND the entry
// is untouched.
STATUS RegistryReadAttribute(STM_HANDLE handle, PCUNICODE_STRING name, RecordDescriptorEntry *entry)
{
    RegistryNode *record = AsRegistryNode(handle, REGISTRY_RECORD);
    if (record == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    NodeLock lock(record);
    auto *attribute = static_cast<RegistryNamedNode *>(record->FindChild(name));
    if (attribute == nullptr) {
        return STATUS_NOT_FOUND;
    }
    // Set in both cases, so a caller can learn the size and try again. For 5 stored bytes and a
    // Length of 4, ValueLength is 5, Status is STATUS_BUFFER_TOO_SMALL and nothing is copied.
    entry->ValueLength = attribute->DataLength;
    if (entry->Length < attribute->DataLength) {
        entry->Status = STATUS_BUFFER_TOO_SMALL;
    } else {
        RtlCopyMemory(entry->Buffer, attribute->Data, attribute->DataLength);
        entry->Status = STATUS_SUCCESS;
    }
    return STATUS_SUCCESS;
}

// Deleting an attribute that is not there succeeds too. Enumerations need no moving, since they
// stand on records and not on attributes.
STATUS RegistryDeleteAttribute(STM_HANDLE handle, PCUNICODE_STRING name)
{
    RegistryNode *record = AsRegistryNode(handle, REGISTRY_RECORD);
    if (record == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    NodeLock lock(record);
    if (RegistryNode *attribute = record->FindChild(name)) {
        attribute->Unlink();
        delete attribute;
    }
    return STATUS_SUCCESS;
}

// Enumerations outlive nothing of the registry: its close ends them, and they hold no pointer
// into it that is used afterwards.
STATUS RegistryOpenEnumeration(STM_HANDLE handle, STM_HANDLE *result)
{
    RegistryNode *collection = AsRegistryNode(handle, REGISTRY_COLLECTION);
    if (collection == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    Registry *registry = nullptr;
    STATUS status = AcquireRegistry(&registry);
    if (QV_FAILED(status)) {
        return status;
    }
    auto *enumeration = static_cast<RegistryEnumeration *>(
        AllocatePool(PagedPool, sizeof(RegistryEnumeration), REGISTRY_ENUMERATION_TAG));
    if (enumeration == nullptr) {
        ReleaseRegistry();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    enumeration->Collection = collection;
    // Null means before the first record, so the first step takes the collection's first child.
    enumeration->Current = nullptr;
    enumeration->Done = false;
    // The list is shared by all enumerations of the registry and walked by deletions, so it
    // changes only under the mutex.
    AcquireReentrantMutex(&registry->Mutex);
    InsertTailList(&registry->Enumerations, &enumeration->Link);
    ReleaseReentrantMutex(&registry->Mutex);
    ReleaseRegistry();
    *result = enumeration;
    return STATUS_SUCCESS;
}

// Takes no reference, so it also works after the registry was closed. Unlinking has to come before
// the free, or the registry's list would lead into freed memory.
STATUS RegistryCloseEnumeration(STM_HANDLE handle)
{
    auto *enumeration = static_cast<RegistryEnumeration *>(handle);
    if (enumeration == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    UnlinkRegistryEnumeration(enumeration);
    FreePool(enumeration, REGISTRY_ENUMERATION_TAG);
    return STATUS_SUCCESS;
}

namespace {

// The caller holds the registry's mutex. For records r0 and r1 the calls give r0, r1, then
// STATUS_NOT_FOUND. Reaching the end sets Done for good, so records added later are not seen by
// this enumeration, while those appended before that are.
STATUS EnumerateNextLocked(RegistryEnumeration *enumeration, STM_HANDLE *record)
{
    if (enumeration->Done || enumeration->Collection == nullptr) {
        return STATUS_NOT_FOUND;
    }
    RegistryNode *next =
        enumeration->Current != nullptr ? enumeration->Current->Next : enumeration->Collection->FirstChild;
    if (next == nullptr) {
        enumeration->Done = true;
        return STATUS_NOT_FOUND;
    }
    enumeration->Current = next;
    *record = next;
    return STATUS_SUCCESS;
}

} // namespace

STATUS RegistryEnumerateNext(STM_HANDLE handle, STM_HANDLE *record)
{
    auto *enumeration = static_cast<RegistryEnumeration *>(handle);
    if (enumeration == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // One whose registry was closed is over; the registry in use guards the walk.
    Registry *registry = nullptr;
    // With no registry loaded the caller gets this status, not STATUS_NOT_FOUND. If another one
    // has been loaded since, the enumeration's null Collection still ends it.
    STATUS status = AcquireRegistry(&registry);
    if (QV_FAILED(status)) {
        return status;
    }
    AcquireReentrantMutex(&registry->Mutex);
    status = EnumerateNextLocked(enumeration, record);
    ReleaseReentrantMutex(&registry->Mutex);
    ReleaseRegistry();
    return status;
}

// The created flag is set before the node is made, so it tells that the GUID was absent and counts
// only when the call succeeds. For an existing node isVolatile is ignored.
STATUS OpenGuidChild(RegistryNode *parent, RegistryNodeKind kind, const GUID *guid, uint8_t isVolatile,
                     RegistryNode **result, uint8_t *created)
{
    RegistryNode *node = parent->FindChild(guid);
    if (created != nullptr) {
        *created = node == nullptr ? 1 : 0;
    }
    if (node == nullptr) {
        // The child takes over its parent's mutex pointer, which is how NodeLock and RegistryOf
        // work at any depth.
        node = new RegistryGuidNode(kind, parent->Mutex, *guid, isVolatile);
        if (node == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        parent->AppendChild(node);
    }
    *result = node;
    return STATUS_SUCCESS;
}

STATUS OpenNamedChild(RegistryNode *parent, RegistryNodeKind kind, PCUNICODE_STRING name, uint8_t isVolatile,
                      RegistryNamedNode **result, uint8_t *created)
{
    auto *node = static_cast<RegistryNamedNode *>(parent->FindChild(name));
    if (created != nullptr) {
        *created = node == nullptr ? 1 : 0;
    }
    if (node == nullptr) {
        node = new RegistryNamedNode(kind, parent->Mutex, isVolatile);
        if (node == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The name is set before the node joins the tree, so on a refused name, such as one of odd
        // byte length, the node can be deleted without unlinking and no lookup ever meets it.
        STATUS status = node->SetName(name);
        if (QV_FAILED(status)) {
            delete node;
            return status;
        }
        parent->AppendChild(node);
    }
    *result = node;
    return STATUS_SUCCESS;
}

// Creates the attribute or replaces its data. It carries no volatile flag of its own; beneath a
// volatile record it stays out of the file all the same.
STATUS WriteRegistryAttribute(RegistryNode *record, PCUNICODE_STRING name, const void *data, uint32_t length)
{
    uint8_t created = 0;
    RegistryNamedNode *attribute = nullptr;
    STATUS status = OpenNamedChild(record, REGISTRY_ATTRIBUTE, name, 0, &attribute, &created);
    if (QV_SUCCESS(status)) {
        status = attribute->SetData(data, length);
        // Only an attribute made by this call is taken out again, so a failed write leaves no
        // empty one behind and does not remove one that was there before.
        if (QV_FAILED(status) && created) {
            attribute->Unlink();
            delete attribute;
        }
    }
    return status;
}
