/*
 * Starts pthreads through a pool block that carries the routine and its argument to ThreadStart,
 * and joins them later; the context parameters are ignored.
 */
#include "QvThread.h"

#include "Pool.h"
#include "Trace.h"

namespace {
constexpr uint32_t POOL_TAG_THREAD = PoolTag("QVTh");

struct ThreadStartBlock {
    QvThreadStartRoutine Routine;
    void *Argument;
};

void *ThreadStart(void *parameter)
{
    auto *block = static_cast<ThreadStartBlock *>(parameter);
    block->Routine(block->Argument);
    FreePool(block, POOL_TAG_THREAD);
    return nullptr;
}
} // namespace

STATUS QvCreateThread(QvThreadHandle *handle, QvThreadContext, QvThreadStartRoutine routine, void *argument)
{
    auto *block = static_cast<ThreadStartBlock *>(
        AllocatePool(NonPagedPool, sizeof(ThreadStartBlock), POOL_TAG_THREAD));
    if (block == nullptr) {
        *handle = QvThreadHandle();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    block->Routine = routine;
    block->Argument = argument;
    // Once this succeeds the new thread owns the block and may already have freed it, so the
    // success path must not touch it.
    int error = pthread_create(handle, nullptr, ThreadStart, block);
    if (error != 0) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Couldn't create worker thread: %x", error);
        // No thread started, so ThreadStart will never free the block.
        FreePool(block, POOL_TAG_THREAD);
        *handle = QvThreadHandle();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

void QvWaitForThread(QvThreadHandle *handle, QvThreadContext)
{
    if (handle != nullptr) {
        // Blocks until the thread ends; the handle is not cleared, and a thread may be joined only
        // once.
        pthread_join(*handle, nullptr);
    }
}

STATUS QvCreateThreadContext(QvThreadContext *context)
{
    *context = nullptr;
    return STATUS_SUCCESS;
}

void QvDeleteThreadContext(QvThreadContext) {}
