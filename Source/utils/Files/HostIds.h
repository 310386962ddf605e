// Random unique ids and GUIDs read from text: the host's machine and boot ids are files holding
// one hyphenated UUID.
#pragma once

#include "RtlTypes.h"

// 16 random bytes from the kernel's urandom source (getrandom, else /dev/urandom); no version or
// variant bits are set.
STATUS QvCreateUuid(uint8_t *uuid);
// Parses braced GUID text "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
STATUS CStringToGuid(const char *text, GUID *guid);
// The GUID of the 36-character UUID at the start of a file; 0xC0000225 when it cannot be opened.
STATUS FileUuidToGuid(const char *path, GUID *guid);
