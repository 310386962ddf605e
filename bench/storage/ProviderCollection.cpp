// The collection under measure: one partition, whose handle holds the records.
#include "ProviderRecords.h"

bool ProviderOpenCollection(const STM_CALLBACKS *stm, STM_HANDLE store, const GUID *collection,
                            STM_HANDLE *records)
{
    STM_HANDLE handle = nullptr;
    return QV_SUCCESS(stm->CreateCollection(store, 1, collection, 1, &handle)) &&
           QV_SUCCESS(stm->OpenPartition(handle, 0, records));
}
