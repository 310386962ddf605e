// The events the configuration manager takes besides the configuration-mode switch: none in this
// release.
#pragma once

#include <cstdint>

#include "IEvent.h"
#include "Status.h"

class ReleaseEvents {
public:
    // False for a type this release does not take; otherwise true with the handler's status.
    bool Handle(uint32_t, IEvent *, STATUS *) { return false; }
};
