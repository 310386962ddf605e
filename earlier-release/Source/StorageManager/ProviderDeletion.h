// How the front end asks its provider to delete a store, a collection or a record: one operation
// deletes any key.
#pragma once

#include "StmCallbacks.h"

namespace StorageManager {

inline STATUS DeleteProviderStore(const STM_CALLBACKS *stm, STM_HANDLE store)
{
    return stm->Delete(store);
}

inline STATUS DeleteProviderCollection(const STM_CALLBACKS *stm, STM_HANDLE collection)
{
    return stm->Delete(collection);
}

inline STATUS DeleteProviderRecord(const STM_CALLBACKS *stm, STM_HANDLE record)
{
    return stm->Delete(record);
}

} // namespace StorageManager
