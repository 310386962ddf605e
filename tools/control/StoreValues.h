// The settings values as tavrinctl sees them: named by their 8-bit key, read into plain
// buffers, with absence as its own answer rather than an error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Status.h"

// Reads at most capacity bytes; *length gets the value's size. 0xC0000225 when absent.
STATUS ReadStoreValue(const char16_t *key, void *buffer, uint32_t capacity, uint32_t *length);
STATUS WriteStoreValue(const char16_t *key, const void *data, uint32_t length);
STATUS DeleteStoreValue(const char16_t *key);

// A u32 value; 0xC0000225 when absent.
STATUS ReadStoreU32(const char16_t *key, uint32_t *value);
STATUS WriteStoreU32(const char16_t *key, uint32_t value);

// "TRUE" or "FALSE" in any case, or "1" or "0"; false for anything else.
bool ParseSwitch(const char *text, bool *on);
