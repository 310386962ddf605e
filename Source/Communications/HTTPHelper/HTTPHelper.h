// Reads one complete HTTP/1.1 response from a connected socket: the header block, the status
// code, and the body by Content-Length or (in the current release, HTTPReceive.cpp) by chunked
// transfer encoding, all within one time-out
// budget and fixed size limits. Used over the container engine's Unix socket and plain HTTP to
// metadata services; the replies are small.
#pragma once

#include <cstdint>

#include "ISocket.h"
#include "Pool.h"

namespace HTTPHelper {

// The pool tag of growing buffers and of the body handed out.
inline constexpr uint32_t BUFFER_TAG = PoolTag("ima0");
// A growing buffer holds at most this many bytes, its terminator included.
inline constexpr uint32_t MAX_BUFFER = 0x100000;
inline constexpr uint32_t MAX_CONTENT_LENGTH = 32768;

// Appends count bytes to a growing buffer: a pool block whose length counts one terminating NUL
// after the data (an empty buffer is null with length 0). STATUS_BUFFER_TOO_SMALL, with the
// buffer unchanged, when the result would exceed MAX_BUFFER.
STATUS ExtendAndTerminateBuffer(uint8_t **buffer, uint32_t *length, const uint8_t *data, uint32_t count);

// One non-empty read. The data lies in the socket's own buffer until its next read. The time
// the waits took is taken off *timeout (null: no limit).
STATUS Receive(ISocket *socket, Timestamp *timeout, const uint8_t **data, uint32_t *count);

// Reads one response. On success the caller owns *body (a pool block under BUFFER_TAG with a
// NUL after the data, or null for an empty chunked body) and gets its length and the status
// code; on failure the three stay null and 0. The caller's time-out is not changed.
STATUS RecvHTTPResponse(ISocket *socket, const Timestamp *timeout, uint8_t **body, uint32_t *bodyLength,
                        uint32_t *statusCode);

// Holds a body that RecvHTTPResponse handed out and frees it at the end of its scope.
class ResponseBody {
public:
    ResponseBody() = default;
    ~ResponseBody();
    ResponseBody(const ResponseBody &) = delete;
    ResponseBody &operator=(const ResponseBody &) = delete;

    uint8_t *Data = nullptr;
    uint32_t Length = 0;
};

} // namespace HTTPHelper
