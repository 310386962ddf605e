// How the front end asks its provider to delete a store, a collection or a record.
#pragma once

#include "StmCallbacks.h"

namespace StorageManager {

inline STATUS DeleteProviderStore(const STM_CALLBACKS *stm, STM_HANDLE store)
{
    return stm->DeleteStore(store);
}

inline STATUS DeleteProviderCollection(const STM_CALLBACKS *stm, STM_HANDLE collection)
{
    return stm->DeleteCollection(collection);
}

inline STATUS DeleteProviderRecord(const STM_CALLBACKS *stm, STM_HANDLE record)
{
    return stm->DeleteRecord(record);
}

} // namespace StorageManager
