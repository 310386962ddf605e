// Configuration blocks written from readable source through declared layouts.
//
// A layout file names, per component class, the record its block starts with, and declares
// records as ordered lists of fields:
//   {"name": "port", "type": "u16", "default": 443}             u8 u16 u32 u64 i64 guid
//   {"name": "count", "type": "u16", "count": "entries"}         element count of a sibling list
//   {"name": "length", "type": "u16", "bytes": "text"}           byte size of a sibling's target
//   {"type": "zero", "size": 8}                                  bytes that are not read
//   {"name": "entries", "type": "pointer", "to": TARGET}         an 8-byte slot of the blob
//   {"name": "entries", "type": "inline", "to": TARGET}          records laid out in place
// where TARGET is {"record": R}, {"array": R} (R a record or a scalar type), "utf16" (text
// without terminator), "data" (typed bytes, see DataBytes) or {"switch": "sibling", "cases":
// {"1": TARGET, ...}} chosen by a sibling's value. A record may instead be written as
// {"fields": [...], "source": "certificatePin"} to have its source derived first
// ("correlatorConfig": see CorrelatorSource.h).
// Source values are objects keyed by field names; counts and byte sizes are computed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "BlobWriter.h"
#include "ConfigSource.h"

class EventCatalog;

struct BlockOptions {
    bool Release = false;                 // test certificate pins are refused
    std::filesystem::path BaseDirectory;  // relative certificate paths start here
    const EventCatalog *Events = nullptr; // events named in blocks (the compiler sets its own)
};

// Typed bytes: {"hex": "..."}, {"utf16": "..."}, {"utf8": "..."}, {"u8"|"u16"|"u32"|"u64": n},
// {"guid": "..."}, or an array of these, concatenated.
std::vector<uint8_t> DataBytes(const Json &value, const std::string &what);

class BlockLayouts {
public:
    // Reads source["blockLayouts"] (class name to record name) and source["records"].
    explicit BlockLayouts(const Json &source);

    bool HasLayout(const std::string &className) const { return m_BlockRecords.contains(className); }

    // Writes the block of a component of that class; returns its offset and size.
    std::pair<uint32_t, uint32_t> WriteBlock(const std::string &className, const Json &block, BlobWriter &out,
                                             const BlockOptions &options) const;

private:
    Json m_BlockRecords;
    Json m_Records;
};
