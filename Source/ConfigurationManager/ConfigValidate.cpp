/*
 * Turns a raw configuration blob into one with usable pointers, or reports why it can't. The
 * header is checked first and yields the size that bounds the later steps; then the chain of
 * pointer slots is fixed up in place and marked in a temporary bitmap, which the structure check
 * uses to tell real pointers from other bytes. A blob that fails after the fix-up has begun may
 * already be changed, so it can't be used or validated again as if it were raw.
 */
#include "ConfigValidate.h"

#include <cstring>

#include "BitMap.h"
#include "ConfigBlob.h"
#include "ConfigStructure.h"
#include "FixUp.h"
#include "Trace.h"

namespace {
constexpr uint32_t POOL_TAG_SLOT_MAP = PoolTag("CfgS");

#define CONFIG_FAILURE(...) QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, __VA_ARGS__)

// The header checks; on success *checkedSize is the size every later check is bounded by.
STATUS CheckHeader(const uint8_t *blob, size_t size, uint32_t *checkedSize)
{
    if (size < sizeof(ConfigHeader)) {
        CONFIG_FAILURE("Config too small (%08x bytes)", unsigned(size));
        return STATUS_UNSUCCESSFUL;
    }
    ConfigHeader header;
    // Copied to a local so that reading the fields doesn't depend on the blob's alignment. The
    // size test above makes the copy stay inside the buffer.
    std::memcpy(&header, blob, sizeof(header));
    if (header.Magic != CONFIG_MAGIC) {
        CONFIG_FAILURE("Invalid magic: %08x", unsigned(header.Magic));
        return STATUS_UNSUCCESSFUL;
    }
    if (header.Version != CONFIG_FORMAT_VERSION) {
        CONFIG_FAILURE("Config version mismatch: %08x / %08x", unsigned(header.Version),
                       CONFIG_FORMAT_VERSION);
        return STATUS_UNSUCCESSFUL;
    }
    // A buffer may be longer than the blob: a TotalSize of 0x200 in 0x210 bytes passes, and the
    // last 0x10 bytes are left out of the later checks. The reverse is refused.
    if (header.TotalSize > size) {
        CONFIG_FAILURE("Sizes don't match: %08x / %08x", unsigned(header.TotalSize), unsigned(size));
        return STATUS_UNSUCCESSFUL;
    }
    // The size field bounds everything from here on, so it must hold the header itself.
    if (header.TotalSize < sizeof(ConfigHeader)) {
        CONFIG_FAILURE("Config too small (%08x bytes)", unsigned(header.TotalSize));
        return STATUS_UNSUCCESSFUL;
    }
    if (header.SubConfigCount != CONFIG_SUBCONFIG_COUNT) {
        CONFIG_FAILURE("SubConfigCount != 1: %d", int(header.SubConfigCount));
        return STATUS_UNSUCCESSFUL;
    }
    *checkedSize = header.TotalSize;
    return STATUS_SUCCESS;
}

STATUS FixUpSlots(uint8_t *blob, uint32_t size, BitArray *slots)
{
    FixUpStop stop = FixUpChain(blob, size, CONFIG_FIRST_SLOT_OFFSET, slots);
    // The stopping word has two halves, the target's offset in the low 32 bits and the distance in
    // bytes to the next slot in the high 32. A stop at position 0x40 with distance 0x20 is logged
    // as blob + 0x60.
    switch (stop.Fault) {
    case FIXUP_DONE:
        return STATUS_SUCCESS;
    case FIXUP_TARGET_OUTSIDE:
        CONFIG_FAILURE("Low offset too large: %08x", unsigned(uint32_t(stop.Word)));
        break;
    case FIXUP_BAD_DISTANCE:
        CONFIG_FAILURE("Bad high offset: %08x", unsigned(uint32_t(stop.Word >> 32)));
        break;
    case FIXUP_NEXT_OUTSIDE:
        CONFIG_FAILURE("Next pointer out of valid range: %p", blob + stop.Position + (stop.Word >> 32));
        break;
    }
    return STATUS_UNSUCCESSFUL;
}
} // namespace

STATUS ValidateAndFixUpConfig(void *blob, size_t size)
{
    auto *bytes = static_cast<uint8_t *>(blob);
    uint32_t checkedSize = 0;
    STATUS status = CheckHeader(bytes, size, &checkedSize);
    if (QV_FAILED(status)) {
        return status;
    }
    // One bit per byte of the blob marks where the chain's slots lie.
    size_t words = (size_t(checkedSize) + 31) / 32;
    auto *slotWords =
        static_cast<uint32_t *>(AllocatePool(PagedPool, words * sizeof(uint32_t), POOL_TAG_SLOT_MAP));
    if (slotWords == nullptr) {
        CONFIG_FAILURE("Couldn't allocate the config slot map");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    BitArray slots;
    RtlInitializeBitMap(&slots, slotWords, checkedSize);
    // Initializing the bitmap only attaches the memory. Without clearing, leftover bits would pass
    // for slots of the chain.
    RtlClearAllBits(&slots);
    status = FixUpSlots(bytes, checkedSize, &slots);
    // Only a completed chain may go on, because the structure check dereferences the pointers it
    // produced.
    if (QV_SUCCESS(status)) {
        status = CheckConfigStructure(bytes, checkedSize, &slots);
    }
    // Reached on success and on failure alike, so the map is released either way and status keeps
    // the result of the step that ended the work.
    FreePool(slotWords, POOL_TAG_SLOT_MAP);
    return status;
}
