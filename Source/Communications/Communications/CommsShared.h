// The agent's answer to a cloud request: an incoming event carrying a request id is acknowledged
// at the application level by a CloudRequestReceived event with that id and the time, sent to
// the cloud at the highest priority.
#pragma once

#include <cstdint>

#include "IEvent.h"
#include "IEventBus.h"

class Communications;

inline constexpr uint32_t FIELD_ID_CLOUD_REQUEST_ID = 600;
inline constexpr uint32_t EVENT_ID_CLOUD_REQUEST_RECEIVED = 0x3080028E;
// Route value of events that go out at the highest priority with a log.
inline constexpr uint32_t ROUTE_HIGH_PRIORITY = 0x80000000;

STATUS AcknowledgeCloudRequest(Communications *communications, IEventBus *bus, const FieldBuffer *requestId,
                               uint32_t eventId);
