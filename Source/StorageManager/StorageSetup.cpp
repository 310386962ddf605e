/*
 * Keeps the storage manager's parts set up for as long as front-end objects live.
 * InitializeStorageManager runs the steps in table order under one mutex, and the first failure
 * undoes the steps already done. StorageObjectCount counts objects without the mutex, and the
 * count reaching zero leads to ShutdownStorageManager.
 */
#include "StorageSetup.h"

#include <atomic>

#include "StorageManager.h"
#include "StorageSetupSteps.h"
#include "Trace.h"

namespace {

// Orders set-up against teardown; the live count is changed outside it, and teardown looks again
// under it, so a storage made while the last object goes keeps what it needs.
pthread_mutex_t g_SetupMutex = PTHREAD_MUTEX_INITIALIZER;
bool g_SetUp = false;
std::atomic<uint32_t> g_LiveObjects{0};

QvRwLock g_StoreSlotLock;

// The caller holds g_SetupMutex. Only steps marked Done are undone: if the third step fails, the
// first two are torn down and the failing one is not, and a repeated teardown does nothing.
void TearDownLocked()
{
    for (SetupStep &step : StorageSetupSteps()) {
        if (step.Done) {
            step.Uninitialize();
            step.Done = false;
        }
    }
    g_SetUp = false;
}

} // namespace

STATUS InitializeStorageManager()
{
    pthread_mutex_lock(&g_SetupMutex);
    STATUS status = STATUS_SUCCESS;
    if (g_SetUp) {
        ReportAlreadySetUp();
    } else {
        for (SetupStep &step : StorageSetupSteps()) {
            status = step.Initialize();
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_STORAGE, step.FailureMessage, status);
                break;
            }
            step.Done = true;
        }
        if (QV_SUCCESS(status)) {
            g_SetUp = true;
        } else {
            TearDownLocked();
        }
    }
    pthread_mutex_unlock(&g_SetupMutex);
    return status;
}

void ShutdownStorageManager()
{
    pthread_mutex_lock(&g_SetupMutex);
    // The count can rise again before the mutex is taken: one thread drops it from 1 to 0, another
    // makes an object, and this check then sees 1 and leaves everything standing.
    if (g_LiveObjects.load(std::memory_order_acquire) == 0) {
        TearDownLocked();
    }
    pthread_mutex_unlock(&g_SetupMutex);
}

bool IsStorageManagerSetUp()
{
    pthread_mutex_lock(&g_SetupMutex);
    bool setUp = g_SetUp;
    pthread_mutex_unlock(&g_SetupMutex);
    return setUp;
}

QvRwLock *StoreSlotLock()
{
    // The lock is usable only between InitializeStores and UninitializeStores, so callers need a
    // live StorageObjectCount.
    return &g_StoreSlotLock;
}

STATUS InitializeStores()
{
    QvInitializeRwLock(&g_StoreSlotLock);
    return STATUS_SUCCESS;
}

void UninitializeStores()
{
    QvDestroyRwLock(&g_StoreSlotLock);
}

StorageObjectCount::StorageObjectCount()
{
    g_LiveObjects.fetch_add(1, std::memory_order_acq_rel);
}

StorageObjectCount::~StorageObjectCount()
{
    // fetch_sub returns the value before the subtraction, so 1 means that this was the last
    // object.
    if (g_LiveObjects.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        ShutdownStorageManager();
    }
}
