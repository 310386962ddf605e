// Channel files: content for one numbered channel covering the versions from its start version
// (inclusive) to its end version (exclusive). Each file starts with the 28-byte generic header;
// format 1 (tag channels) is fixed up here, every other format belongs to its consumer, which
// fixes it up and checks it itself. Files live in the install directory under names made from
// channel, start and end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ChannelFileHeader.h"
#include "ComponentModel.h"
#include "RtlTypes.h"

inline constexpr uint16_t TAG_CHANNEL_FORMAT = 1;
inline constexpr uint32_t CHANNEL_FILE_MIN_SIZE = 20;
inline constexpr uint32_t CHANNEL_FILE_MAX_SIZE = 0x500000;
// A tag channel holds the pointers to its current and obsolete lists.
inline constexpr uint32_t TAG_CHANNEL_MIN_SIZE = 36;
inline constexpr uint32_t CHANNEL_HASH_SIZE = 32;
// Channel ids, start and end versions are written as 8 decimal digits in file names.
inline constexpr uint32_t CHANNEL_ID_MAX = 99'999'999;

// "C-cccccccc-ssssssss-eeeeeeee.sys": 32 characters and a terminator.
inline constexpr size_t CHANNEL_FILE_NAME_CHARS = 33;

// The header fields of a file of at least CHANNEL_FILE_MIN_SIZE bytes (FirstLink, which a short
// file of another format need not have, is left 0).
inline GENERIC_CHANNEL_FILE_HEADER ReadChannelFileHeader(const uint8_t *data)
{
    GENERIC_CHANNEL_FILE_HEADER header{};
    std::memcpy(&header, data, CHANNEL_FILE_MIN_SIZE);
    return header;
}

// The file's name into the caller's buffer of CHANNEL_FILE_NAME_CHARS characters.
STATUS BuildChannelFileName(uint32_t channel, uint32_t start, uint32_t end,
                            WCHAR (&buffer)[CHANNEL_FILE_NAME_CHARS], UNICODE_STRING *name);

// The header checks and, for format 1, the fix-ups, on a file of CHANNEL_FILE_MIN_SIZE to
// CHANNEL_FILE_MAX_SIZE bytes held in memory. STATUS_UNSUCCESSFUL (logged) on a bad header or
// fix-up chain.
STATUS ValidateAndFixUpChannel(uint8_t *data, uint32_t size);

// What a file read into memory goes through once its hash matched: ValidateAndFixUpChannel, and
// for format 1 the bounds of the tag content (CheckTagChannelContent, STATUS_INVALID_PARAMETER).
STATUS PrepareChannelFile(uint8_t *data, uint32_t size);

// Reads the named file of the install directory, checks its SHA-256 against the expected one
// and its header, and fixes up format 1. The hash object is made under the context given. On
// success *data is a new block (free it with FreeChannelFileData) of *size bytes.
STATUS ReadChannelFile(ComponentContext *context, PCUNICODE_STRING name, const uint8_t *expectedHash,
                       uint8_t **data, uint32_t *size);
void FreeChannelFileData(uint8_t *data);
