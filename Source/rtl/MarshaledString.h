// A holder for a string handed in by a caller that may have to outlive the caller's buffer:
// it refers to the caller's string until Marshal captures a private copy.
#pragma once

#include "RtlTypes.h"

struct MarshaledString {
    PCUNICODE_STRING Current; // the caller's string, &Owned once captured, or null after a failure
    UNICODE_STRING Owned;
    STATUS Status;
};

// Points the holder at the string, or at a shared empty string when null.
void InitializeMarshaledString(MarshaledString *holder, PCUNICODE_STRING string);
// Captures a terminated private copy; a stored failure is returned unchanged.
STATUS Marshal(MarshaledString *holder);
void ReleaseMarshaledString(MarshaledString *holder);
