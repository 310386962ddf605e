// One provider asked for its metadata: each request on a new plain connection to port 80 of the
// provider's host, connect, send and response read limited to 2 seconds each; every answer must
// carry a 2xx status. The document and the signature answer come back as UTF-16 text.
#pragma once

#include <cstdint>

#include "IEventBus.h"
#include "MetadataExchange.h"
#include "MetadataProviders.h"
#include "RtlTypes.h"

// Room for the combined object of a JSON provider, its terminator included.
inline constexpr uint32_t METADATA_JSON_BUFFER = 4097;

// Asks the provider; sockets are made under the bus's context. STATUS_CANCELLED (nothing more
// asked) once the bus is stopping, which is checked before every request. *quietConnect is the
// actor's flag: a failed connect is logged only when it was clear, then sets it; a successful one
// clears it.
STATUS GetInstanceMetadata(const InstanceMetadataProvider *provider, IEventBus *bus, bool *quietConnect,
                           MetadataTexts *texts);
