#include "FixUp.h"

#include <cstring>

#include "Trace.h"

namespace {
constexpr uint64_t WORD_SIZE = sizeof(uint64_t);
constexpr uint32_t TARGET_BITS = 32;
static_assert(sizeof(void *) == WORD_SIZE, "fixed-up words hold native pointers");
} // namespace

STATUS FixUpSerializedBuffer(uint8_t *blob, uint64_t size, uint64_t firstOffset)
{
    if (firstOffset > size) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Bad file size/SubConfigOffset %I64d/%I64d",
                 int64_t(size), int64_t(firstOffset));
        return STATUS_UNSUCCESSFUL;
    }
    if (size < WORD_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Bad file size %I64d", int64_t(size));
        return STATUS_UNSUCCESSFUL;
    }
    const uint64_t lastWord = size - WORD_SIZE;
    // The first word must fit whole, not just start inside the blob.
    if (firstOffset > lastWord) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Bad file size/SubConfigOffset %I64d/%I64d",
                 int64_t(size), int64_t(firstOffset));
        return STATUS_UNSUCCESSFUL;
    }
    uint64_t position = firstOffset;
    for (;;) {
        uint64_t word;
        std::memcpy(&word, blob + position, sizeof(word));
        uint32_t target = uint32_t(word);
        uint32_t distance = uint32_t(word >> TARGET_BITS);
        if (target >= size) {
            QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Bad file offset 1");
            return STATUS_UNSUCCESSFUL;
        }
        uint8_t *pointer = target == 0 ? nullptr : blob + target;
        std::memcpy(blob + position, &pointer, sizeof(pointer));
        if (distance == 0) {
            return STATUS_SUCCESS;
        }
        if (distance < WORD_SIZE || distance >= lastWord) {
            QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Bad file offset 2");
            return STATUS_UNSUCCESSFUL;
        }
        if (position + distance > lastWord) {
            QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Bad file offset 3");
            return STATUS_UNSUCCESSFUL;
        }
        position += distance;
    }
}
