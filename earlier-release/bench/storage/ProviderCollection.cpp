// The collection under measure: a key of the store's root, which holds the records itself.
#include "ProviderRecords.h"

bool ProviderOpenCollection(const STM_CALLBACKS *stm, STM_HANDLE store, const GUID *collection,
                            STM_HANDLE *records)
{
    return QV_SUCCESS(stm->CreateCollection(store, 1, collection, records));
}
