// The steps of reading a response that differ between releases: the socket's own wait for more
// bytes (it takes the time spent off the response's time-out), a header block of its own up to
// MAX_BUFFER bytes, and a body by Content-Length only (no transfer encodings).
#include <cstring>

#include "HTTPResponse.h"
#include "Trace.h"

namespace HTTPHelper {

STATUS Receive(ISocket *socket, Timestamp *timeout, const uint8_t **data, uint32_t *count)
{
    STATUS status = socket->Receive(data, count);
    while (status == STATUS_PENDING) {
        STATUS waited = socket->WaitForReadableRemaining(0, timeout);
        if (waited == STATUS_CANCELLED) {
            return waited;
        }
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
    if (*count == 0) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Receive returned %!STATUS!, but 0 bytes were read",
                 status);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

STATUS Response::ReadMore()
{
    const uint8_t *data = nullptr;
    uint32_t count = 0;
    STATUS status = Receive(Socket, Timeout, &data, &count);
    if (QV_FAILED(status)) {
        return status;
    }
    uint32_t kept = Headers == nullptr ? 0 : HeadersLength - 1;
    uint64_t size = uint64_t(kept) + count;
    if (size > MAX_BUFFER) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Header size is too large: %d", int(size));
        return STATUS_BUFFER_TOO_SMALL;
    }
    // One byte more for the terminator the length counts.
    auto *grown = static_cast<uint8_t *>(AllocatePool(PagedPool, size + 1, BUFFER_TAG));
    if (grown == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Unable to allocate memory for Receive");
        return STATUS_NO_MEMORY;
    }
    if (Headers != nullptr) {
        std::memcpy(grown, Headers, kept);
        FreePool(Headers, BUFFER_TAG);
    }
    std::memcpy(grown + kept, data, count);
    grown[size] = 0;
    Headers = grown;
    HeadersLength = uint32_t(size + 1);
    return STATUS_SUCCESS;
}

STATUS ReadStatusAndBody(Response &response)
{
    STATUS status = ParseContentLength(response);
    if (QV_SUCCESS(status)) {
        status = ParseStatusCode(response);
    }
    if (QV_SUCCESS(status)) {
        status = ReadBodyByLength(response);
    }
    return status;
}

} // namespace HTTPHelper
