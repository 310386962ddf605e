// Events to protobuf messages for the cloud. Nothing about an event type is compiled in: the bus's
// manifest gives each field's protobuf number (EventFieldEntry) and wire type (FIELD_DATA), so a
// new configuration changes the encoding with the routing. The message holds the event's fields
// only; its event id travels in the frame around it.
#pragma once

#include <cstdint>

#include "IEvent.h"
#include "IEventBus.h"
#include "Status.h"

class UidState;

// Field ids of the process tree id and of the pattern that may be attached to a tree.
inline constexpr uint32_t FIELD_ID_TREE_ID = 72;
inline constexpr uint32_t FIELD_ID_PATTERN_ID = 74;

// A field's wire type in the configuration is one an event cannot travel as.
inline constexpr STATUS STATUS_QV_BAD_WIRE_TYPE = MakeStatus(0xE008000C);

// Writes the event's message into buffer. With no buffer or one shorter than the message:
// 0xC0000023 and the size needed (an upper bound) in *bytesWritten. Fields flagged "on request" are
// written only with includeFlaggedFields. A tree id the event does not carry is looked up through
// uidState from the value of treeIdSourceFieldId (0: no look-up) and written only when a pattern is
// attached to that tree. On failure the buffer's contents are undefined.
STATUS EventSerialize(IEventBus *bus, IEvent *event, uint8_t *buffer, uint32_t bufferSize,
                      uint32_t treeIdSourceFieldId, UidState *uidState, bool includeFlaggedFields,
                      uint32_t *bytesWritten);
