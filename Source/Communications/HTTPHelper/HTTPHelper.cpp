/*
 * Drives the reading of one response in a fixed order on a single Response object.
 * RecvHTTPResponse first has ReadHeaders collect bytes until the blank line, then
 * ReadStatusAndBody picks the way the body is read. The parsers here search only the header block,
 * which ends at BodyStart, and store what they find in the Response. Positions are kept as offsets
 * because the header buffer moves whenever it grows. Until the body is handed to the caller, the
 * Response owns both buffers, so an early return needs no cleanup.
 */
#include "HTTPHelper.h"

#include <cstring>
#include <string_view>

#include "HTTPResponse.h"
#include "Trace.h"

namespace HTTPHelper {
namespace {
constexpr uint32_t MIN_STATUS_CODE = 100;
constexpr uint32_t MAX_STATUS_CODE = 599;
// The end of the last header line followed by an empty line; the body starts right behind these
// four characters.
constexpr std::string_view BLANK_LINE = "\r\n\r\n";

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// A decimal number behind optional blanks, saturating far above any limit checked here.
int64_t ParseDecimal(std::string_view text, size_t at)
{
    while (at < text.size() && IsBlank(text[at])) {
        at++;
    }
    int64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; at++) {
        // Once the value reaches INT32_MAX, further digits are skipped, so ten times a smaller
        // value still fits in 64 bits. For 99999999999 the result stays at 9999999999, which the
        // range checks reject. Text without a leading digit gives 0.
        value = value >= INT32_MAX ? value : value * 10 + (text[at] - '0');
    }
    return value;
}

STATUS ReadHeaders(Response &response)
{
    size_t blank;
    // Searches from the start after each read, so a blank line split over two reads is still
    // found. Bytes behind it may already belong to the body; they stay in the buffer for the body
    // readers.
    while ((blank = response.Text().find(BLANK_LINE)) == std::string_view::npos) {
        STATUS status = response.ReadMore();
        if (QV_FAILED(status)) {
            return status;
        }
    }
    response.BodyStart = blank + BLANK_LINE.size();
    return STATUS_SUCCESS;
}
} // namespace

// Changes ASCII letters only and ignores the locale; other bytes pass unchanged.
char Upper(char c)
{
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

// The first match of the pattern at or after start, comparing in upper case, that starts before
// end; npos when none.
size_t FindNoCase(std::string_view text, size_t start, size_t end, std::string_view pattern)
{
    // Only the start of a match is bound by end; its tail may run past end but not past the text.
    for (size_t at = start; at < end && at + pattern.size() <= text.size(); at++) {
        size_t i = 0;
        while (i < pattern.size() && Upper(text[at + i]) == Upper(pattern[i])) {
            i++;
        }
        if (i == pattern.size()) {
            return at;
        }
    }
    return std::string_view::npos;
}

// The value of a header, from behind its colon to its line end; the searches stop at the blank
// line, so a body that mentions a header name is not taken for one.
bool FindHeader(const Response &response, std::string_view name, size_t *value, size_t *valueEnd,
                bool *hasEnd)
{
    std::string_view text = response.Text();
    size_t at = FindNoCase(text, 0, response.BodyStart, name);
    if (at == std::string_view::npos) {
        return false;
    }
    *value = at + name.size();
    *valueEnd = FindNoCase(text, *value, response.BodyStart, LINE_END);
    *hasEnd = *valueEnd != std::string_view::npos;
    return true;
}

// Accepts 1 to MAX_CONTENT_LENGTH. A value without digits parses as 0 and is refused like an
// explicit 0. ContentLength is set only on success, so ReadBodyByLength can rely on the range.
STATUS ParseContentLength(Response &response)
{
    size_t value, valueEnd;
    bool hasEnd;
    if (!FindHeader(response, "Content-Length:", &value, &valueEnd, &hasEnd)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "No Content-Length HTTP header");
    } else if (!hasEnd) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Malformed Content-Length HTTP header (no end)");
    } else {
        int64_t length = ParseDecimal(response.Text(), value);
        if (length >= 1 && length <= MAX_CONTENT_LENGTH) {
            response.ContentLength = uint32_t(length);
            return STATUS_SUCCESS;
        }
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Unsupported Content-Length value: %d", int(length));
    }
    QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Received HTTP response but no Content-Length header");
    return STATUS_INVALID_BUFFER_SIZE;
}

STATUS ParseStatusCode(Response &response)
{
    std::string_view text = response.Text();
    size_t http = FindNoCase(text, 0, response.BodyStart, "HTTP");
    size_t first = http == std::string_view::npos ? http : text.find(' ', http);
    // Both spaces must lie before BodyStart, so a space in the body can't complete the status
    // line.
    size_t second = first == std::string_view::npos || first >= response.BodyStart
                        ? std::string_view::npos
                        : text.find(' ', first + 1);
    if (http == std::string_view::npos) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "No HTTP in headers");
    } else if (first == std::string_view::npos || first >= response.BodyStart) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "No space in HTTP status line");
    } else if (second == std::string_view::npos || second >= response.BodyStart) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "No second space in HTTP status line");
    } else {
        // For "HTTP/1.1 200 OK" the spaces are at 8 and 12, so parsing starts at 9 and the cut at
        // 12 leaves 200. Two adjacent spaces leave no digits, giving 0, which is out of range.
        int64_t code = ParseDecimal(text.substr(0, second), first + 1);
        if (code >= MIN_STATUS_CODE && code <= MAX_STATUS_CODE) {
            response.StatusCode = uint32_t(code);
            return STATUS_SUCCESS;
        }
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Unsupported status code value: %d", int(code));
    }
    QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Received HTTP response but no valid status code");
    return STATUS_INVALID_BUFFER_SIZE;
}

// Needs ContentLength and BodyStart to be set. The block is allocated once at its final size, with
// one byte more for the NUL, so later reads go straight into it and the header buffer no longer
// grows.
STATUS ReadBodyByLength(Response &response)
{
    response.Body =
        static_cast<uint8_t *>(AllocatePool(PagedPool, size_t(response.ContentLength) + 1, BUFFER_TAG));
    if (response.Body == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Unable to allocate memory for Receive");
        return STATUS_NO_MEMORY;
    }
    std::string_view text = response.Text();
    // The header reads may have brought in part of the body, or more than all of it. With a length
    // of 10 and 4 bytes at hand, taken starts at 4; if the next read gives 9 bytes, 6 are copied
    // and the loop ends.
    uint32_t taken = uint32_t(std::min<size_t>(text.size() - response.BodyStart, response.ContentLength));
    std::memcpy(response.Body, text.data() + response.BodyStart, taken);
    while (taken < response.ContentLength) {
        const uint8_t *data = nullptr;
        uint32_t count = 0;
        STATUS status = Receive(response.Socket, response.Timeout, &data, &count);
        if (QV_FAILED(status)) {
            // The partly filled block stays in response.Body, where the destructor frees it.
            return status;
        }
        // Bytes beyond the announced length are dropped.
        uint32_t fits = std::min(count, response.ContentLength - taken);
        std::memcpy(response.Body + taken, data, fits);
        taken += fits;
    }
    response.Body[taken] = 0;
    response.BodyLength = response.ContentLength;
    return STATUS_SUCCESS;
}

// The new data must not lie inside *buffer, since the old block is freed before the data is
// copied. Pointers into the old block are invalid after success.
STATUS ExtendAndTerminateBuffer(uint8_t **buffer, uint32_t *length, const uint8_t *data, uint32_t count)
{
    // Added in 64 bits so that the sum can't wrap before the limit check.
    uint64_t total = uint64_t(*length) + count;
    if (total > MAX_BUFFER) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Buffer size is too large: %d", int(total));
        return STATUS_BUFFER_TOO_SMALL;
    }
    bool empty = *buffer == nullptr;
    uint64_t size = empty ? total + 1 : total;
    auto *grown = static_cast<uint8_t *>(AllocatePool(PagedPool, size, BUFFER_TAG));
    if (grown == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Unable to allocate memory");
        return STATUS_NO_MEMORY;
    }
    // The old terminator is overwritten by the new data. Adding 5 bytes to an empty buffer gives
    // length 6; adding 3 more keeps 5, puts the new NUL at index 8 and gives length 9.
    uint32_t kept = empty ? 0 : *length - 1;
    if (!empty) {
        std::memcpy(grown, *buffer, kept);
        FreePool(*buffer, BUFFER_TAG);
    }
    std::memcpy(grown + kept, data, count);
    grown[kept + count] = 0;
    *buffer = grown;
    *length = uint32_t(size);
    return STATUS_SUCCESS;
}

STATUS RecvHTTPResponse(ISocket *socket, const Timestamp *timeout, uint8_t **body, uint32_t *bodyLength,
                        uint32_t *statusCode)
{
    *body = nullptr;
    *bodyLength = 0;
    *statusCode = 0;
    // The waits count down this copy, so all reads of the response share one budget.
    Timestamp remaining = timeout != nullptr ? *timeout : 0;
    Response response{socket, timeout != nullptr ? &remaining : nullptr};
    STATUS status = ReadHeaders(response);
    if (QV_SUCCESS(status)) {
        status = ReadStatusAndBody(response);
    }
    if (QV_FAILED(status)) {
        return status;
    }
    *body = response.Body;
    // Ownership passes to the caller here; without the reset the destructor would free the block
    // just handed out.
    response.Body = nullptr;
    // A growing body's length counts its terminator; the caller gets the data length.
    *bodyLength = response.Chunked && *body != nullptr ? response.BodyLength - 1 : response.BodyLength;
    *statusCode = response.StatusCode;
    return STATUS_SUCCESS;
}

Response::~Response()
{
    if (Headers != nullptr) {
        FreePool(Headers, BUFFER_TAG);
    }
    if (Body != nullptr) {
        FreePool(Body, BUFFER_TAG);
    }
}

ResponseBody::~ResponseBody()
{
    // Data must be null or a pool block under BUFFER_TAG.
    if (Data != nullptr) {
        FreePool(Data, BUFFER_TAG);
    }
}

} // namespace HTTPHelper
