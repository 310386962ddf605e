#include "Trace.h"

#include <cstdarg>
#include <cstdio>

std::atomic<uint32_t> g_TraceLevel{TRACE_ERROR};

// Provisional writer: plain vsnprintf to standard error until the trace file lands.
void TraceMessage(uint32_t level, uint32_t, const char *, const char *, int line, const char *format, ...)
{
    if (level > g_TraceLevel.load(std::memory_order_relaxed)) {
        return;
    }
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::fprintf(stderr, "%s\t[%d]\n", text, line);
}
