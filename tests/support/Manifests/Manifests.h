// Update manifests for tests, written from the file layout alone: the version-2 header (22 bytes)
// or the version-1 header (12 bytes), the 90-byte file records, the 8-byte channel records and
// the data the records reference, with helpers to damage a field on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Manifests {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kMagic = 0xEEABEDFE;
inline constexpr uint32_t kV2HeaderSize = 22;
inline constexpr uint32_t kV1HeaderSize = 12;
inline constexpr uint32_t kRecordSize = 90;
inline constexpr uint32_t kChannelRecordSize = 8;
inline constexpr uint32_t kDownloadFlag = 0x8;

// Header offsets (version 2; version 1 has the file count at 10 and its records at 12).
inline constexpr size_t kVersionAt = 2;
inline constexpr size_t kMagicAt = 6;
inline constexpr size_t kFileCountAt = 10;
inline constexpr size_t kChannelCountAt = 12;
inline constexpr size_t kFileOffsetAt = 14;
inline constexpr size_t kChannelOffsetAt = 18;

// The data references of a file record, in record order.
enum Reference { kServer, kPath, kTarget, kField70, kSha256, kField68, kField69, kOptional, kReferences };
// Where reference r's u16 length sits in its record; its u32 offset follows.
size_t ReferenceAt(Reference reference);
inline constexpr size_t kPortAt = 18;

struct FileEntry {
    uint32_t Flags = kDownloadFlag;
    uint32_t EventId = 0;
    uint16_t Port = 0;
    std::string Data[kReferences];
};

// Records right after the header, then the channel records, then every record's data in record
// and reference order. An empty optional reference has offset 0, other empty ones point at the
// data area. The file's size is what it holds plus padding zero bytes at its end.
Bytes BuildV2(const std::vector<FileEntry> &files, uint16_t channelRecords = 0, size_t padding = 0);
Bytes BuildV1(const std::vector<FileEntry> &files, size_t padding = 0);

// Where file record n starts in a manifest built above.
size_t RecordAt(const Bytes &manifest, size_t n);

uint16_t Get16(const Bytes &bytes, size_t at);
uint32_t Get32(const Bytes &bytes, size_t at);
void Put16(Bytes &bytes, size_t at, uint16_t value);
void Put32(Bytes &bytes, size_t at, uint32_t value);

// What reference r of the record at `record` names, as text.
std::string ReferencedText(const Bytes &manifest, size_t record, Reference reference);

} // namespace Manifests
