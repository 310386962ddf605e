/*
 * Sizes and addresses arrays whose elements are padded to whole cache lines, and allocates blocks
 * that start on such a line. Sizing and addressing share one rounding step, so an array sized here
 * is indexed with the same stride. Offsets are computed in 32 bits, and an overflow is logged and
 * reported. The allocator and its free are tied together only by a pointer stored in front of the
 * block.
 */
#include "CacheAligned.h"

#include <cstring>

#include "Trace.h"

namespace {
// The largest multiple of 64 in 32 bits; for a greater length the rounding would wrap to 0.
constexpr uint32_t MAXIMUM_ALIGNABLE_LENGTH = 0xFFFFFFC0;

// The offset index x length, or null when it does not fit 32 bits.
void *OffsetElement(void *base, uint32_t length, uint32_t index)
{
    uint32_t offset;
    if (__builtin_mul_overflow(index, length, &offset)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "RtlULongMult failed:%!STATUS!", STATUS_INTEGER_OVERFLOW);
        return nullptr;
    }
    return static_cast<uint8_t *>(base) + offset;
}
} // namespace

STATUS QvGetCacheAlignedElementLength(uint32_t length, uint32_t *aligned)
{
    if (length > MAXIMUM_ALIGNABLE_LENGTH) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "RtlULongULongAdd failed:%!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    *aligned = (length + CACHE_LINE_SIZE - 1) & ~(CACHE_LINE_SIZE - 1);
    return STATUS_SUCCESS;
}

void *QvGetCacheAlignedElementAddress(void *base, uint32_t elementLength, uint32_t index)
{
    uint32_t aligned;
    if (QV_FAILED(QvGetCacheAlignedElementLength(elementLength, &aligned))) {
        return nullptr;
    }
    return OffsetElement(base, aligned, index);
}

void *QvGetCacheAlignedElementAddressUnsafe(void *base, uint32_t alignedLength, uint32_t index)
{
    return OffsetElement(base, alignedLength, index);
}

STATUS QvGetCacheBufferAlignedLength(uint32_t elementLength, uint32_t count, uint32_t *total)
{
    uint32_t aligned;
    STATUS status = QvGetCacheAlignedElementLength(elementLength, &aligned);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "QvGetCacheAlignedElementLength failed:%!STATUS!", status);
        return STATUS_INTEGER_OVERFLOW;
    }
    // The builtin stores the wrapped product even on overflow, so total is usable only with
    // STATUS_SUCCESS. Three 100-byte elements give 128 x 3 = 384.
    if (__builtin_mul_overflow(aligned, count, total)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "RtlULongMult failed:%!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    return STATUS_SUCCESS;
}

// The pool gives 16-byte alignment only; the block is over-allocated by one line and the
// original address is kept in the word just before the aligned start.
void *QvAllocateCacheAligned(POOL_TYPE type, size_t length, uint32_t tag)
{
    constexpr size_t overhead = CACHE_LINE_SIZE + sizeof(void *);
    if (length > SIZE_MAX - overhead) {
        return nullptr;
    }
    void *raw = AllocatePool(type, length + overhead, tag);
    if (raw == nullptr) {
        return nullptr;
    }
    // Adding the pointer size before rounding leaves room for the saved word even when raw is
    // already aligned: raw 0x1000 gives 0x1040, and raw 0x1030 also gives 0x1040, with the word at
    // 0x1038.
    uintptr_t start = (reinterpret_cast<uintptr_t>(raw) + sizeof(void *) + CACHE_LINE_SIZE - 1) &
                      ~uintptr_t(CACHE_LINE_SIZE - 1);
    void *aligned = reinterpret_cast<void *>(start);
    std::memcpy(static_cast<uint8_t *>(aligned) - sizeof(void *), &raw, sizeof(raw));
    return aligned;
}

void QvFreeCacheAligned(void *buffer, uint32_t tag)
{
    if (buffer == nullptr) {
        return;
    }
    // The buffer must be the exact start that QvAllocateCacheAligned returned; the word before any
    // other address is not the saved pointer.
    void *raw;
    std::memcpy(&raw, static_cast<uint8_t *>(buffer) - sizeof(void *), sizeof(raw));
    FreePool(raw, tag);
}
