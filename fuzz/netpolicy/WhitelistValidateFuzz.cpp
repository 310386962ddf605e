// Arbitrary bytes as a whitelist channel file: the check must never read outside them, and a file
// it accepts must walk to exactly its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ValidateIpWhitelistChannelFileData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A private copy, so reading past the end is caught by the sanitizer.
    auto *copy = static_cast<uint8_t *>(std::malloc(size == 0 ? 1 : size));
    if (size != 0) {
        std::memcpy(copy, data, size);
    }
    STATUS status = ValidateIpWhitelistChannelFileData(copy, size);
    if (status == STATUS_SUCCESS) {
        size_t offset = IP_WHITELIST_HEADER_SIZE;
        uint32_t count;
        std::memcpy(&count, copy + IP_WHITELIST_COUNT_OFFSET, sizeof(count));
        for (uint32_t i = 0; i < count; i++) {
            offset += WhitelistRecordSize(copy + offset);
        }
        if (offset != size) {
            std::abort();
        }
    }
    std::free(copy);
    return 0;
}
