// Records keep no collections of their own here: a thing has no parts.
#include "PartRecords.h"

std::vector<uint8_t> StoredPartValue(SituationalModel *, const char *, uint64_t, const char *, uint64_t,
                                     const char *)
{
    return {};
}
