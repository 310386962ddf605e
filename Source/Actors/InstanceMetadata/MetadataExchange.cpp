/*
 * Carries one HTTP request over an already connected socket and turns answer bytes into UTF-16
 * strings. In AskConnected each step runs only if the one before succeeded, so the first failure
 * decides the status returned.
 */
#include "MetadataExchange.h"

#include <cstring>

#include "Rtl.h"
#include "StrHelp.h"
#include "Trace.h"

namespace {
constexpr uint32_t HTTP_SUCCESS_FIRST = 200;
constexpr uint32_t HTTP_SUCCESS_LAST = 299;
} // namespace

MetadataTexts::~MetadataTexts()
{
    RtlFreeUnicodeString(&Metadata);
    RtlFreeUnicodeString(&Signature);
}

STATUS AskConnected(ISocket *socket, const char *request, HTTPHelper::ResponseBody *answer)
{
    const Timestamp timeout = METADATA_TIMEOUT;
    uint32_t code = 0;
    // The length comes from strlen, so the request must be NUL-terminated text without embedded
    // NULs.
    STATUS status = socket->Send(request, uint32_t(std::strlen(request)), -1, &timeout);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Send returned %!STATUS!", status);
    } else if (status = HTTPHelper::RecvHTTPResponse(socket, &timeout, &answer->Data, &answer->Length, &code);
               QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "RecvHTTPResponse returned %!STATUS!", status);
    } else if (code < HTTP_SUCCESS_FIRST || code > HTTP_SUCCESS_LAST) {
        // For example, a 404 was received without error but still counts as a failure.
        status = STATUS_METADATA_NOT_SERVED;
    }
    socket->Disconnect();
    return status;
}

STATUS AnswerToUnicode(const char *text, uint32_t length, PUNICODE_STRING converted)
{
    // *converted is not touched here, so the caller must pass in an empty string.
    if (length == 0) {
        return STATUS_SUCCESS;
    }
    STATUS status = UTF8StringToUnicodeString(converted, text, length);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Could not convert %.1000s to Unicode: %!STATUS!", text, status);
        *converted = {};
    }
    return status;
}
