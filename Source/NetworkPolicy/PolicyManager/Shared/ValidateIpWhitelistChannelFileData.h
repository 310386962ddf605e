// The check of an IP whitelist channel file (channel 12) before the policy manager keeps a copy:
// sizes, record count, record types, record sizes and prefix lengths. Nothing of a file that
// fails is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Status.h"

// Layout: the 20-byte channel file header, a u32 record count, then the records back to back.
inline constexpr size_t IP_WHITELIST_HEADER_SIZE = 24;
inline constexpr size_t IP_WHITELIST_COUNT_OFFSET = 20;
inline constexpr uint32_t IP_WHITELIST_MAX_RECORDS = 4096;
inline constexpr uint16_t IP_WHITELIST_RECORD_IPV4 = 1;
inline constexpr uint16_t IP_WHITELIST_RECORD_IPV6 = 2;
inline constexpr uint16_t IP_WHITELIST_IPV4_RECORD_SIZE = 9;
inline constexpr uint16_t IP_WHITELIST_IPV6_RECORD_SIZE = 21;

// A valid file without records.
inline constexpr STATUS STATUS_QV_WHITELIST_EMPTY = MakeStatus(0x60180019);
inline constexpr STATUS STATUS_QV_WHITELIST_TOO_SMALL = MakeStatus(0xE0180052);
inline constexpr STATUS STATUS_QV_WHITELIST_COUNT_WITHOUT_RECORDS = MakeStatus(0xE0180053);
inline constexpr STATUS STATUS_QV_WHITELIST_TOO_MANY_RECORDS = MakeStatus(0xE0180054);
inline constexpr STATUS STATUS_QV_WHITELIST_TOO_LARGE = MakeStatus(0xE0180055);
inline constexpr STATUS STATUS_QV_WHITELIST_RECORD_TYPE = MakeStatus(0xE0180056);
inline constexpr STATUS STATUS_QV_WHITELIST_RECORD_SIZE = MakeStatus(0xE0180057);
inline constexpr STATUS STATUS_QV_WHITELIST_IPV4_BITS = MakeStatus(0xE0180058);
inline constexpr STATUS STATUS_QV_WHITELIST_IPV6_BITS = MakeStatus(0xE0180059);
inline constexpr STATUS STATUS_QV_WHITELIST_TRUNCATED = MakeStatus(0xE018005A);
inline constexpr STATUS STATUS_QV_WHITELIST_SIZE_MISMATCH = MakeStatus(0xE018005B);

// 0 for a valid file with records, STATUS_QV_WHITELIST_EMPTY for a valid 24-byte file with
// count 0, otherwise the failure (logged).
STATUS ValidateIpWhitelistChannelFileData(const void *data, size_t size);

// Takes `needed` bytes from *remaining, or fails with STATUS_QV_WHITELIST_TRUNCATED.
STATUS AdjustBytesRemaining(uint64_t *remaining, uint64_t needed);

// The record at the start of `record`: type, size field, address bytes and prefix length.
inline uint16_t WhitelistRecordType(const uint8_t *record)
{
    return uint16_t(record[0] | record[1] << 8);
}
inline uint16_t WhitelistRecordSize(const uint8_t *record)
{
    return uint16_t(record[2] | record[3] << 8);
}
