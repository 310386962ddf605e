// SimpleStore: the small persistent settings store shared by the agent and the control tool.
// One file, "tavrinstore" in the install directory, of exactly 8192 bytes holding up to 28
// values of at most 256 bytes under names of up to 11 UTF-16 characters (case-sensitive).
// Every operation rereads the file under a file lock, so each program sees the other's changes
// at its next call; within a process the operations are serialised.
#pragma once

#include <cstdint>

#include "RtlTypes.h"

inline constexpr char16_t SIMPLE_STORE_FILE_NAME[] = u"tavrinstore";

// Opens the store file, creating it or replacing a damaged one with an empty store. Once open
// it also supplies the trace level (key TRACE) to the trace log.
STATUS InitializeSimpleStore();
// Closes the file; nothing when not open.
void CloseSimpleStore();

// Copies up to *length bytes of the value into buffer and sets *length to the value's size.
// 0xC0000023 when the value was longer than the buffer (the copy is then partial), 0xC0000225
// when absent, 0xC00000EF for an invalid name.
STATUS GetSimpleStoreValue(PCUNICODE_STRING name, void *buffer, uint32_t *length);
// Stores the value (at most 256 bytes) and flushes the file.
STATUS SetSimpleStoreValue(PCUNICODE_STRING name, const void *data, uint32_t length);
// Removes every record of that name; 0xC0000225 when there is none. An invalid name is a no-op.
STATUS DeleteSimpleStoreValue(PCUNICODE_STRING name);
