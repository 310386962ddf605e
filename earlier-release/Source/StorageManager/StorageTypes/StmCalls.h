// The provider calls whose form depends on the provider table's shape, for the callers that use a
// provider directly (the channel store, the providers' tests).
#pragma once

#include "StmCallbacks.h"

// The collection of that GUID in a store, created when absent.
inline STATUS StmOpenCollection(const STM_CALLBACKS *stm, STM_HANDLE store, uint8_t isVolatile,
                                const GUID *guid, STM_HANDLE *collection)
{
    return stm->CreateCollection(store, isVolatile, guid, collection);
}

inline STATUS StmDeleteRecord(const STM_CALLBACKS *stm, STM_HANDLE record)
{
    return stm->Delete(record);
}

// An enumeration of a collection's records, in the provider's order.
inline STATUS StmOpenEnumeration(const STM_CALLBACKS *stm, STM_HANDLE collection, STM_HANDLE *enumeration)
{
    return stm->OpenEnumeration(collection, nullptr, 0, enumeration);
}
