// A list of strings: a circular doubly linked list whose nodes each hold a copy of one string.
#pragma once

#include "ListEntry.h"
#include "RtlTypes.h"

// An empty list is a head initialised with InitializeListHead.
typedef LIST_ENTRY UNICODE_STRING_LIST;

// Appends a copy of the string.
STATUS UnicodeStringListAdd(UNICODE_STRING_LIST *list, PCUNICODE_STRING string);
bool UnicodeStringListContains(const UNICODE_STRING_LIST *list, PCUNICODE_STRING string,
                               bool caseInsensitive);
// Frees every node and leaves the list empty.
void UnicodeStringListFree(UNICODE_STRING_LIST *list);
