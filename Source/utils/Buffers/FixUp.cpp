/*
 * Turns a blob's chained offsets into native pointers in place. FixUpSerializedBuffer checks the
 * size and the first offset, then hands over to FixUpChain, which relies on those checks and tests
 * each later position before moving to it. The walk's result names the fault, which the wrapper
 * turns into a log line and a status.
 */
#include "FixUp.h"

#include <cstring>

#include "Trace.h"

namespace {
constexpr uint64_t WORD_SIZE = sizeof(uint64_t);
constexpr uint32_t TARGET_BITS = 32;
static_assert(sizeof(void *) == WORD_SIZE, "fixed-up words hold native pointers");
} // namespace

FixUpStop FixUpChain(uint8_t *blob, uint64_t size, uint64_t firstOffset, BitArray *slots)
{
    // Needs a size of at least 8, or the subtraction wraps. At the top of the loop position is
    // never above lastWord.
    const uint64_t lastWord = size - WORD_SIZE;
    uint64_t position = firstOffset;
    for (;;) {
        uint64_t word;
        std::memcpy(&word, blob + position, sizeof(word));
        // A word of 0x0000001000000020 has target 0x20 and distance 0x10: it becomes blob + 32,
        // and the next word lies 16 bytes further on.
        uint32_t target = uint32_t(word);
        uint32_t distance = uint32_t(word >> TARGET_BITS);
        if (target >= size) {
            return FixUpStop{FIXUP_TARGET_OUTSIDE, position, word};
        }
        if (distance != 0) {
            // Steps of at least 8 keep the words from overlapping, so a pointer just written is
            // not read back as part of the next word, and the walk moves forward until it ends.
            if (distance < WORD_SIZE || distance >= lastWord) {
                return FixUpStop{FIXUP_BAD_DISTANCE, position, word};
            }
            // The next word must fit whole, not just start inside the blob.
            if (position + distance > lastWord) {
                return FixUpStop{FIXUP_NEXT_OUTSIDE, position, word};
            }
        }
        uint8_t *pointer = target == 0 ? nullptr : blob + target;
        std::memcpy(blob + position, &pointer, sizeof(pointer));
        if (slots != nullptr) {
            RtlSetBit(slots, uint32_t(position));
        }
        if (distance == 0) {
            return FixUpStop{FIXUP_DONE, position, word};
        }
        position += distance;
    }
}

STATUS FixUpSerializedBuffer(uint8_t *blob, uint64_t size, uint64_t firstOffset)
{
    if (firstOffset > size) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Bad file size/SubConfigOffset %I64d/%I64d",
                 int64_t(size), int64_t(firstOffset));
        return STATUS_UNSUCCESSFUL;
    }
    // Must come before size - WORD_SIZE is computed, which would wrap for a smaller size. With
    // size 24, a first offset of 16 passes the next test and 17 fails it.
    if (size < WORD_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Bad file size %I64d", int64_t(size));
        return STATUS_UNSUCCESSFUL;
    }
    // The first word must fit whole, not just start inside the blob.
    if (firstOffset > size - WORD_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Bad file size/SubConfigOffset %I64d/%I64d",
                 int64_t(size), int64_t(firstOffset));
        return STATUS_UNSUCCESSFUL;
    }
    switch (FixUpChain(blob, size, firstOffset, nullptr).Fault) {
    case FIXUP_DONE:
        return STATUS_SUCCESS;
    case FIXUP_TARGET_OUTSIDE:
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Bad file offset 1");
        break;
    case FIXUP_BAD_DISTANCE:
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Bad file offset 2");
        break;
    case FIXUP_NEXT_OUTSIDE:
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Bad file offset 3");
        break;
    }
    return STATUS_UNSUCCESSFUL;
}
