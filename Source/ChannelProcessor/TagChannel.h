// Tag channels (content format 1): lists of tag records, each naming a file hash and the tags
// the host is to attach to files with that hash. After the fix-ups the pointer at offset 20 leads
// to the list of current records and the one at offset 28 to the list of obsolete records; the
// channel processor turns each record into a tag event.
#pragma once

#include <cstdint>

#include "ConfigValueList.h"
#include "ContentEvents.h"
#include "IEventBus.h"

#pragma pack(push, 1)
struct TagChannelRecord {
    ConfigValueList Tags;
    uint16_t HashLength;
    const uint8_t *Hash;
};
struct TagChannelList {
    uint32_t Count;
    const TagChannelRecord *Records;
};
#pragma pack(pop)
static_assert(sizeof(TagChannelRecord) == 20 && sizeof(TagChannelList) == 12);

inline constexpr uint32_t TAG_CHANNEL_CURRENT_OFFSET = 20;
inline constexpr uint32_t TAG_CHANNEL_OBSOLETE_OFFSET = 28;

// Events of the tag records: field 46 (SHA-256 hashes) or 51 (MD5 hashes) and the tags (337).
inline constexpr uint32_t EVENT_ID_SHA256_TAGS = 0x308001A2;
inline constexpr uint32_t EVENT_ID_SHA256_TAGS_OBSOLETE = 0x308001D3;
inline constexpr uint32_t EVENT_ID_MD5_TAGS = 0x308001A6;
inline constexpr uint32_t EVENT_ID_MD5_TAGS_OBSOLETE = 0x308001A7;
inline constexpr uint32_t FIELD_ID_MD5_HASH = 51;
inline constexpr uint32_t FIELD_ID_TAGS = 337;

// Checks that everything the lists lead to lies inside the fixed-up file: both roots are set, and
// every list's records, every record's tag entries and tag values and every hash lie wholly inside
// it. STATUS_INVALID_PARAMETER (logged) otherwise; nothing of such a file may be used.
STATUS CheckTagChannelContent(const uint8_t *data, uint32_t size);

// The hash type of a tag channel (1 SHA-256, 0 MD5); STATUS_UNSUCCESSFUL (logged) for a channel
// that is no tag channel.
STATUS GetTagChannelHashType(uint32_t channel, uint32_t *hashType);

// Throws one event per record of the checked file's current list, then of its obsolete list, on
// the bus, when the bus needs that event; the first failure ends the walk.
STATUS ProduceTagChannelEvents(IEventBus *bus, uint32_t hashType, const uint8_t *data);
