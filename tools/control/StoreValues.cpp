/*
 * Passes reads, writes and deletes to the simple store after wrapping each key in a counted UTF-16
 * string, and hands the store's status back unchanged. Numbers travel through the same raw-byte
 * calls as four little-endian bytes, which keeps the stored form independent of the host's byte
 * order. The switch parser stands apart and touches no storage.
 */
#include "StoreValues.h"

#include <cstring>
#include <strings.h>

#include "Rtl.h"
#include "SimpleStore.h"

namespace {

// The returned string points at the key's own characters, so the key must outlive its use.
UNICODE_STRING KeyName(const char16_t *key)
{
    UNICODE_STRING name{};
    RtlInitUnicodeString(&name, key);
    return name;
}

} // namespace

STATUS ReadStoreValue(const char16_t *key, void *buffer, uint32_t capacity, uint32_t *length)
{
    UNICODE_STRING name = KeyName(key);
    *length = capacity;
    return GetSimpleStoreValue(&name, buffer, length);
}

STATUS WriteStoreValue(const char16_t *key, const void *data, uint32_t length)
{
    UNICODE_STRING name = KeyName(key);
    return SetSimpleStoreValue(&name, data, length);
}

STATUS DeleteStoreValue(const char16_t *key)
{
    UNICODE_STRING name = KeyName(key);
    return DeleteSimpleStoreValue(&name);
}

STATUS ReadStoreU32(const char16_t *key, uint32_t *value)
{
    // Zeroed first, so bytes a shorter stored value does not fill count as zero: a single byte 01
    // reads as 1. On failure the caller's value is left as it was.
    uint8_t bytes[sizeof(uint32_t)] = {};
    uint32_t length = 0;
    STATUS status = ReadStoreValue(key, bytes, sizeof(bytes), &length);
    if (QV_SUCCESS(status)) {
        *value = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                 uint32_t(bytes[3]) << 24;
    }
    return status;
}

STATUS WriteStoreU32(const char16_t *key, uint32_t value)
{
    // The lowest byte goes first: 0x00000102 is stored as 02 01 00 00, which ReadStoreU32
    // reassembles.
    const uint8_t bytes[sizeof(uint32_t)] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                                             uint8_t(value >> 24)};
    return WriteStoreValue(key, bytes, sizeof(bytes));
}

// Writes the result only on success, so on false the caller's variable keeps its earlier value.
bool ParseSwitch(const char *text, bool *on)
{
    if (strcasecmp(text, "TRUE") == 0 || std::strcmp(text, "1") == 0) {
        *on = true;
        return true;
    }
    if (strcasecmp(text, "FALSE") == 0 || std::strcmp(text, "0") == 0) {
        *on = false;
        return true;
    }
    return false;
}
