/*
 * Builds the packet that asks the download server for a file and reads the single reply to it. A
 * request lives in a pool block that BuildFileGetRequest hands out and FreeFileGetRequest takes
 * back. ReceiveGetResponse reads the common header through a ChunkReader and passes that same
 * reader on to ReceiveSuccess or ReceiveFailure, because the chunk that ended the header may
 * already hold what follows it. File data goes to the sink chunk by chunk, while a failure's text
 * is read whole and converted to UTF-16.
 */
#include "LfoProtocol.h"

#include <algorithm>
#include <cstring>

#include "CloudPackets.h"
#include "Rtl.h"
#include "SafeInt.h"
#include "StrHelp.h"
#include "Trace.h"

namespace {
constexpr uint32_t LFO_REQUEST_TAG = PoolTag("LfRq");
constexpr uint32_t LFO_MESSAGE_TAG = PoolTag("LfMs");

// Magic and type as one big-endian word, so a single comparison checks both bytes: SUCCESS is 0x9F
// << 8 | 2 = 0x9F02.
constexpr uint16_t TypeWord(LfoPacketType type)
{
    return uint16_t(LFO_MAGIC << 8 | type);
}

// Exact reads over the chunks; what a chunk holds beyond a read is kept for the next one.
class ChunkReader {
public:
    explicit ChunkReader(ReplyChunks *chunks) : m_Chunks(chunks) {}

    // Asked for 8 bytes from chunks of 5 and 10, this copies 5, then 3, and keeps 7 for the next
    // read. A count of 0 succeeds without asking for a chunk; after a failure the buffer may be
    // partly filled.
    STATUS ReceiveAll(uint8_t *buffer, uint32_t count)
    {
        while (count != 0) {
            // A new chunk is fetched only once the current one is used up, since Next ends the
            // validity of the bytes m_Data points to.
            if (m_Length == 0) {
                STATUS status = m_Chunks->Next(&m_Data, &m_Length);
                if (QV_FAILED(status)) {
                    return status;
                }
            }
            const uint32_t taken = std::min(count, m_Length);
            std::memcpy(buffer, m_Data, taken);
            buffer += taken;
            count -= taken;
            m_Data += taken;
            m_Length -= taken;
        }
        return STATUS_SUCCESS;
    }

    // What is left of the current chunk (possibly nothing); taken by the caller.
    void TakeLeftover(const uint8_t **data, uint32_t *length)
    {
        *data = m_Data;
        *length = m_Length;
        // Marks the chunk as used, so its bytes are not read twice; the pointer handed out holds
        // until the next chunk is fetched.
        m_Length = 0;
    }

    // Goes past whatever the reader still keeps, so TakeLeftover has to come first.
    STATUS NextChunk(const uint8_t **data, uint32_t *length) { return m_Chunks->Next(data, length); }

private:
    ReplyChunks *m_Chunks;
    const uint8_t *m_Data = nullptr;
    uint32_t m_Length = 0;
};

// The announced size counts the whole packet: a size of 3012 means 12 fixed bytes and 3000 bytes
// of data.
STATUS ReceiveSuccess(ChunkReader &reader, uint32_t size, ReplySink *sink, uint64_t *written)
{
    // Read only to move past the u32 between header and data.
    uint8_t unused[LFO_SUCCESS_SIZE - LFO_HEADER_SIZE];
    STATUS status = reader.ReceiveAll(unused, sizeof(unused));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Failed to receive LFOPROTO_SUCCESS: %!STATUS!", status);
        return status;
    }
    uint32_t remaining = 0;
    // A size below 12 fails here instead of wrapping to a huge remainder.
    status = RtlULongSub(size, LFO_SUCCESS_SIZE, &remaining);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Could not compute remaining size left after header: %!STATUS!",
                 status);
        return status;
    }
    const uint8_t *data = nullptr;
    uint32_t length = 0;
    reader.TakeLeftover(&data, &length);
    // Data that came along with the header must fit the announced size: 100 bytes here against 90
    // announced fail before the sink sees anything.
    if (length > remaining) {
        status = STATUS_INTEGER_OVERFLOW;
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Could not compute remaining size left: %!STATUS!", status);
        return status;
    }
    bool first = true;
    // The first pass handles the leftover, which may be empty; later passes handle a fresh chunk
    // each.
    for (;;) {
        if (length != 0) {
            // Cuts a later chunk at the announced end; the first pass was already checked against
            // it.
            const uint32_t taken = std::min(length, remaining);
            status = sink->Write(data, taken);
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD,
                         first ? "Could not write first data to file: %!STATUS!"
                               : "Could not write additional data to file: %!STATUS!",
                         status);
                return status;
            }
            *written += taken;
            remaining -= taken;
        }
        first = false;
        // Tested before the next fetch, which would otherwise wait for bytes the server never
        // announced. A reply without data ends here on the first pass.
        if (remaining == 0) {
            return STATUS_SUCCESS;
        }
        status = reader.NextChunk(&data, &length);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Receive error: %!STATUS!", status);
            return status;
        }
    }
}

// A failure read completely returns STATUS_QV_DOWNLOAD_SERVER_FAILURE, never STATUS_SUCCESS. Code
// can be set even when reading the message then fails.
STATUS ReceiveFailure(ChunkReader &reader, uint32_t size, ServerFailure *failure)
{
    uint8_t head[LFO_FAILURE_SIZE - LFO_HEADER_SIZE];
    STATUS status = reader.ReceiveAll(head, sizeof(head));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Failed to receive LFOPROTO_FAILURE: %!STATUS!", status);
        return status;
    }
    failure->Code = GetBigEndian16(head);
    uint32_t messageBytes = 0;
    status = RtlULongSub(size, LFO_FAILURE_SIZE, &messageBytes);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Could not compute error string length: %!STATUS!", status);
        return status;
    }
    // The peer sizes the message: bounded before anything is allocated for it.
    if (messageBytes > LFO_MAX_MESSAGE_BYTES) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Could not convert error message length to short: %!STATUS!",
                 STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    // The extra byte keeps the block non-empty when the message has no text.
    auto *utf8 = static_cast<char *>(AllocatePool(PagedPool, messageBytes + 1, LFO_MESSAGE_TAG));
    if (utf8 == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Could not allocate error message buffer");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = reader.ReceiveAll(reinterpret_cast<uint8_t *>(utf8), messageBytes);
    // Set by a first conversion without an output buffer, which only measures; the second one
    // fills the string.
    ULONG unicodeBytes = 0;
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Failed to receive error message: %!STATUS!", status);
    } else if (status = RtlUTF8ToUnicodeN(nullptr, 0, &unicodeBytes, utf8, messageBytes); QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Unexpected status from RtlUTF8ToUnicodeN: %!STATUS!", status);
    } else if (failure->Message = AllocateUnicodeString(unicodeBytes / sizeof(WCHAR), PagedPool);
               failure->Message == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Could not allocate unicodeErrorMessage");
        // The measuring call left a success status behind, so the failure must be set by hand.
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else if (status = RtlUTF8ToUnicodeN(failure->Message->Buffer, failure->Message->MaximumLength,
                                          &unicodeBytes, utf8, messageBytes);
               QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Could not Convert utf8 error string: %!STATUS!", status);
    } else {
        // The cast loses nothing: a UTF-8 byte yields at most one UTF-16 unit, so 0x7FFF bytes
        // give at most 0xFFFE.
        failure->Message->Length = USHORT(unicodeBytes);
        status = STATUS_QV_DOWNLOAD_SERVER_FAILURE;
    }
    // Every branch above falls through to here, so the UTF-8 copy is freed once on each path.
    FreePool(utf8, LFO_MESSAGE_TAG);
    if (status != STATUS_QV_DOWNLOAD_SERVER_FAILURE && failure->Message != nullptr) {
        FreeAllocatedString(failure->Message);
        failure->Message = nullptr;
    }
    return status;
}
} // namespace

// The name follows the 28 fixed bytes as UTF-8 without a terminator, so a 32-character ASCII name
// makes a 60-byte packet. On failure *packet is null and *size is untouched.
STATUS BuildFileGetRequest(const uint8_t (&agentId)[LFO_AGENT_ID_SIZE], uint32_t offset,
                           PCUNICODE_STRING name, uint8_t **packet, uint32_t *size)
{
    *packet = nullptr;
    ULONG nameBytes = 0;
    STATUS status = RtlUnicodeToUTF8N(nullptr, 0, &nameBytes, name->Buffer, name->Length);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD,
                 "Received error from RtlUnicodeToUTF8N in call to get size: %!STATUS!", status);
        return status;
    }
    uint32_t total = 0;
    status = RtlULongAdd(LFO_REQUEST_SIZE, nameBytes, &total);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Could not add to size of LFOPROTO_REQUEST: %!STATUS!", status);
        return status;
    }
    auto *request = static_cast<uint8_t *>(AllocatePool(PagedPool, total, LFO_REQUEST_TAG));
    if (request == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Could not allocate LFOPROTO_REQUEST");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    request[0] = LFO_MAGIC;
    request[1] = LFOPROTO_REQUEST;
    PutBigEndian16(request + 2, LFO_VERSION);
    // The size field covers the whole packet, header included.
    PutBigEndian32(request + 4, total);
    std::memcpy(request + LFO_HEADER_SIZE, agentId, LFO_AGENT_ID_SIZE);
    PutBigEndian32(request + LFO_HEADER_SIZE + LFO_AGENT_ID_SIZE, offset);
    status = RtlUnicodeToUTF8N(reinterpret_cast<char *>(request + LFO_REQUEST_SIZE), nameBytes, &nameBytes,
                               name->Buffer, name->Length);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD,
                 "Received error from RtlUnicodeToUTF8N in call to get data: %!STATUS!", status);
        FreePool(request, LFO_REQUEST_TAG);
        return status;
    }
    *packet = request;
    *size = total;
    return STATUS_SUCCESS;
}

// The tag must match the one the block was allocated with.
void FreeFileGetRequest(uint8_t *packet)
{
    FreePool(packet, LFO_REQUEST_TAG);
}

STATUS ReceiveGetResponse(ReplyChunks *chunks, ReplySink *sink, uint64_t *written, ServerFailure *failure)
{
    ChunkReader reader(chunks);
    uint8_t header[LFO_HEADER_SIZE];
    STATUS status = reader.ReceiveAll(header, sizeof(header));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Failed to receive CLOUD_COMMON_HEADER: %!STATUS!", status);
        return status;
    }
    // Not checked here: each reader subtracts its own fixed part and refuses a size too small for
    // it.
    const uint32_t size = GetBigEndian32(header + 4);
    switch (GetBigEndian16(header)) {
    case TypeWord(LFOPROTO_SUCCESS):
        return ReceiveSuccess(reader, size, sink, written);
    case TypeWord(LFOPROTO_FAILURE):
        return ReceiveFailure(reader, size, failure);
    default:
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Received bad message from LFO Download Server");
        return STATUS_UNSUCCESSFUL;
    }
}
