// Judging an HTTP proxy's reply to CONNECT as it arrives: once 13 bytes are in, it must be an
// HTTP/1.x status line with status 200, and it is complete when it ends with an empty line.
// The reply must fit in 2047 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Status.h"

inline constexpr size_t PROXY_REPLY_BUFFER_SIZE = 2048;

// The proxy's reply was not an HTTP status line, or it had no end within the reply buffer.
inline constexpr STATUS STATUS_QV_PROXY_MALFORMED_RESPONSE = MakeStatus(0xE0020019);
// The proxy answered with a status other than 200.
inline constexpr STATUS STATUS_QV_PROXY_REFUSED = MakeStatus(0xE002001A);

// The reply so far (terminated at reply[length]): STATUS_SUCCESS when it is complete and says
// 200, STATUS_PENDING when more must be read, else the failure (logged).
STATUS CheckProxyReply(const char *reply, size_t length);
