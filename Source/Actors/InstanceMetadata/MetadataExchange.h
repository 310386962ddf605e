// What every metadata fetch does with one request once its socket is connected, and with the
// answers it gathered: send, read the answer (each limited to 2 seconds), keep only 2xx answers,
// and convert the answers' texts to UTF-16.
#pragma once

#include <cstdint>

#include "HTTPHelper.h"
#include "ISocket.h"
#include "RtlTypes.h"

// Each connect, send and response read may take this long (100-ns units).
inline constexpr Timestamp METADATA_TIMEOUT = -20'000'000;
// An answer whose HTTP status is outside 200..299.
inline constexpr STATUS STATUS_METADATA_NOT_SERVED = MakeStatus(0xC0000098);

// The texts of one fetch; an empty answer is left empty (no buffer).
struct MetadataTexts {
    MetadataTexts() = default;
    ~MetadataTexts();
    MetadataTexts(const MetadataTexts &) = delete;
    MetadataTexts &operator=(const MetadataTexts &) = delete;

    UNICODE_STRING Metadata = {};
    UNICODE_STRING Signature = {};
};

// Sends the whole request on the connected socket and reads the answer's body into *answer
// ("Send returned %!STATUS!", "RecvHTTPResponse returned %!STATUS!"); a status outside 200..299
// fails with STATUS_METADATA_NOT_SERVED. The socket is disconnected in every case.
STATUS AskConnected(ISocket *socket, const char *request, HTTPHelper::ResponseBody *answer);

// A UTF-16 copy of an answer's text; an empty text stays empty. A failure logs "Could not
// convert %.1000s to Unicode: %!STATUS!" and leaves *converted empty.
STATUS AnswerToUnicode(const char *text, uint32_t length, PUNICODE_STRING converted);
