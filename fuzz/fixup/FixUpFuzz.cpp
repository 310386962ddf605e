// Input: a 4-byte little-endian offset of the first fix-up word, then the blob. The blob is
// copied into a heap block of exactly its size so that AddressSanitizer reports any access
// past it. After a successful fix-up, every word of the chain must hold a pointer into the blob
// (or null) at the offset the original word named.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FixUp.h"

namespace {
uint64_t ReadWord(const uint8_t *bytes, uint64_t offset)
{
    uint64_t word;
    std::memcpy(&word, bytes + offset, sizeof(word));
    return word;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr size_t OFFSET_BYTES = 4;
    if (size < OFFSET_BYTES) {
        return 0;
    }
    uint32_t firstOffset;
    std::memcpy(&firstOffset, data, sizeof(firstOffset));
    size_t blobSize = size - OFFSET_BYTES;
    std::vector<uint8_t> original(data + OFFSET_BYTES, data + size);
    auto *blob = static_cast<uint8_t *>(std::malloc(blobSize == 0 ? 1 : blobSize));
    if (blobSize != 0) {
        std::memcpy(blob, original.data(), blobSize);
    }
    if (QV_SUCCESS(FixUpSerializedBuffer(blob, blobSize, firstOffset))) {
        uint64_t position = firstOffset;
        for (;;) {
            uint64_t word = ReadWord(original.data(), position);
            uint32_t target = uint32_t(word);
            uint8_t *pointer;
            std::memcpy(&pointer, blob + position, sizeof(pointer));
            if (pointer != (target == 0 ? nullptr : blob + target) || target >= blobSize) {
                std::abort();
            }
            uint32_t distance = uint32_t(word >> 32);
            if (distance == 0) {
                break;
            }
            position += distance;
        }
    }
    std::free(blob);
    return 0;
}
