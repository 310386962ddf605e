/*
 * Loads an update manifest from the install directory, checks it and hands out its file records.
 * ReadManifestFromFile opens the file, has it read into one pool block and passed to the check for
 * the wanted version, then deletes the file. A version-1 manifest wanted as version 2 is rewritten
 * into a second, longer block, and its data offsets are moved to match. The record readers at the
 * end do no checks of their own, so they depend on that earlier validation. The caller owns a
 * returned block until FreeManifest.
 */
#include "Manifest.h"

#include <cstring>

#include "InstallPath.h"
#include "QvFile.h"
#include "Rtl.h"
#include "StrHelp.h"
#include "Trace.h"

namespace {

constexpr uint32_t MANIFEST_TAG = PoolTag("Mnfs");
// Records at or beyond this offset would overflow the 32-bit record end.
constexpr uint32_t FILE_RECORDS_OFFSET_LIMIT = 0xFFFFFFA6;
// 22 - 12 = 10 bytes, the distance by which records and their data move when a version-1 header is
// replaced.
constexpr uint32_t CONVERSION_GROWTH = MANIFEST_V2_HEADER_SIZE - MANIFEST_V1_HEADER_SIZE;
constexpr uint32_t V1_FILE_COUNT = 10;

uint16_t Le16(const uint8_t *at)
{
    return uint16_t(at[0] | at[1] << 8);
}

uint32_t Le32(const uint8_t *at)
{
    // Each byte is widened before its shift: at[3] << 24 done as int could reach the sign bit.
    // Reading bytewise also allows unaligned fields, such as the u32 at offset 6.
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

void PutLe16(uint8_t *at, uint16_t value)
{
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
}

void PutLe32(uint8_t *at, uint32_t value)
{
    for (int i = 0; i < 4; i++) {
        at[i] = uint8_t(value >> (8 * i));
    }
}

// Offset o and length n name data inside the manifest that starts after the record holding it.
bool ReferenceIsValid(uint32_t offset, uint16_t length, uint64_t recordEnd, uint32_t size)
{
    // Summed in 64 bits, because 0xFFFFFFF0 + 0xFFFF would wrap to 0xFFEF in 32 bits and look like
    // a small end.
    const uint64_t end = uint64_t(offset) + length;
    // An empty reference gets no exemption here: with length 0 its offset must still lie between
    // recordEnd and size.
    return end <= UINT32_MAX && end <= size && offset <= size && offset >= recordEnd;
}

// The record at recordOffset lies inside the manifest and so does all its data; the optional last
// reference is checked only when it has data.
bool FileRecordIsValid(const uint8_t *buffer, uint32_t size, uint64_t recordOffset)
{
    // This end serves twice: it must fit in the manifest before the record is read, and it is the
    // lowest offset the record's data may have.
    const uint64_t recordEnd = recordOffset + MANIFEST_FILE_RECORD_SIZE;
    if (recordEnd > size) {
        return false;
    }
    const uint8_t *record = buffer + recordOffset;
    for (uint32_t reference = 0; reference < MANIFEST_REF_COUNT; reference++) {
        const uint8_t *at = record + ManifestReferenceOffset(reference);
        const uint16_t length = Le16(at);
        // The optional reference is the last one, so leaving the loop here skips no other check.
        if (reference == MANIFEST_REF_OPTIONAL && length == 0) {
            break;
        }
        if (!ReferenceIsValid(Le32(at + 2), length, recordEnd, size)) {
            return false;
        }
    }
    return true;
}

// Stops at the first bad record and traces its zero-based index. Both versions use it, differing
// only in where the records start.
STATUS ValidateFileRecords(const uint8_t *buffer, uint32_t size, uint32_t recordsOffset, uint16_t count)
{
    for (uint32_t index = 0; index < count; index++) {
        if (!FileRecordIsValid(buffer, size,
                               uint64_t(recordsOffset) + uint64_t(index) * MANIFEST_FILE_RECORD_SIZE)) {
            QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Record would extend past end of manifest: %d",
                     int(index));
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

// The checks of the fields both headers share; version is the 16-bit (v2) or 32-bit (v1) value.
STATUS ValidateHeaderFields(const uint8_t *buffer, uint32_t version, uint32_t expected)
{
    // Callers must have checked that the whole header is present, since nothing here looks at the
    // size. The first mismatch decides which message is traced: version, then magic, then the
    // empty field.
    if (version != expected) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Manifest format version not expected: %d", int(version));
        return STATUS_QV_MANIFEST_SIZE;
    }
    const uint32_t magic = Le32(buffer + MANIFEST_MAGIC_OFFSET);
    if (magic != MANIFEST_MAGIC) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Manifest magic number incorrect: %08x", magic);
        return STATUS_QV_MANIFEST_SIZE;
    }
    const uint16_t empty = Le16(buffer + MANIFEST_EMPTY_FIELD);
    if (empty != 0) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Empty field not empty: %04x", unsigned(empty));
        return STATUS_QV_MANIFEST_SIZE;
    }
    return STATUS_SUCCESS;
}

STATUS ValidateChannelRecords(const uint8_t *buffer, uint32_t size)
{
    const uint32_t offset = Le32(buffer + MANIFEST_CHANNEL_OFFSET);
    const uint16_t count = Le16(buffer + MANIFEST_CHANNEL_COUNT);
    if (offset > size) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Channel records start past EOF: %08x / %08x", offset, size);
        return STATUS_UNSUCCESSFUL;
    }
    // With a count of 0 the offset is not used, so a value inside the header passes. The converter
    // relies on this when it writes offset 0 with no channels.
    if (count != 0 && offset < MANIFEST_V2_HEADER_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Channel data starts before header end: %08x", offset);
        return STATUS_UNSUCCESSFUL;
    }
    // The product is at most 65535 * 8 = 524280, but added to a high offset it can pass 32 bits.
    // Testing that first keeps the cast in the later trace lossless.
    const uint64_t end = uint64_t(offset) + uint64_t(count) * MANIFEST_CHANNEL_RECORD_SIZE;
    if (end > UINT32_MAX) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "currentIndex int overflow: %08x", offset);
        return STATUS_UNSUCCESSFUL;
    }
    if (end > size) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Channel records extend past EOF: %08x / %08x",
                 uint32_t(end), size);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Validates the bytes as the version asked for, converting version 1 when 2 was asked for. Takes
// over the block: it becomes the manifest or is freed.
STATUS ValidateAsVersion(uint8_t *bytes, uint32_t size, uint32_t version, Manifest *manifest)
{
    // Stays the result for a wanted version other than 1 or 2. The block is then freed below
    // without being examined.
    STATUS status = STATUS_INVALID_PARAMETER;
    bool convert = false;
    if (version == 1) {
        status = ValidateManifestV1(bytes, size);
    } else if (version == 2) {
        status = ValidateManifestV2(bytes, size);
        if (QV_FAILED(status)) {
            // The version-1 result replaces the version-2 one, so a damaged version-2 file ends
            // with the status of the version-1 check, while the trace holds the messages of both.
            status = ValidateManifestV1(bytes, size);
            convert = QV_SUCCESS(status);
        }
    }
    if (QV_SUCCESS(status) && !convert) {
        *manifest = Manifest{bytes, size};
        return status;
    }
    if (convert) {
        // The converted manifest has its own block, so the original is freed below whether the
        // conversion worked or not. A failed conversion leaves the manifest empty.
        status = ConvertManifestV1ToV2(bytes, size, manifest);
    }
    FreePool(bytes, MANIFEST_TAG);
    return status;
}

// Leaves the handle open for the caller to close. The size limits come before the allocation, so a
// file's length cannot demand more than 0x40000 bytes, and the casts to 32 bits lose nothing.
STATUS ReadOpenManifest(QV_FILE_HANDLE file, uint32_t version, Manifest *manifest)
{
    uint64_t size = 0;
    STATUS status = QvGetFileSize(file, &size);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Couldn't get size of manifest file: %!STATUS!", status);
        return status;
    }
    if (size > MANIFEST_MAX_FILE_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Manifest file is too large: %I64x", size);
        return STATUS_QV_MANIFEST_SIZE;
    }
    // 102 bytes are a version-1 header and one record, 12 + 90. A version-2 file needs 22 + 90,
    // which its own record check enforces.
    if (size < MANIFEST_MIN_FILE_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Manifest file is too small: %I64x", size);
        return STATUS_QV_MANIFEST_SIZE;
    }
    auto *bytes = static_cast<uint8_t *>(AllocatePool(PagedPool, size_t(size), MANIFEST_TAG));
    if (bytes == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Couldn't allocate space for manifest!");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    uint32_t read = 0;
    status = QvReadFully(file, bytes, uint32_t(size), &read);
    if (QV_SUCCESS(status) && read != size) {
        // The file shrank under the reader.
        status = STATUS_END_OF_FILE;
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Couldn't read manifest file: %!STATUS!", status);
        FreePool(bytes, MANIFEST_TAG);
        return status;
    }
    // Ownership of the block passes on here, so it must not be freed in this function afterwards.
    return ValidateAsVersion(bytes, read, version, manifest);
}

} // namespace

STATUS ValidateManifestV2(const uint8_t *buffer, uint32_t size)
{
    if (size < MANIFEST_V2_HEADER_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Manifest file too small: %08x", size);
        return STATUS_QV_MANIFEST_SIZE;
    }
    STATUS status = ValidateHeaderFields(buffer, Le16(buffer + MANIFEST_VERSION), 2);
    if (QV_FAILED(status)) {
        return status;
    }
    // Channel records are checked before file records, so when both are bad the channel message is
    // the one traced.
    status = ValidateChannelRecords(buffer, size);
    if (QV_FAILED(status)) {
        return status;
    }
    const uint16_t count = Le16(buffer + MANIFEST_FILE_COUNT);
    const uint32_t offset = Le32(buffer + MANIFEST_FILE_OFFSET);
    if (count == 0) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Manifest file count == 0");
        return STATUS_UNSUCCESSFUL;
    }
    if (offset > size) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "File records start past EOF: %08x / %08x", offset, size);
        return STATUS_UNSUCCESSFUL;
    }
    // From this offset on, adding one 90-byte record reaches 2^32: 0xFFFFFFA6 + 0x5A =
    // 0x100000000. Because the offset is already known to be within size, this applies only to
    // sizes that large.
    if (offset >= FILE_RECORDS_OFFSET_LIMIT) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "currentIndex experienced int overflow: %08x", offset);
        return STATUS_UNSUCCESSFUL;
    }
    return ValidateFileRecords(buffer, size, offset, count);
}

STATUS ValidateManifestV1(const uint8_t *buffer, uint32_t size)
{
    if (size < MANIFEST_MIN_FILE_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Manifest file too small: %08x", size);
        return STATUS_QV_MANIFEST_SIZE;
    }
    // Version 1 stores its version in 32 bits where version 2 has 16 bits and two more bytes, so
    // the same offset is read at a different width.
    STATUS status = ValidateHeaderFields(buffer, Le32(buffer + MANIFEST_VERSION), 1);
    if (QV_FAILED(status)) {
        return status;
    }
    const uint16_t count = Le16(buffer + V1_FILE_COUNT);
    if (count == 0) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Manifest file count == 0");
        return STATUS_UNSUCCESSFUL;
    }
    return ValidateFileRecords(buffer, size, MANIFEST_V1_HEADER_SIZE, count);
}

// Expects a buffer that passed ValidateManifestV1: the copy length size - 12 would wrap for a
// shorter one, and the count decides how many records are patched.
STATUS ConvertManifestV1ToV2(const uint8_t *buffer, uint32_t size, Manifest *converted)
{
    *converted = Manifest{nullptr, 0};
    if (size >= UINT32_MAX - CONVERSION_GROWTH) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Manifest size overflow: %08x", size);
        return STATUS_INTEGER_OVERFLOW;
    }
    const uint32_t newSize = size + CONVERSION_GROWTH;
    auto *bytes = static_cast<uint8_t *>(AllocatePool(PagedPool, newSize, MANIFEST_TAG));
    if (bytes == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Couldn't allocate buffer");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const uint16_t count = Le16(buffer + V1_FILE_COUNT);
    PutLe16(bytes + MANIFEST_EMPTY_FIELD, 0);
    PutLe16(bytes + MANIFEST_VERSION, 2);
    // These two bytes were the upper half of the version-1 version field. The fresh block has to
    // be filled completely, as every header byte is written here by hand.
    PutLe16(bytes + 4, 0);
    PutLe32(bytes + MANIFEST_MAGIC_OFFSET, MANIFEST_MAGIC);
    PutLe16(bytes + MANIFEST_FILE_COUNT, count);
    PutLe16(bytes + MANIFEST_CHANNEL_COUNT, 0);
    PutLe32(bytes + MANIFEST_FILE_OFFSET, MANIFEST_V2_HEADER_SIZE);
    PutLe32(bytes + MANIFEST_CHANNEL_OFFSET, 0);
    // Records and data move as one piece, so their distances from each other stay the same and
    // only offsets counted from the manifest's start need changing.
    std::memcpy(bytes + MANIFEST_V2_HEADER_SIZE, buffer + MANIFEST_V1_HEADER_SIZE,
                size - MANIFEST_V1_HEADER_SIZE);
    for (uint32_t index = 0; index < count; index++) {
        uint8_t *record = bytes + MANIFEST_V2_HEADER_SIZE + index * MANIFEST_FILE_RECORD_SIZE;
        for (uint32_t reference = 0; reference < MANIFEST_REF_COUNT; reference++) {
            uint8_t *offset = record + ManifestReferenceOffset(reference) + 2;
            // In a checked manifest only the absent optional reference can have offset 0, and it
            // stays 0. The others grow by 10, so data at 282 is found at 292.
            if (const uint32_t value = Le32(offset); value != 0) {
                PutLe32(offset, value + CONVERSION_GROWTH);
            }
        }
    }
    *converted = Manifest{bytes, newSize};
    return STATUS_SUCCESS;
}

void FreeManifest(Manifest *manifest)
{
    // The tag must be the one used for the allocation. Clearing the manifest afterwards leaves no
    // pointer to the freed block in it.
    FreePool(manifest->Data, MANIFEST_TAG);
    *manifest = Manifest{nullptr, 0};
}

STATUS ReadManifestFromFile(PCUNICODE_STRING name, uint32_t version, Manifest *manifest)
{
    *manifest = Manifest{nullptr, 0};
    PUNICODE_STRING path = BuildInstallPath(nullptr, name);
    if (path == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Couldn't build manifest path");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    QV_FILE_HANDLE file = QV_INVALID_FILE_HANDLE;
    STATUS status = QvOpenFile(path, QV_FILE_READ, 0, &file);
    // A file that could not be opened is not deleted. The manifest was emptied at the start, so
    // this and the other failures return no block.
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Couldn't open manifest file for read: %!STATUS!", status);
        FreeAllocatedString(path);
        return status;
    }
    status = ReadOpenManifest(file, version, manifest);
    QvCloseFile(file);
    // The file is closed before it is deleted, and the path is kept until then. A failed deletion
    // is only traced: the caller gets the status of the read.
    STATUS deleted = QvDeleteFile(path);
    if (QV_FAILED(deleted)) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Couldn't delete manifest after reading: %!STATUS!",
                 deleted);
    }
    FreeAllocatedString(path);
    return status;
}

uint16_t ManifestFileCount(const Manifest &manifest)
{
    return Le16(manifest.Data + MANIFEST_FILE_COUNT);
}

ManifestFileRecord ReadManifestFileRecord(const Manifest &manifest, uint32_t index)
{
    // The index must be below ManifestFileCount. Only version-2 manifests fit here, since in
    // version 1 the bytes at 14 belong to the first record instead of holding the records' offset.
    const uint8_t *record =
        manifest.Data + Le32(manifest.Data + MANIFEST_FILE_OFFSET) + index * MANIFEST_FILE_RECORD_SIZE;
    ManifestFileRecord read{Le32(record + MANIFEST_RECORD_FLAGS),
                            Le32(record + MANIFEST_RECORD_EVENT_ID),
                            Le16(record + MANIFEST_RECORD_PORT),
                            {}};
    // The references point into the manifest's block rather than owning copies, so they are valid
    // only until FreeManifest.
    for (uint32_t reference = 0; reference < MANIFEST_REF_COUNT; reference++) {
        const uint8_t *at = record + ManifestReferenceOffset(reference);
        const uint16_t length = Le16(at);
        // An absent optional reference may carry any offset.
        read.References[reference] =
            ManifestBytes{length != 0 ? manifest.Data + Le32(at + 2) : nullptr, length};
    }
    return read;
}
