/*
 * Decides from the bytes received so far whether a proxy has opened the tunnel, refused it or
 * needs more reading.
 */
#include "ProxyReply.h"

#include <cstdio>
#include <cstring>

#include "Trace.h"

namespace {
// The shortest reply that can hold "HTTP/1.x nnn".
constexpr size_t STATUS_LINE_MIN = 13;
} // namespace

STATUS CheckProxyReply(const char *reply, size_t length)
{
    // A shorter reply stays pending: judged at 11 bytes, "HTTP/1.1 20" would read as status 20 and
    // be refused.
    if (length >= STATUS_LINE_MIN) {
        unsigned code = 0;
        if (std::strncmp(reply, "HTTP", 4) != 0 || std::sscanf(reply, "HTTP/1.%*c %u", &code) != 1) {
            QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Malformed response from proxy");
            return STATUS_QV_PROXY_MALFORMED_RESPONSE;
        }
        if (code != 200) {
            QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "The proxy server returned a non-success status: %u",
                     code);
            return STATUS_QV_PROXY_REFUSED;
        }
        if (std::memcmp(reply + length - 4, "\r\n\r\n", 4) == 0) {
            return STATUS_SUCCESS;
        }
    }
    // Comes after the completeness test, so a good reply of exactly 2047 bytes still succeeds.
    if (length >= PROXY_REPLY_BUFFER_SIZE - 1) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Malformed response from proxy (too long)");
        return STATUS_QV_PROXY_MALFORMED_RESPONSE;
    }
    return STATUS_PENDING;
}
