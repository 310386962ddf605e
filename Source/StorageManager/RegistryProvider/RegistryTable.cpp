// The Registry provider's table. Collections have no partitions: the collection handle serves as
// its own partition, whatever the count asked for.
#include "RegistryOperations.h"
#include "RegistryProvider.h"

namespace {

// The partition count is dropped, and a GUID the store already holds gives back the existing
// collection.
STATUS RegistryCreateCollection(STM_HANDLE store, uint8_t isVolatile, const GUID *guid, uint32_t,
                                STM_HANDLE *collection)
{
    return RegistryOpenCollection(store, isVolatile, guid, collection);
}

// Hands the same handle back once its kind is checked, so record calls made on the partition reach
// the collection itself.
STATUS RegistryOpenPartition(STM_HANDLE handle, uint32_t, STM_HANDLE *partition)
{
    if (AsRegistryNode(handle, REGISTRY_COLLECTION) == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    *partition = handle;
    return STATUS_SUCCESS;
}

// Opening took nothing, so nothing is given back; unlike closing a collection, this writes no
// file.
STATUS RegistryClosePartition(STM_HANDLE)
{
    return STATUS_SUCCESS;
}

STATUS RegistryOpenPartitionEnumeration(STM_HANDLE partition, uint32_t, STM_HANDLE *enumeration)
{
    return RegistryOpenEnumeration(partition, enumeration);
}

// Filled by position, so the order must follow STM_CALLBACKS. Close and delete repeat for store,
// collection and record because one function serves all three kinds; a null slot has no function
// behind it.
const STM_CALLBACKS kRegistryProvider = {
    STM_CALLBACKS_REVISION,
    0,
    RegistryOpenStore,
    RegistryClose,
    RegistryFlushStore,
    RegistryDelete,
    RegistryCreateCollection,
    RegistryOpenCollection,
    RegistryClose,
    RegistryDelete,
    RegistryOpenPartition,
    RegistryClosePartition,
    RegistryCreateRecord,
    RegistryOpenRecord,
    RegistryClose,
    RegistryDelete,
    RegistryWriteAttribute,
    RegistryReadAttribute,
    RegistryDeleteAttribute,
    RegistryOpenPartitionEnumeration,
    RegistryCloseEnumeration,
    nullptr,
    RegistryEnumerateNext,
};

} // namespace

const STM_CALLBACKS *GetRegistryProvider()
{
    return &kRegistryProvider;
}
