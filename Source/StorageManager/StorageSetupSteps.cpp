/*
 * Holds the set-up steps as one static table, pairing each initializer with its undo and failure
 * message. The span refers to the table itself, so Done flags written during set-up are still
 * there at teardown.
 */
#include "StorageSetupSteps.h"

#include "CollectionTable.h"
#include "Locker.h"
#include "StorageObjects.h"
#include "VolatileProvider.h"

namespace {

SetupStep g_Steps[] = {
    {"InitializeCollections failed:%!STATUS!", InitializeCollectionTable, UninitializeCollectionTable, false},
    {"InitializeStores failed:%!STATUS!", InitializeStores, UninitializeStores, false},
    {"InitializeRecords failed:%!STATUS!", StorageManager::InitializeRecords,
     StorageManager::UninitializeRecords, false},
    {"InitializeVolatileStores failed:%!STATUS!", InitializeVolatileStores, UninitializeVolatileStores,
     false},
    {"InitializeLocker failed:%!STATUS!", InitializeLocker, UninitializeLocker, false},
};

} // namespace

std::span<SetupStep> StorageSetupSteps()
{
    return g_Steps;
}

// A repeated set-up counts as success and is silent.
void ReportAlreadySetUp() {}
