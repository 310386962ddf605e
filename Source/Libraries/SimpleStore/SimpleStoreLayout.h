// The byte layout of the settings store file and its validation. The file is exactly one image:
// a version word in the space of record 0, then 28 records of 282 bytes, then 14 unused bytes.
// All integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "RtlTypes.h"

inline constexpr size_t SIMPLE_STORE_SIZE = 8192;
inline constexpr uint16_t SIMPLE_STORE_VERSION = 2;
inline constexpr size_t SIMPLE_STORE_RECORD_SIZE = 282;
inline constexpr size_t SIMPLE_STORE_RECORD_COUNT = 28;
inline constexpr size_t SIMPLE_STORE_NAME_BYTES = 22;
inline constexpr size_t SIMPLE_STORE_DATA_BYTES = 256;

// Offsets inside a record.
inline constexpr size_t RECORD_NAME_LENGTH = 0;
inline constexpr size_t RECORD_NAME = 2;
inline constexpr size_t RECORD_DATA_LENGTH = RECORD_NAME + SIMPLE_STORE_NAME_BYTES;
inline constexpr size_t RECORD_DATA = RECORD_DATA_LENGTH + 2;

static_assert(RECORD_DATA + SIMPLE_STORE_DATA_BYTES == SIMPLE_STORE_RECORD_SIZE);
static_assert(SIMPLE_STORE_RECORD_SIZE * (SIMPLE_STORE_RECORD_COUNT + 1) + 14 == SIMPLE_STORE_SIZE);

inline uint16_t ReadLe16(const uint8_t *at)
{
    return uint16_t(at[0] | at[1] << 8);
}

inline void WriteLe16(uint8_t *at, uint16_t value)
{
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
}

// Record n (1 to 28) of an image.
inline uint8_t *StoreRecord(uint8_t *image, size_t n)
{
    return image + SIMPLE_STORE_RECORD_SIZE * n;
}
inline const uint8_t *StoreRecord(const uint8_t *image, size_t n)
{
    return image + SIMPLE_STORE_RECORD_SIZE * n;
}

// Whether a record carries exactly this name (a free record has the empty name).
bool StoreRecordHasName(const uint8_t *record, const void *name, size_t nameLength);
// The first record (1 to 28) whose name equals the given bytes; 0 when none does.
size_t FindStoreRecord(const uint8_t *image, const void *name, size_t nameLength);
// The record a value of that name is stored in: its own, else the first free one; 0 when full.
size_t FindStoreRecordForSet(const uint8_t *image, const void *name, size_t nameLength);
// Names record n (when it does not carry the name already) and sets its data. Bytes behind the
// new data length keep what they held.
void WriteStoreRecord(uint8_t *image, size_t n, const void *name, size_t nameLength, const void *data,
                      size_t dataLength);

// A name is 0 (a free record) or an even number of bytes up to 22; logs otherwise.
bool ValidateName(size_t length);
// The version is 2 and every record's name and data lengths are in range; logs the first fault.
bool ValidateSimpleStore(const uint8_t *image);
