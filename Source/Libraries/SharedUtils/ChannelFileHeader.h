// The header every channel file starts with (28 bytes): magic, header version, the channel, the
// format of the content, the versions the file covers and, in formats with pointer fix-ups, the
// first link of the fix-up chain, which becomes the pointer to the content's root.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
struct GENERIC_CHANNEL_FILE_HEADER {
    uint32_t Magic;
    uint16_t HeaderVersion;
    uint32_t ChannelId;
    uint16_t ContentFormat;
    uint32_t StartVersion;
    uint32_t EndVersion;
    // Formats with fix-ups: the first fix-up link, then the pointer to the content's root.
    uint64_t FirstLink;
};
#pragma pack(pop)
static_assert(sizeof(GENERIC_CHANNEL_FILE_HEADER) == 28);

inline constexpr uint32_t CHANNEL_FILE_MAGIC = 0xAAAAAAAA;
inline constexpr uint16_t CHANNEL_FILE_HEADER_VERSION = 1;
// The first fix-up link and the content of formats without fix-ups start here.
inline constexpr uint32_t CHANNEL_FILE_CONTENT_OFFSET = 20;
