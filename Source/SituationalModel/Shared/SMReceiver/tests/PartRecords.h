// Records kept under a record of the model (the parts of a thing), as the receiver's tests read
// them.
#pragma once

#include <cstdint>
#include <vector>

#include "SituationalModel.h"

// An attribute of part partIndex in the sub-collection parts that thing index of the top-level
// collection things keeps (GUID texts); empty when there is no such part or value.
std::vector<uint8_t> StoredPartValue(SituationalModel *model, const char *things, uint64_t index,
                                     const char *parts, uint64_t partIndex, const char *attribute);
