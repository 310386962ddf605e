// The serviceable module's `syscalls` text as the telemetry source reads it: lines of
// "name:count", one per counter of socket calls and their successful forms.
#pragma once

#include <cstdint>

#include "Status.h"

enum SyscallCounter : uint32_t {
    COUNT_CONNECT,
    COUNT_LISTEN,
    COUNT_ACCEPT,
    COUNT_BIND,
    COUNT_SUCCESSFUL_CONNECT,
    COUNT_SUCCESSFUL_LISTEN,
    COUNT_SUCCESSFUL_ACCEPT,
    COUNT_SUCCESSFUL_BIND,
    SYSCALL_COUNTER_COUNT,
};

// Fills the counters the text names (the others stay 0). Each line is a counter's exact name,
// ':' and a decimal count; the empty piece after the last line feed is no line. A line without
// ':' or a count, an unknown name, a count that does not parse or overflows, and a negative
// count (also reported to the error manager) are logged and fail the whole text with
// 0xC0000102.
STATUS ParseSyscallCounts(const char *text, int64_t counts[SYSCALL_COUNTER_COUNT]);
