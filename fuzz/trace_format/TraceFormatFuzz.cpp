// Arbitrary format strings through the trace formatter. Every argument is the same pointer to a
// block that is at once a valid ANSI_STRING, UNICODE_STRING, GUID, 8-bit text and UTF-16 text, so
// whatever conversion consumes it reads valid memory; integer conversions print its address. Each
// '%' consumes at most one argument, so inputs with more '%' than arguments are skipped, and so are
// widths that would only measure how long the C library takes to pad.
// The output buffer is exactly the capacity given, so a write past it is caught by the sanitizer.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "RtlTypes.h"
#include "TraceFormat.h"

namespace {
constexpr size_t ARGUMENTS = 64;
constexpr size_t MAX_DIGIT_RUN = 4;

char g_Text[] = "fuzzed text";
struct Block {
    UNICODE_STRING string;
    WCHAR trailer[8];
};
// Read as 8-bit or UTF-16 text the block ends at its third byte / unit (the Length bytes are
// 0x0008 and the padding is zero).
Block g_Block = {{8, 8, reinterpret_cast<WCHAR *>(g_Text)}, {}};

void Check(size_t capacity, const char *format, ...)
{
    char *buffer = static_cast<char *>(std::malloc(capacity == 0 ? 1 : capacity));
    va_list args;
    va_start(args, format);
    size_t length = FormatTraceMessage(buffer, capacity, format, args);
    va_end(args);
    if (capacity > 0 && (length >= capacity || buffer[length] != '\0')) {
        std::abort();
    }
    std::free(buffer);

    char line[TRACE_LINE_BUFFER_SIZE];
    va_start(args, format);
    length = FormatTraceLine(line, 1, format, args);
    va_end(args);
    if (length >= sizeof(line) || std::memcmp(line + length - TRACE_LINE_SUFFIX_LENGTH, TRACE_LINE_SUFFIX,
                                              TRACE_LINE_SUFFIX_LENGTH + 1) != 0) {
        std::abort();
    }
}
} // namespace

#define ARGS8 p, p, p, p, p, p, p, p
#define ARGS64 ARGS8, ARGS8, ARGS8, ARGS8, ARGS8, ARGS8, ARGS8, ARGS8

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    // The first byte picks the capacity, so short buffers and cuts are exercised too.
    size_t capacity = size_t(data[0]) * 8;
    std::string format(reinterpret_cast<const char *>(data + 1), size - 1);
    // Formats are written by programmers: skip the ones whose widths would make the C library pad
    // for seconds (five or more digits in a row).
    size_t percents = 0;
    size_t digits = 0;
    for (char c : format) {
        percents += c == '%';
        digits = c >= '0' && c <= '9' ? digits + 1 : 0;
        if (digits > MAX_DIGIT_RUN) {
            return 0;
        }
    }
    if (percents > ARGUMENTS) {
        return 0;
    }
    void *p = &g_Block;
    static_assert(ARGUMENTS == 64);
    Check(capacity, format.c_str(), ARGS64);
    return 0;
}
