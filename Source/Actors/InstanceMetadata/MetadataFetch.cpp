/*
 * Runs one provider's requests in turn, each on a connection of its own, and turns the bodies into
 * UTF-16 texts. GetInstanceMetadata converts the host name once and calls AskOnce per request
 * until one fails or the bus is stopping, so no text is produced unless every request succeeded.
 * For a JSON provider the bodies pass through CombineAnswers into a pool buffer; otherwise answer
 * 0 is handed on as it came. The signature body, where there is one, sits in the slot after the
 * last ordinary request.
 */
#include "MetadataFetch.h"

#include <cstring>

#include "HTTPHelper.h"
#include "Json.h"
#include "Pool.h"
#include "Rtl.h"
#include "SocketHelper.h"
#include "StrHelp.h"
#include "Trace.h"

namespace {
constexpr uint32_t JSON_BUFFER_TAG = PoolTag("imdJ");

// A counted UTF-16 copy of UTF-8 text, freed with the holder.
class WideText {
public:
    WideText() = default;
    ~WideText() { RtlFreeUnicodeString(&Text); }
    WideText(const WideText &) = delete;
    WideText &operator=(const WideText &) = delete;

    UNICODE_STRING Text = {};
};

// One request on a connection of its own; the answer's body on success.
STATUS AskOnce(const char *request, IEventBus *bus, PCUNICODE_STRING host, uint16_t port, bool *quietConnect,
               HTTPHelper::ResponseBody *answer)
{
    ISocket *socket = nullptr;
    STATUS status = SocketHelper::Create(bus, false, &socket);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to create socket: %!STATUS!", status);
        return status;
    }
    const Timestamp timeout = METADATA_TIMEOUT;
    status = SocketHelper::ConnectEx(socket, host, port, &timeout, *quietConnect ? SOCKET_QUIET_TIMEOUTS : 0);
    if (QV_FAILED(status)) {
        // The test must come before the assignment below: with the flag set first, no failed
        // connect would ever be traced.
        if (!*quietConnect) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Connect returned %!STATUS!", status);
        }
        *quietConnect = true;
        socket->Release();
        return status;
    }
    *quietConnect = false;
    // A failure from here on leaves the flag clear, because only the connect counts for it. The
    // socket is released once whatever the outcome.
    status = AskConnected(socket, request, answer);
    socket->Release();
    return status;
}

// The provider's answers as one JSON object of {key: answer} pairs in request order.
STATUS CombineAnswers(const InstanceMetadataProvider *provider, const HTTPHelper::ResponseBody *answers,
                      char *json, uint32_t *length)
{
    const char *keys[METADATA_MAX_REQUESTS];
    uint32_t keyLengths[METADATA_MAX_REQUESTS];
    const char *values[METADATA_MAX_REQUESTS];
    uint32_t valueLengths[METADATA_MAX_REQUESTS];
    for (uint32_t i = 0; i < provider->RequestCount; i++) {
        keys[i] = provider->Requests[i].JsonKey;
        keyLengths[i] = uint32_t(std::strlen(keys[i]));
        // An answer without data goes in as an empty string, so JsonCreateObject is never handed a
        // null value pointer.
        values[i] = answers[i].Data != nullptr ? reinterpret_cast<const char *>(answers[i].Data) : "";
        valueLengths[i] = answers[i].Length;
    }
    *length = METADATA_JSON_BUFFER;
    // The room in json goes in through length, and GetInstanceMetadata afterwards uses the same
    // variable as the length of the text.
    STATUS status =
        JsonCreateObject(json, length, keys, keyLengths, values, valueLengths, provider->RequestCount);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Could not create JSON object: %!STATUS!", status);
    }
    return status;
}

// Owns the pool block for the combined object, so each early return in GetInstanceMetadata frees
// it. The allocation can fail, so Text has to be checked for null before use.
class JsonBuffer {
public:
    JsonBuffer() : Text(static_cast<char *>(AllocatePool(PagedPool, METADATA_JSON_BUFFER, JSON_BUFFER_TAG)))
    {}
    ~JsonBuffer()
    {
        if (Text != nullptr) {
            FreePool(Text, JSON_BUFFER_TAG);
        }
    }
    JsonBuffer(const JsonBuffer &) = delete;
    JsonBuffer &operator=(const JsonBuffer &) = delete;

    char *const Text;
};
} // namespace

STATUS GetInstanceMetadata(const InstanceMetadataProvider *provider, IEventBus *bus, bool *quietConnect,
                           MetadataTexts *texts)
{
    // Taken before anything is asked, so a failed allocation costs no connection. Providers that
    // do not combine their answers take it too.
    JsonBuffer json;
    if (json.Text == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IEventBusStopState *stop = nullptr;
    STATUS status = QueryInterfaceAs(bus, &stop);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to get event bus stop state: %!STATUS!", status);
        return status;
    }
    WideText host;
    status = UTF8StringToUnicodeString(&host.Text, provider->Host, ULONG(std::strlen(provider->Host)));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to convert metadata host string (%s): %!STATUS!",
                 provider->Host, status);
        // stop is a raw reference and must be released by hand on this path, unlike json and host,
        // whose destructors run on return.
        stop->Release();
        return status;
    }
    // The row's requests, then its signature request.
    const uint32_t count = provider->RequestCount + (provider->SignatureRequest != nullptr ? 1 : 0);
    // Provider 1 has one request and a signature, so count is 2 and slots 0 and 1 are used;
    // provider 3 has seven requests and no signature, which fills slots 0 to 6.
    HTTPHelper::ResponseBody answers[METADATA_MAX_REQUESTS];
    for (uint32_t i = 0; i < count && QV_SUCCESS(status); i++) {
        // Stopping ends the loop with a failure status, so answers that have already arrived are
        // dropped as well.
        if (stop->IsStopSignaled() != 0) {
            status = STATUS_CANCELLED;
            break;
        }
        // The round in which i equals RequestCount is the signature's, reached only after all the
        // ordinary requests succeeded.
        const char *request =
            i < provider->RequestCount ? provider->Requests[i].Text : provider->SignatureRequest;
        status = AskOnce(request, bus, &host.Text, provider->Port, quietConnect, &answers[i]);
    }
    stop->Release();
    if (QV_FAILED(status)) {
        return status;
    }

    // Without the JSON step only slot 0 becomes the metadata; a second ordinary request in such a
    // row would be sent and its answer ignored.
    const char *metadata = reinterpret_cast<const char *>(answers[0].Data);
    uint32_t metadataLength = answers[0].Length;
    if (provider->Json) {
        status = CombineAnswers(provider, answers, json.Text, &metadataLength);
        if (QV_FAILED(status)) {
            return status;
        }
        metadata = json.Text;
    }
    status = AnswerToUnicode(metadata, metadataLength, &texts->Metadata);
    // When this second conversion fails, texts->Metadata is already set, so the caller's cleanup
    // of texts must not depend on the returned status.
    if (QV_SUCCESS(status) && provider->SignatureRequest != nullptr) {
        const HTTPHelper::ResponseBody &signature = answers[provider->RequestCount];
        status = AnswerToUnicode(reinterpret_cast<const char *>(signature.Data), signature.Length,
                                 &texts->Signature);
    }
    return status;
}
