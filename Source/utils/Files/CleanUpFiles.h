// Removes old files from the install directory, such as left-over downloads and logs.
#pragma once

#include <cstdint>

#include "RtlTypes.h"
#include "StringList.h"

// Deletes every entry of the install directory that is at least minimumAgeSeconds old (by
// modification time; a time in the future counts as age 0), limited to names that begin with
// prefix when one is given (case-insensitive) and sparing names in the exclusion list
// (case-insensitive). A failed delete is remembered as the result and the walk goes on.
STATUS CleanUpVeldmarkFiles(PCUNICODE_STRING prefix, const UNICODE_STRING_LIST *exclusions,
                            uint64_t minimumAgeSeconds);
