// The large-file download protocol (big-endian, the cloud's 8-byte common header with magic
// 0x9F): the agent's request, and the reader of the server's reply, which is either SUCCESS
// followed by the file's data from the requested offset, or FAILURE with an error code and text.
//
// The reply reader works over chunks as a socket delivers them and writes the data to a sink, so
// it runs the same on a socket and on bytes in memory.
#pragma once

#include <cstdint>

#include "RtlTypes.h"

inline constexpr uint8_t LFO_MAGIC = 0x9F;
inline constexpr uint16_t LFO_VERSION = 1;

enum LfoPacketType : uint8_t {
    LFOPROTO_REQUEST = 1,
    LFOPROTO_SUCCESS = 2,
    LFOPROTO_FAILURE = 3,
};

inline constexpr uint32_t LFO_HEADER_SIZE = 8;
inline constexpr uint32_t LFO_AGENT_ID_SIZE = 16;
// Request: header, AgentId, u32 offset, then the name.
inline constexpr uint32_t LFO_REQUEST_SIZE = 28;
// Success: header and a u32, then the data.
inline constexpr uint32_t LFO_SUCCESS_SIZE = 12;
// Failure: header, u16 code, six unused bytes, then the message.
inline constexpr uint32_t LFO_FAILURE_SIZE = 16;
// The failure code for a start offset the server cannot serve.
inline constexpr uint16_t LFO_ERROR_INVALID_OFFSET = 1;
// Longest failure message taken: its UTF-16 form must fit a counted string.
inline constexpr uint32_t LFO_MAX_MESSAGE_BYTES = 0x7FFF;

// The server answered FAILURE: its code and message are handed out.
inline constexpr STATUS STATUS_QV_DOWNLOAD_SERVER_FAILURE = MakeStatus(0xE0020006);

// The request for the name from the offset, in a new block (FreeFileGetRequest).
STATUS BuildFileGetRequest(const uint8_t (&agentId)[LFO_AGENT_ID_SIZE], uint32_t offset,
                           PCUNICODE_STRING name, uint8_t **packet, uint32_t *size);
void FreeFileGetRequest(uint8_t *packet);

// Where a reply's bytes come from.
class ReplyChunks {
public:
    // The next chunk, at least one byte, valid until the next call; or why there is none.
    virtual STATUS Next(const uint8_t **data, uint32_t *length) = 0;

protected:
    ~ReplyChunks() = default;
};

// Where the data of a SUCCESS reply goes.
class ReplySink {
public:
    // All bytes or a failure (logged by the sink).
    virtual STATUS Write(const uint8_t *data, uint32_t length) = 0;

protected:
    ~ReplySink() = default;
};

// What a FAILURE reply said.
struct ServerFailure {
    uint16_t Code = 0;
    // The message, a new string block (FreeAllocatedString) or null.
    PUNICODE_STRING Message = nullptr;
};

// Reads one reply. SUCCESS: the data up to the announced size went to the sink (*written counts
// what it took, also on failure). FAILURE: STATUS_QV_DOWNLOAD_SERVER_FAILURE with *failure set.
// Anything else: STATUS_UNSUCCESSFUL. The sizes a SUCCESS announces are checked before any data
// is written.
STATUS ReceiveGetResponse(ReplyChunks *chunks, ReplySink *sink, uint64_t *written, ServerFailure *failure);
