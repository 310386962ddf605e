// Input: a channel file as it would be read from disk (its digest already matched). The bytes are
// copied into a heap block of exactly their size so that AddressSanitizer reports any access past
// it. A file the checks accept is walked whole as the tag events read it: every list, record,
// tag value and hash, each of which must lie inside the block.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ChannelFile.h"
#include "TagChannel.h"

namespace {
void CheckInside(const uint8_t *blob, size_t size, const void *pointer, size_t length)
{
    const auto *at = static_cast<const uint8_t *>(pointer);
    if (at < blob || at > blob + size || length > size_t(blob + size - at)) {
        std::abort();
    }
}

// Reads everything the tag events of one list would read.
uint64_t WalkList(const uint8_t *blob, size_t size, const TagChannelList *list)
{
    CheckInside(blob, size, list, sizeof(*list));
    const TagChannelList copy = *list;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < copy.Count; i++) {
        const TagChannelRecord record = copy.Records[i];
        for (uint16_t t = 0; t < record.Tags.Count; t++) {
            const ConfigValueEntry entry = record.Tags.Entries[t];
            CheckInside(blob, size, entry.Value, entry.Length);
            for (uint16_t b = 0; b < entry.Length; b++) {
                sum += static_cast<const uint8_t *>(entry.Value)[b];
            }
        }
        CheckInside(blob, size, record.Hash, record.HashLength);
        for (uint16_t b = 0; b < record.HashLength; b++) {
            sum += record.Hash[b];
        }
    }
    return sum;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < CHANNEL_FILE_MIN_SIZE || size > CHANNEL_FILE_MAX_SIZE) {
        return 0;
    }
    auto *blob = static_cast<uint8_t *>(std::malloc(size));
    std::memcpy(blob, data, size);
    if (QV_SUCCESS(PrepareChannelFile(blob, uint32_t(size))) &&
        ReadChannelFileHeader(blob).ContentFormat == TAG_CHANNEL_FORMAT) {
        for (uint32_t offset : {TAG_CHANNEL_CURRENT_OFFSET, TAG_CHANNEL_OBSOLETE_OFFSET}) {
            const TagChannelList *list = nullptr;
            std::memcpy(&list, blob + offset, sizeof(list));
            volatile uint64_t sum = WalkList(blob, size, list);
            (void)sum;
        }
    }
    std::free(blob);
    return 0;
}
