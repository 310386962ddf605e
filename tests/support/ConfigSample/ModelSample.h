// A small situational model for the model's tests, written as configuration source: one store
// holding a collection of things {u64 index, u32 counter, u64 flags, string, tags}, a collection of
// links whose target attribute is the index of a thing (a chained pair), and a mirrored pair (a
// source whose records are copied into an empty target), and counters under 2-byte keys. The
// source around it has the fields and event types the model's components work on.
#pragma once

#include <cstdint>

#include "ConfigSource.h"
#include "RtlTypes.h"

namespace ModelSample {

// GUIDs of the sample schema, as the source writes them and as the agent reads them.
inline constexpr char STORE[] = "5ad0e000-0000-4000-8000-000000000001";
inline constexpr char THINGS[] = "5ad0e000-0000-4000-8000-000000000010";
inline constexpr char LINKS[] = "5ad0e000-0000-4000-8000-000000000011";
inline constexpr char MIRROR_SOURCE[] = "5ad0e000-0000-4000-8000-000000000012";
inline constexpr char MIRROR_TARGET[] = "5ad0e000-0000-4000-8000-000000000013";
inline constexpr char SHORT_KEYS[] = "5ad0e000-0000-4000-8000-000000000014";
inline constexpr char INDEX[] = "5ad0e000-0000-4000-8000-0000000000a0";
inline constexpr char COUNTER[] = "5ad0e000-0000-4000-8000-0000000000a1";
inline constexpr char FLAGS[] = "5ad0e000-0000-4000-8000-0000000000a2";
inline constexpr char NAME[] = "5ad0e000-0000-4000-8000-0000000000a3";
inline constexpr char TARGET[] = "5ad0e000-0000-4000-8000-0000000000a4";
inline constexpr char TAGS[] = "00000000-0000-0000-ffff-000000000001";

GUID Guid(const char *text);

// Field ids of the sample source.
enum Field : uint16_t {
    F_TIME = 1,
    F_UPID = 2,
    F_UTID = 3,
    F_PROCESS = 6, // a UPID
    F_PARENT = 8,  // a UPID
    F_KEY = 20,    // u64
    F_COUNTER = 21,
    F_FLAGS = 22,
    F_NAME = 23,
    F_LINK = 24,   // u64
    F_DIGEST = 25, // 32-byte buffer
    F_SHORT = 26,  // u16
    F_TAGS = 30,
    F_TREE = 72,
    F_PATTERN = 74,
};

// Event ids of the sample source: Write carries a key and every kind of value (all optional but
// the key), Rolled is what rollups build, Process carries process ids; the Uid service throws
// ReapProcess (0x30800132) with the reaped UPID in field 2.
enum Event : uint32_t {
    E_WRITE = 0x30000010,
    E_ROLLED = 0x30000011,
    E_PROCESS = 0x30000012,
    E_OTHER = 0x30000013,
};

// The schema: the things, links, mirrored and short-keyed collections in one store whose
// collections the handle table opens, in that order.
Json Schema();

// A model block with the sample schema and the given lists (each an array, or null for none).
Json Block(const Json &dispositions = Json::array(), const Json &queries = Json::array(),
           const Json &uidDispositions = Json::array());

// The configuration around a model block: the model as a singleton (and its query interface and the
// Uid service as restricted interfaces), the receivers given (name -> {class, block}) besides the
// recorder "recorder", the pass filter "pass", the sample fields and events, and the routes (Other
// events reach the recorder unless the routes say otherwise).
Json Source(const Json &modelBlock, const Json &routes = Json::object(),
            const Json &receivers = Json::array());

} // namespace ModelSample
