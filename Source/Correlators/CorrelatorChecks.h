// The check of a correlator configuration block, run before the manager takes a block and by the
// build's configuration check: every pointer lies in the configuration, every index the manager
// reads from the block (index specifications, tables, states, columns, action lists, rollups,
// timers, data slots, key dimensions) is in range, the transition matrix has at most 65,536 cells,
// no lookup chain loops, and every timer's handle names its own container. The hot path then
// reads the block without bounds checks.
#pragma once

#include <cstddef>

#include "ConfigBlockCheck.h"
#include "Status.h"

// 0; 0xE0000002 for a block too short or unsound (one line naming the record and index); 0xE0000003
// for a version other than 7.
STATUS CheckCorrelatorBlock(const void *config, size_t size, const BlockCheckEnvironment &environment);
