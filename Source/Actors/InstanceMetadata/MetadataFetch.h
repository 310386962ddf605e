// One provider asked for its metadata: each request on a new plain connection to port 80 of the
// provider's host, connect, send and response read limited to 2 seconds each; every answer must
// carry a 2xx status. The document and the signature answer come back as UTF-16 text.
#pragma once

#include <cstdint>

#include "IEventBus.h"
#include "MetadataProviders.h"
#include "RtlTypes.h"

// Each connect, send and response read may take this long (100-ns units).
inline constexpr Timestamp METADATA_TIMEOUT = -20'000'000;
// Room for the combined object of a JSON provider, its terminator included.
inline constexpr uint32_t METADATA_JSON_BUFFER = 4097;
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

// Asks the provider; sockets are made under the bus's context. STATUS_CANCELLED (nothing more
// asked) once the bus is stopping, which is checked before every request. *quietConnect is the
// actor's flag: a failed connect is logged only when it was clear, then sets it; a successful one
// clears it.
STATUS GetInstanceMetadata(const InstanceMetadataProvider *provider, IEventBus *bus, bool *quietConnect,
                           MetadataTexts *texts);
