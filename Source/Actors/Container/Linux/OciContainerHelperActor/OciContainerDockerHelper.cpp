/*
 * Each query opens a new Unix socket connection to the container engine, sends one GET and parses
 * the JSON body into a newly allocated record. The Get methods choose the path and the parser; the
 * templates above them build the request text, fetch the body through Query and run the parser
 * over it. The record moves to the caller only after every step has succeeded, so a failed call
 * leaves the caller's pointer as it was.
 */
#include "OciContainerDockerHelper.h"

#include <cstdio>
#include <cstring>

#include "HTTPHelper.h"
#include "Trace.h"
#include "UnixSocket.h"

namespace {
constexpr uint32_t HTTP_OK = 200;
// Room for "/containers/" + id + "/json".
constexpr size_t PATH_TEXT_SIZE = 96;
// Room for the request on the longest path.
constexpr size_t REQUEST_TEXT_SIZE = PATH_TEXT_SIZE + 64;

using IdText = char[OCI_ID_HEX_CHARACTERS + 1];

// The id as 64 lower-case hexadecimal characters.
void RenderId(const uint8_t (&id)[OCI_ID_BYTES], IdText &text)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (uint32_t i = 0; i < OCI_ID_BYTES; i++) {
        // The high half of a byte comes first: 0xA7 at i = 1 puts 'a' into text[2] and '7' into
        // text[3].
        text[2 * i] = DIGITS[id[i] >> 4];
        text[2 * i + 1] = DIGITS[id[i] & 0xF];
    }
    text[OCI_ID_HEX_CHARACTERS] = '\0';
}

template <class Record> STATUS NewRecord(std::unique_ptr<Record> *record, const char *failure)
{
    record->reset(new Record);
    if (*record == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, failure);
        return STATUS_NO_MEMORY;
    }
    return STATUS_SUCCESS;
}

// GETs the path and walks a successful reply into the record.
template <class Record>
STATUS QueryInto(OciContainerDockerHelper *helper, const char *path,
                 bool (*parse)(const char *, uint32_t, Record *), Record *record, const char *parseFailure)
{
    char request[REQUEST_TEXT_SIZE];
    // The longest path has 12 + 64 + 5 = 81 characters and the fixed text adds 38, so 119
    // characters and the terminator fit into the 160 bytes.
    std::snprintf(request, sizeof(request), "GET %s HTTP/1.1\r\nHost: tavrin-sensor\r\n\r\n", path);
    HTTPHelper::ResponseBody body;
    STATUS status = helper->Query(request, &body);
    if (QV_FAILED(status)) {
        return status;
    }
    // The parser may have filled part of the record before it returns false, so callers must not
    // use the record after a failure.
    if (!parse(reinterpret_cast<const char *>(body.Data), body.Length, record)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, parseFailure);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// Asks for one record by id: /<collection>/<id>/json.
template <class Record>
STATUS QueryById(OciContainerDockerHelper *helper, const char *collection, const uint8_t (&id)[OCI_ID_BYTES],
                 bool (*parse)(const char *, uint32_t, Record *), const char *allocationFailure,
                 std::unique_ptr<Record> *info)
{
    std::unique_ptr<Record> record;
    STATUS status = NewRecord(&record, allocationFailure);
    if (QV_FAILED(status)) {
        return status;
    }
    IdText idText;
    RenderId(id, idText);
    char path[PATH_TEXT_SIZE];
    std::snprintf(path, sizeof(path), "/%s/%s/json", collection, idText);
    status = QueryInto(helper, path, parse, record.get(), "Couldn't Parse JSON");
    // On failure the record is freed here, along with whatever the parser had already stored in
    // it.
    if (QV_SUCCESS(status)) {
        *info = std::move(record);
    }
    return status;
}
} // namespace

STATUS OciContainerDockerHelper::Query(const char *request, HTTPHelper::ResponseBody *body)
{
    auto *socket = new UnixSocket(m_Owner);
    if (socket == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to create socket, no mem");
        return STATUS_NO_MEMORY;
    }
    uint32_t code = 0;
    // From here on no path returns before the Release below; an early return would leak the
    // socket.
    STATUS status = socket->Initialize();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to initialize socket, returned %!STATUS!", status);
    } else if (status = socket->ConnectUnix(OCI_DOCKER_SOCKET_PATH); QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Connect returned %!STATUS!", status);
    } else {
        const Timestamp timeout = OCI_QUERY_TIMEOUT;
        // Only the text goes out, not its terminator. The send and the receive are each given the
        // same timeout value.
        status = socket->Send(request, uint32_t(std::strlen(request)), -1, &timeout);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Send Query returned %!STATUS!", status);
        } else if (status = HTTPHelper::RecvHTTPResponse(socket, &timeout, &body->Data, &body->Length, &code);
                   QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "RecvHTTPResponse returned %!STATUS!", status);
        }
        // This runs after a failed send or receive too, but not when the connection was never
        // made.
        socket->Disconnect();
    }
    socket->Release();
    if (QV_FAILED(status)) {
        return status;
    }
    // The empty body is tested before the status code, so a 404 without a body gives
    // STATUS_INVALID_BUFFER_SIZE and not STATUS_UNEXPECTED_HTTP_STATUS.
    if (body->Length == 0) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Json response too short");
        return STATUS_INVALID_BUFFER_SIZE;
    }
    if (code != HTTP_OK) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Invalid Status Code: %d", int(code));
        return STATUS_UNEXPECTED_HTTP_STATUS;
    }
    return STATUS_SUCCESS;
}

STATUS OciContainerDockerHelper::GetContainerInfo(const uint8_t (&id)[OCI_ID_BYTES],
                                                  std::unique_ptr<ContainerInfo> *info)
{
    return QueryById(this, "containers", id, ParseContainerInspectJson,
                     "Couldn't Allocate Memory For ContainerInfo", info);
}

STATUS OciContainerDockerHelper::GetImageInfo(const uint8_t (&id)[OCI_ID_BYTES],
                                              std::unique_ptr<ImageInfo> *info)
{
    return QueryById(this, "images", id, ParseImageJson, "Couldn't Allocate Memory For ImageInfo", info);
}

STATUS OciContainerDockerHelper::GetEngineInfo(std::unique_ptr<EngineInfo> *info)
{
    std::unique_ptr<EngineInfo> record;
    STATUS status = NewRecord(&record, "Couldn't Allocate Memory For EngineInfo");
    if (QV_SUCCESS(status)) {
        // Both replies are parsed into the same record, each adding the members it has. If /info
        // fails, the version already read is dropped with the record, so the caller gets both
        // answers or nothing.
        status =
            QueryInto(this, "/version", ParseInfoVersionJson, record.get(), "Couldn't Parse Version JSON");
    }
    if (QV_SUCCESS(status)) {
        status = QueryInto(this, "/info", ParseInfoVersionJson, record.get(), "Couldn't Parse Info JSON");
    }
    if (QV_SUCCESS(status)) {
        *info = std::move(record);
    }
    return status;
}
