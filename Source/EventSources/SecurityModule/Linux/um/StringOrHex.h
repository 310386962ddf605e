// Kernel texts are bytes: valid UTF-8 becomes a counted UTF-16 string, anything else its bytes
// in upper-case hexadecimal, so a name that is not UTF-8 still reaches the event whole.
#pragma once

#include "RtlTypes.h"

// The string gets a new buffer (FreeConvertedString). A NUL in the bytes ends the text. Bytes
// that are not UTF-8 become two hexadecimal characters each (high digit first), the length and
// maximum length both four times the byte count; 0xC000009A when that buffer cannot be
// allocated. Any other failure of the conversion is returned unchanged.
STATUS CStringToUnicodeStringOrHex(PUNICODE_STRING string, const char *bytes, ULONG length);
void FreeConvertedString(PUNICODE_STRING string);

// The same, but a text that fits the caller's room (roomUnits UTF-16 units, at most 0x7FFF) is
// converted there in one pass without an allocation; *allocated tells whether the string needs
// FreeConvertedString. Results, failures and their lines are those of the call above.
STATUS CStringToUnicodeStringOrHexIn(PUNICODE_STRING string, const char *bytes, ULONG length, WCHAR *room,
                                     ULONG roomUnits, bool *allocated);
