// Publishing the kernel link's events: one function per kind of kernel message, each filling its
// events' fields in a fixed order through one PopulateEvent and throwing them on the current bus.
#pragma once

#include "KernelMessageDecoder.h"

// The event ids the kernel link publishes.
enum KernelLinkEvent : uint32_t {
    EVENT_CREATE_PROCESS = 0x32000001,
    EVENT_IMAGE_HASH = 0x308000A4,
    EVENT_MODULE_BLOCKED = 0x320001F3,
    EVENT_MODULE_BLOCKED_WITH_PATTERN_ID = 0x33000265,
    EVENT_PROCESS_BLOCKED = 0x310001F5,
    EVENT_IDENTIFY_BEHAVIOR = 0x3380023F,
    EVENT_TERMINATE_PROCESS = 0x308004BA,
    EVENT_CRITICAL_FILE_WRITTEN = 0x30800297,
    EVENT_CRITICAL_FILE_READ = 0x30800296,
};

// A converted command line longer than this many bytes is cut to its first 512 characters.
inline constexpr uint16_t COMMAND_LINE_CUT_THRESHOLD = 0xEFFF;
inline constexpr uint16_t COMMAND_LINE_CUT_BYTES = 1024;

// Each returns 0, 0xC0000120 for an event the active configuration does not route, or the
// failure of the bus, the Uid service or the event record. A text that cannot be converted ends
// the message with 0 and no event.
STATUS ThrowExecEvents(const ExecRecord &record, UidState *uidState);
STATUS ThrowTerminateProcessEvent(const ExitRecord &record, UidState *uidState);
STATUS ThrowCriticalFileEvent(const CriticalFileRecord &record, uint32_t eventId, UidState *uidState);
