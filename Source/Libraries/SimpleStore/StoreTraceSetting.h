// The trace log's source of its level: the value TRACE of the settings store. Installed by
// InitializeSimpleStore, so the agent's trace level follows what the control tool writes.
#pragma once

#include <cstdint>

#include "Status.h"

STATUS ReadTraceSetting(char *buffer, uint32_t capacity, uint32_t *length);
