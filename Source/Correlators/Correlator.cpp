/*
 * Builds and frees the single pool block of a correlator instance. Creation works out the offsets
 * with overflow checks, allocates once, then sets the two array pointers into the block; freeing
 * first releases the data tuples that the slots point to.
 */
#include "Correlator.h"

#include <cstring>

#include "SafeInt.h"
#include "Trace.h"
#include "TupleBuilders.h"

namespace {
constexpr uint32_t SLOT_ALIGNMENT = 16;
} // namespace

STATUS CreateCorrelatorInstance(uint16_t dataCount, uint16_t accumulatorCount, const QvTuple *key,
                                Correlator **instance)
{
    uint32_t keyEnd = 0;
    STATUS status = RtlULongAdd(sizeof(Correlator), key->TotalLength, &keyEnd);
    uint32_t slotsStart = 0;
    if (QV_SUCCESS(status)) {
        // Adding 15 and clearing the low four bits rounds up to the next multiple of 16: if the
        // record and key end at byte 92, 107 becomes 96, and an end at 96 stays 96.
        status = RtlULongAdd(keyEnd, SLOT_ALIGNMENT - 1, &slotsStart);
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Could not add alignment: %08x", unsigned(status));
        return status;
    }
    slotsStart &= ~(SLOT_ALIGNMENT - 1);
    // Both counts are 16-bit, so the variable part cannot overflow on its own.
    uint32_t variable =
        sizeof(QvTuple *) * uint32_t(dataCount) + sizeof(int64_t) * uint32_t(accumulatorCount);
    uint32_t size = 0;
    status = RtlULongAdd(slotsStart, variable, &size);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Could not variable length:%!STATUS!", status);
        return status;
    }
    auto *made = static_cast<Correlator *>(AllocatePool(NonPagedPool, size, POOL_TAG_INSTANCE));
    if (made == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "CreateCorrelator allocation failed:%!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    InitializeListHead(&made->Link);
    InitializeListHead(&made->WildCardReferences);
    InitializeListHead(&made->Expirations);
    made->Flags = CORRELATOR_NEW;
    made->State = 0;
    made->AccumulatorCount = accumulatorCount;
    made->DataCount = dataCount;
    std::memcpy(made->Key(), key, key->TotalLength);
    auto *slots = reinterpret_cast<uint8_t *>(made) + slotsStart;
    std::memset(slots, 0, variable);
    made->DataSlots = reinterpret_cast<QvTuple **>(slots);
    // The accumulators follow the last data slot: with 8-byte pointers and 3 slots they begin 24
    // bytes after the slots.
    made->Accumulators = reinterpret_cast<int64_t *>(slots + sizeof(QvTuple *) * dataCount);
    *instance = made;
    return STATUS_SUCCESS;
}

void FreeCorrelatorMemory(Correlator *instance)
{
    // Filled slots own separately allocated tuples; the key and accumulators go with the block.
    // Slots never filled are still null from creation.
    for (uint16_t i = 0; i < instance->DataCount; i++) {
        if (instance->DataSlots[i] != nullptr) {
            FreePoolTuple(instance->DataSlots[i]);
        }
    }
    FreePool(instance, POOL_TAG_INSTANCE);
}
