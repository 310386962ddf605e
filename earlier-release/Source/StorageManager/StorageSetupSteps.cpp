/*
 * Holds the table of set-up steps, each pairing a start function with its undo and the trace text
 * for a failed start. The span gives access to the one writable array, so a change made to an
 * entry is seen by later callers too.
 */
#include "StorageSetupSteps.h"

#include "CollectionTable.h"
#include "StorageObjects.h"
#include "Trace.h"
#include "VolatileProvider.h"

namespace {

SetupStep g_Steps[] = {
    {"InitializeCollections failed:%!STATUS!", InitializeCollectionTable, UninitializeCollectionTable, false},
    {"InitializeStores failed:%!STATUS!", InitializeStores, UninitializeStores, false},
    {"InitializeRecords failed:%!STATUS!", StorageManager::InitializeRecords,
     StorageManager::UninitializeRecords, false},
    {"InitializeVolatileStores failed:%!STATUS!", InitializeVolatileStores, UninitializeVolatileStores,
     false},
};

} // namespace

std::span<SetupStep> StorageSetupSteps()
{
    return g_Steps;
}

void ReportAlreadySetUp()
{
    QV_TRACE(TRACE_INFO, FAC_STORAGE, "Storage infrastructure already initialized:%!STATUS!", STATUS_SUCCESS);
}
