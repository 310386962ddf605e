// Reading one fixed-size hardware property into a caller's variable.
#pragma once

#include <cstdint>

#include "IHardwareProperty.h"

// Copies the property into value, which keeps what it held where the property fails or has
// another size; that failure is logged (level 3, the actors' facility) with message, which formats
// %!STATUS!, when one is given.
bool ReadHardwareProperty(IHardwareProperty *hardware, uint32_t key, void *value, uint64_t size,
                          const char *message);
