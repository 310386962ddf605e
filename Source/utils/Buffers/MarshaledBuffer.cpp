/*
 * Replaces a holder's borrowed pointer with an owned pool copy, and frees that copy on release or
 * destruction. Ownership is not stored but read from Current differing from CallerData, so both
 * functions depend on IsCopy.
 */
#include "MarshaledBuffer.h"

#include <cstring>

#include "Pool.h"
#include "Trace.h"

namespace {
constexpr uint32_t MARSHAL_TAG = PoolTag("QVMa");
}

MarshaledBuffer::~MarshaledBuffer()
{
    ReleaseMarshaledBuffer(this);
}

STATUS Marshal(MarshaledBuffer *holder)
{
    if (QV_FAILED(holder->Status) || holder->IsCopy()) {
        return holder->Status;
    }
    if (holder->Size == 0) {
        // Null makes IsCopy false, so a later release frees nothing.
        holder->Current = nullptr;
        return STATUS_SUCCESS;
    }
    // Also reached when Marshal follows a release, which leaves Current null and Size unchanged.
    if (holder->Current == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Invalid buffer passed to Marshal");
        holder->Status = STATUS_INVALID_PARAMETER;
        return holder->Status;
    }
    void *copy = AllocatePool(NonPagedPool, holder->Size, MARSHAL_TAG);
    if (copy == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to allocate buffer for capture");
        holder->Size = 0;
        holder->Status = STATUS_INSUFFICIENT_RESOURCES;
        return holder->Status;
    }
    std::memcpy(copy, holder->Current, holder->Size);
    holder->Current = copy;
    return STATUS_SUCCESS;
}

void ReleaseMarshaledBuffer(MarshaledBuffer *holder)
{
    if (holder->IsCopy()) {
        FreePool(const_cast<void *>(holder->Current), MARSHAL_TAG);
        holder->Current = nullptr;
    }
}
