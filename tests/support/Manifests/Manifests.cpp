/*
 * Builds update manifests as flat byte vectors and reads single fields back. BuildV1 and BuildV2
 * size the whole buffer first, fill in the header, then let PutRecords write the records and the
 * data they reference. All values are little-endian, and the Get and Put helpers throw
 * std::out_of_range when a position lies past the end.
 */
#include "Manifests.h"

#include <algorithm>

namespace Manifests {

// The argument must be a real reference; kReferences is only the count and would index past the
// table.
size_t ReferenceAt(Reference reference)
{
    static constexpr size_t kAt[kReferences] = {8, 20, 30, 40, 50, 60, 70, 80};
    return kAt[reference];
}

uint16_t Get16(const Bytes &bytes, size_t at)
{
    return uint16_t(bytes.at(at) | bytes.at(at + 1) << 8);
}

uint32_t Get32(const Bytes &bytes, size_t at)
{
    // The bytes FE ED AB EE give 0xEDFE and 0xEEAB, together 0xEEABEDFE.
    return uint32_t(Get16(bytes, at)) | uint32_t(Get16(bytes, at + 2)) << 16;
}

void Put16(Bytes &bytes, size_t at, uint16_t value)
{
    bytes.at(at) = uint8_t(value);
    bytes.at(at + 1) = uint8_t(value >> 8);
}

void Put32(Bytes &bytes, size_t at, uint32_t value)
{
    Put16(bytes, at, uint16_t(value));
    Put16(bytes, at + 2, uint16_t(value >> 16));
}

namespace {

// Writes the records at `records` and their data from `data` on.
void PutRecords(Bytes &out, const std::vector<FileEntry> &files, size_t records, size_t data)
{
    for (size_t n = 0; n < files.size(); n++) {
        const size_t record = records + n * kRecordSize;
        Put32(out, record, files[n].Flags);
        Put32(out, record + 4, files[n].EventId);
        Put16(out, record + kPortAt, files[n].Port);
        for (int r = 0; r < kReferences; r++) {
            const std::string &text = files[n].Data[r];
            const size_t at = ReferenceAt(Reference(r));
            Put16(out, at + record, uint16_t(text.size()));
            // data moves on by each text's size: texts of 5 and 3 bytes from 112 on get offsets
            // 112 and 117, and the next reference gets 120.
            Put32(out, at + record + 2, r == kOptional && text.empty() ? 0 : uint32_t(data));
            // The copy does not grow the buffer, so out must already have room for DataSize(files)
            // bytes from the first data offset.
            std::copy(text.begin(), text.end(), out.begin() + long(data));
            data += text.size();
        }
    }
}

size_t DataSize(const std::vector<FileEntry> &files)
{
    size_t size = 0;
    for (const FileEntry &file : files) {
        for (const std::string &text : file.Data) {
            size += text.size();
        }
    }
    return size;
}

} // namespace

Bytes BuildV2(const std::vector<FileEntry> &files, uint16_t channelRecords, size_t padding)
{
    const size_t records = kV2HeaderSize;
    const size_t channels = records + files.size() * kRecordSize;
    // One file and two channel records put the channels at 22 + 90 = 112 and the data at 112 + 16
    // = 128.
    const size_t data = channels + channelRecords * kChannelRecordSize;
    // The vector starts zero-filled, which is all the content the channel records and the padding
    // get.
    Bytes out(data + DataSize(files) + padding);
    Put16(out, kVersionAt, 2);
    Put32(out, kMagicAt, kMagic);
    Put16(out, kFileCountAt, uint16_t(files.size()));
    Put16(out, kChannelCountAt, channelRecords);
    Put32(out, kFileOffsetAt, uint32_t(records));
    Put32(out, kChannelOffsetAt, uint32_t(channels));
    PutRecords(out, files, records, data);
    return out;
}

Bytes BuildV1(const std::vector<FileEntry> &files, size_t padding)
{
    const size_t data = kV1HeaderSize + files.size() * kRecordSize;
    Bytes out(data + DataSize(files) + padding);
    // Written as 32 bits here, so it fills bytes 2 to 5, right up to the magic.
    Put32(out, kVersionAt, 1);
    Put32(out, kMagicAt, kMagic);
    Put16(out, kFileCountAt, uint16_t(files.size()));
    PutRecords(out, files, kV1HeaderSize, data);
    return out;
}

size_t RecordAt(const Bytes &manifest, size_t n)
{
    // Version 1 stores no record offset, so its records are taken to start right after the header.
    const size_t first = Get16(manifest, kVersionAt) == 2 ? Get32(manifest, kFileOffsetAt) : kV1HeaderSize;
    return first + n * kRecordSize;
}

std::string ReferencedText(const Bytes &manifest, size_t record, Reference reference)
{
    const size_t at = record + ReferenceAt(reference);
    const size_t offset = Get32(manifest, at + 2);
    // Nothing checks the range: offset plus length must lie inside the manifest, so a reference
    // damaged on purpose cannot be read this way.
    return std::string(manifest.begin() + long(offset),
                       manifest.begin() + long(offset + Get16(manifest, at)));
}

} // namespace Manifests
