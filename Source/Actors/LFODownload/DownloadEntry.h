// One download request, copied out of its request event: where to fetch the file, where to put
// it, the SHA-256 it must have, and the completion event to report with.
#pragma once

#include <cstdint>

#include "ContentEvents.h"
#include "CountedBuffer.h"
#include "IEvent.h"
#include "ListEntry.h"
#include "RtlTypes.h"

// The request (LFODownload, type 173) and its fields.
inline constexpr uint32_t EVENT_ID_LFO_DOWNLOAD = 0x308000AD;
inline constexpr uint32_t FIELD_ID_REQUEST_ID = 47;
inline constexpr uint32_t FIELD_ID_DOWNLOAD_HOST = 57;
inline constexpr uint32_t FIELD_ID_DOWNLOAD_PORT = 58;
inline constexpr uint32_t FIELD_ID_REMOTE_FILE_NAME = 59;
inline constexpr uint32_t FIELD_ID_DOWNLOAD_ERROR_MESSAGE = 63;
inline constexpr uint32_t FIELD_ID_COMPLETION_EVENT_ID = 64;
inline constexpr uint32_t FIELD_ID_CLOUD_ERROR_CODE = 66;
inline constexpr uint32_t FIELD_ID_EXPECTED_SHA256 = 71;
inline constexpr uint32_t FIELD_ID_CLOUD_REQUEST_ID = 600;

struct DownloadEntry {
    LIST_ENTRY Link; // first: the work queue's item
    uint32_t RequestEventId;
    uint32_t CompletionEventId;
    PUNICODE_STRING Host;
    PUNICODE_STRING RemoteName;
    PUNICODE_STRING TargetName;
    CountedBuffer *ExpectedHash;
    CountedBuffer *CloudRequestId; // null when the request had none
    uint16_t Port;
    uint32_t RequestId;
};

// Whether a request of that event id must carry field 47: with bits 25-27 all set, when bit 23
// or 24 is set; otherwise when any of bits 23-27 is.
bool RequestNeedsId(uint32_t eventId);

// The entry of a request event: 0xC000000D when a required field is missing.
STATUS AllocateDownloadEntry(IEvent *request, DownloadEntry **entry);
void FreeDownloadEntry(DownloadEntry *entry);
