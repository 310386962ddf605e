/*
 * Turns lines of "name:count" into an array indexed by SyscallCounter. ParseSyscallCounts cuts the
 * text at line feeds and passes each piece with its length to ParseLine, which matches the name,
 * converts the count and stores it. The first bad line ends the parse, but counts from earlier
 * lines stay in the caller's array, so it is meaningful only on success. The array is not cleared
 * here: the caller must pass it zeroed.
 */
#include "SyscallCounts.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "HostServices.h"
#include "Trace.h"

namespace {
// The index is the slot in the counts, so the order must follow SyscallCounter.
constexpr const char *COUNTER_NAMES[SYSCALL_COUNTER_COUNT] = {
    "connect",           "listen",          "accept", "bind", "successful_connect", "successful_listen",
    "successful_accept", "successful_bind",
};
// The line this source's error report names.
constexpr uint32_t NEGATIVE_COUNT_LINE = 652;
// Longer than any counter name.
constexpr size_t NAME_BYTES = 32;

STATUS ParseLine(const char *line, size_t length, int64_t counts[SYSCALL_COUNTER_COUNT])
{
    const auto *colon = static_cast<const char *>(std::memchr(line, ':', length));
    if (colon == nullptr || colon + 1 == line + length) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Invalid syscall count");
        return STATUS_FILE_CORRUPT_ERROR;
    }
    char name[NAME_BYTES] = {};
    std::memcpy(name, line, std::min(size_t(colon - line), NAME_BYTES - 1));
    uint32_t slot = 0;
    // A name of 32 bytes or more was cut when copied, so its length alone rules out a match.
    while (slot < SYSCALL_COUNTER_COUNT &&
           (size_t(colon - line) >= NAME_BYTES || std::strcmp(name, COUNTER_NAMES[slot]) != 0)) {
        slot++;
    }
    if (slot == SYSCALL_COUNTER_COUNT) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Unsupported syscall count: %s", name);
        return STATUS_FILE_CORRUPT_ERROR;
    }
    // The count runs to the end of the line.
    char digits[NAME_BYTES] = {};
    // For "connect:12" the length is 10 and the colon is at 7, which leaves 2 digits.
    const size_t digitBytes = size_t(line + length - colon - 1);
    std::memcpy(digits, colon + 1, std::min(digitBytes, NAME_BYTES - 1));
    errno = 0;
    char *end = nullptr;
    const long long value = std::strtoll(digits, &end, 10);
    // Catches overflow, a count too long for the copy, no digits at all and trailing characters.
    if (errno != 0 || digitBytes >= NAME_BYTES || end == digits || *end != '\0') {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Count error: %lld", value);
        return STATUS_FILE_CORRUPT_ERROR;
    }
    if (value < 0) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Counter %d is < 0: %lld", int(slot), value);
        HostServices::ReportError(CLSID_TelemetrySource, STATUS_QV_SOURCE_FAILURE, NEGATIVE_COUNT_LINE,
                                  uint32_t(STATUS_FILE_CORRUPT_ERROR));
        return STATUS_FILE_CORRUPT_ERROR;
    }
    // A name that occurs twice keeps its last count.
    counts[slot] = value;
    return STATUS_SUCCESS;
}
} // namespace

STATUS ParseSyscallCounts(const char *text, int64_t counts[SYSCALL_COUNTER_COUNT])
{
    const char *line = text;
    while (*line != '\0') {
        const char *feed = std::strchr(line, '\n');
        const size_t length = feed != nullptr ? size_t(feed - line) : std::strlen(line);
        STATUS status = ParseLine(line, length, counts);
        if (QV_FAILED(status)) {
            return status;
        }
        // Steps over the feed, or onto the terminator when the last line has none.
        line += length + (feed != nullptr ? 1 : 0);
    }
    return STATUS_SUCCESS;
}
