// The containment requests the cloud sends and the completion event that answers each one.
#pragma once

#include <cstdint>

#include "IEvent.h"
#include "IEventBus.h"
#include "Status.h"

inline constexpr uint32_t EVENT_CONTAIN = 657;
inline constexpr uint32_t EVENT_UNCONTAIN = 658;
inline constexpr uint32_t EVENT_UNCONTAIN_QUIET = 182;
inline constexpr uint32_t EVENT_CONTAINMENT_COMPLETE = 0x3080028F;
inline constexpr uint32_t EVENT_UNCONTAINMENT_COMPLETE = 0x30800290;

// Throws the completion of a request on the bus: the request's cloud id (field 600), the time
// (field 1) and the request's status (field 4). Failures are logged; the request is not consumed.
void ThrowContainmentCompletion(IEventBus *bus, IEvent *request, uint32_t eventId, STATUS status);
