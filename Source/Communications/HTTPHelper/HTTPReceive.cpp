// The steps of reading a response that differ between releases: the wait for more bytes, the
// growth of the header block, and the body by Content-Length or by chunks.
#include <algorithm>
#include <cstring>

#include "HTTPResponse.h"
#include "SocketTimeouts.h"
#include "Trace.h"

namespace HTTPHelper {
namespace {
constexpr uint32_t MAX_CHUNK = 0x100000;

// Leaves Chunked untouched when the header is absent. Needs BodyStart, which bounds the header
// search.
STATUS ParseTransferEncoding(Response &response)
{
    size_t value, valueEnd;
    bool hasEnd;
    if (!FindHeader(response, "Transfer-Encoding:", &value, &valueEnd, &hasEnd)) {
        return STATUS_SUCCESS;
    }
    if (!hasEnd) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Malformed Transfer-Encoding HTTP header (no end)");
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Bad HTTP Transfer-Encoding header");
        return STATUS_INVALID_BUFFER_SIZE;
    }
    std::string_view text = response.Text();
    // Checked before "chunked", so a value such as "gzip, chunked" is refused instead of handing
    // out compressed bytes as the body.
    for (std::string_view compressed : {"gzip", "deflate", "compress"}) {
        if (FindNoCase(text, value, valueEnd, compressed) != std::string_view::npos) {
            QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Unhandled compressed HTTP payload");
            return STATUS_UNSUPPORTED_COMPRESSION;
        }
    }
    response.Chunked = FindNoCase(text, value, valueEnd, "chunked") != std::string_view::npos;
    return STATUS_SUCCESS;
}

// The hexadecimal size in front of the line end at lineEnd; false when the line holds anything
// else (chunk extensions are not taken) or a size too large to count.
bool ParseChunkSize(std::string_view text, size_t at, size_t lineEnd, uint64_t *size)
{
    // An empty size line is an error, not a size of 0, which would end the body.
    if (at == lineEnd) {
        return false;
    }
    uint64_t value = 0;
    for (; at < lineEnd; at++) {
        char c = Upper(text[at]);
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) {
            return false;
        }
        // Beyond the chunk limit the exact value no longer matters; stop before it overflows.
        value = value > MAX_CHUNK ? value : value * 16 + uint64_t(digit);
    }
    *size = value;
    return true;
}

// Raw chunks are collected in the header buffer and their data is copied to Body, so MAX_BUFFER
// bounds the headers and the raw chunked data together. Offsets stay valid when ReadMore moves
// that buffer; the data pointer is formed only after the last read for the chunk.
STATUS ReadChunkedBody(Response &response)
{
    size_t at = response.BodyStart;
    for (;;) {
        size_t lineEnd;
        while ((lineEnd = response.Text().find(LINE_END, at)) == std::string_view::npos) {
            STATUS status = response.ReadMore();
            if (QV_FAILED(status)) {
                return status;
            }
        }
        uint64_t size = 0;
        if (!ParseChunkSize(response.Text(), at, lineEnd, &size)) {
            QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Invalid Chunk Buffer Size");
            return STATUS_INVALID_USER_BUFFER;
        }
        // A zero size ends the body without reading on. If it is the first chunk, Body stays null.
        if (size == 0) {
            return STATUS_SUCCESS;
        }
        if (size > MAX_CHUNK) {
            QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Buffer size is too large: %d", int(size));
            return STATUS_BUFFER_TOO_SMALL;
        }
        // With "5", a line end and "hello" starting at offset 100, lineEnd is 101 and data is 103.
        // The loop waits for a HeadersLength of 111, and the next size line starts at 110.
        size_t data = lineEnd + LINE_END.size();
        // The data, its line end and the terminator the buffer's length counts.
        while (response.HeadersLength < data + size + 3) {
            STATUS status = response.ReadMore();
            if (QV_FAILED(status)) {
                return status;
            }
        }
        STATUS status = ExtendAndTerminateBuffer(&response.Body, &response.BodyLength,
                                                 response.Headers + data, uint32_t(size));
        if (QV_FAILED(status)) {
            return status;
        }
        at = data + size + LINE_END.size();
    }
}
} // namespace

// Tries the socket first and waits only while it reports STATUS_PENDING, so bytes already there
// cost no waiting time.
STATUS Receive(ISocket *socket, Timestamp *timeout, const uint8_t **data, uint32_t *count)
{
    STATUS status = socket->Receive(data, count);
    while (status == STATUS_PENDING) {
        // Taken before each wait, so that repeated waits use up one budget instead of each getting
        // the full time-out.
        int64_t start = MonotonicRawNow();
        STATUS waited = socket->WaitForReadable(0, timeout);
        ChargeElapsed(timeout, start);
        if (waited == STATUS_CANCELLED) {
            return waited;
        }
        // A wait that runs out becomes STATUS_IO_TIMEOUT here, before the general failure check,
        // so it can't lead to another read.
        if (waited == STATUS_TIMEOUT) {
            return STATUS_IO_TIMEOUT;
        }
        if (QV_FAILED(waited)) {
            QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "WaitForReceive returned %!STATUS!", waited);
            return waited;
        }
        status = socket->Receive(data, count);
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Receive returned %!STATUS!", status);
        return status;
    }
    // The callers loop until they have enough bytes; an empty read reported as success would let
    // them spin without progress.
    if (*count == 0) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Receive returned %!STATUS!, but 0 bytes were read",
                 status);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Copies the bytes at once, since the next read may replace them in the socket's buffer. Success
// moves Headers, so views taken from Text() earlier must be fetched again.
STATUS Response::ReadMore()
{
    const uint8_t *data = nullptr;
    uint32_t count = 0;
    STATUS status = Receive(Socket, Timeout, &data, &count);
    if (QV_SUCCESS(status)) {
        status = ExtendAndTerminateBuffer(&Headers, &HeadersLength, data, count);
    }
    return status;
}

// Runs after ReadHeaders has set BodyStart. The transfer encoding comes first because it decides
// whether a length is needed: a chunked response ignores Content-Length, any other fails without a
// valid one. The body is read only once the status code is valid.
STATUS ReadStatusAndBody(Response &response)
{
    STATUS status = ParseTransferEncoding(response);
    if (QV_SUCCESS(status) && !response.Chunked) {
        status = ParseContentLength(response);
    }
    if (QV_SUCCESS(status)) {
        status = ParseStatusCode(response);
    }
    if (QV_SUCCESS(status)) {
        status = response.Chunked ? ReadChunkedBody(response) : ReadBodyByLength(response);
    }
    return status;
}

} // namespace HTTPHelper
