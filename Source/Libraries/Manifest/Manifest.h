// An update manifest lists the program files of a new release: where to download each from, where
// to put it and how to check it. It is a small little-endian file the cloud has the agent
// download into the install directory. Reading one deletes the file, checks every offset in it
// and brings format version 1 to version 2, so users only ever see a checked version-2 manifest.
#pragma once

#include <cstdint>

#include "RtlTypes.h"

inline constexpr uint32_t MANIFEST_MAGIC = 0xEEABEDFE;
inline constexpr uint64_t MANIFEST_MAX_FILE_SIZE = 0x40000;
inline constexpr uint64_t MANIFEST_MIN_FILE_SIZE = 102;
inline constexpr uint32_t MANIFEST_V1_HEADER_SIZE = 12;
inline constexpr uint32_t MANIFEST_V2_HEADER_SIZE = 22;
inline constexpr uint32_t MANIFEST_FILE_RECORD_SIZE = 90;
inline constexpr uint32_t MANIFEST_CHANNEL_RECORD_SIZE = 8;
// Flag bit 3 of a file record: the file is for this agent to download.
inline constexpr uint32_t MANIFEST_FLAG_DOWNLOAD = 0x8;

// Version-2 header offsets.
inline constexpr uint32_t MANIFEST_EMPTY_FIELD = 0;
inline constexpr uint32_t MANIFEST_VERSION = 2;
inline constexpr uint32_t MANIFEST_MAGIC_OFFSET = 6;
inline constexpr uint32_t MANIFEST_FILE_COUNT = 10;
inline constexpr uint32_t MANIFEST_CHANNEL_COUNT = 12;
inline constexpr uint32_t MANIFEST_FILE_OFFSET = 14;
inline constexpr uint32_t MANIFEST_CHANNEL_OFFSET = 18;

// The data references of a file record, in record order: each a u16 length and a u32 offset
// from the start of the manifest, ten bytes apart from offset 8 on (the download port sits in
// the gap after the first).
enum ManifestReference : uint32_t {
    MANIFEST_REF_SERVER,
    MANIFEST_REF_PATH,
    MANIFEST_REF_TARGET,
    MANIFEST_REF_FIELD70,
    MANIFEST_REF_SHA256,
    MANIFEST_REF_FIELD68,
    MANIFEST_REF_FIELD69,
    MANIFEST_REF_OPTIONAL,
    MANIFEST_REF_COUNT
};
inline constexpr uint32_t MANIFEST_RECORD_FLAGS = 0;
inline constexpr uint32_t MANIFEST_RECORD_EVENT_ID = 4;
inline constexpr uint32_t MANIFEST_RECORD_PORT = 18;
inline constexpr uint32_t ManifestReferenceOffset(uint32_t reference)
{
    return reference == MANIFEST_REF_SERVER ? 8 : 10 + 10 * reference;
}

struct ManifestBytes {
    const uint8_t *Data;
    uint16_t Length;
};

// One file record of a checked version-2 manifest.
struct ManifestFileRecord {
    uint32_t Flags;
    uint32_t CompletionEventId;
    uint16_t Port;
    ManifestBytes References[MANIFEST_REF_COUNT];
};

// A checked manifest in its own block (FreeManifest).
struct Manifest {
    uint8_t *Data;
    uint32_t Size;
};

// Reads the file of that name in the install directory, wanting version 1 or 2 (a version-1 file
// asked for as 2 is converted), and deletes it whatever the outcome once it was opened.
STATUS ReadManifestFromFile(PCUNICODE_STRING name, uint32_t version, Manifest *manifest);
STATUS ValidateManifestV1(const uint8_t *buffer, uint32_t size);
STATUS ValidateManifestV2(const uint8_t *buffer, uint32_t size);
// The version-2 form of a checked version-1 manifest, 10 bytes longer, in a new block.
STATUS ConvertManifestV1ToV2(const uint8_t *buffer, uint32_t size, Manifest *converted);
void FreeManifest(Manifest *manifest);

// Reading a checked version-2 manifest.
uint16_t ManifestFileCount(const Manifest &manifest);
ManifestFileRecord ReadManifestFileRecord(const Manifest &manifest, uint32_t index);
