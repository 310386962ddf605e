// The archive reader. Every table entry is read from the file when it is needed (the archive
// carries builds for many kernels; only three images of it are ever read), and every refusal
// names what was wrong with the archive.
#include "KernelModulesTable.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "InstallPath.h"
#include "KernelModuleHost.h"
#include "Rtl.h"
#include "SimpleStore.h"
#include "StoreFileIo.h"
#include "Trace.h"

namespace {

// The longest string a one-byte length can give is 255 characters, which with the terminator just
// fills this. The same number bounds the search for the end of a version magic string.
inline constexpr size_t STRING_BUFFER_SIZE = 256;
inline constexpr uint32_t POOL_TAG_STRINGS = PoolTag("KmSt");
inline constexpr uint32_t POOL_TAG_FIXUPS = PoolTag("KmFx");

uint16_t Le16(const uint8_t *p)
{
    // Bytes 34 12 (hex) give 0x1234. Reading byte by byte works at any alignment and on any host
    // byte order.
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t Le32(const uint8_t *p)
{
    // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or
    // more shifted by 24 would reach the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The decoded form only. In the file the fields are packed, with the first 32-bit one at byte 10,
// so this struct must not be read straight from the file: the compiler pads it.
struct ArchiveHeader {
    uint16_t Version;
    uint16_t ReleaseCount;
    uint16_t ImageCount;
    uint16_t FixupCount;
    uint16_t SignatureCount;
    uint32_t ReleaseOffset;
    uint32_t ImageTableOffset;
    uint32_t FixupTableOffset;
    uint32_t VermagicTableOffset;
    uint32_t SignatureTableOffset;
};

// The 24-byte block of a release record.
struct ReleaseBlock {
    // The four arrays are indexed by module slot. The fixup pair is a half-open range into the
    // fixup table, and the other two are positions in the image and signature tables.
    uint16_t ImageIndex[KM_SLOT_COUNT];
    uint16_t FixupBegin[KM_SLOT_COUNT];
    uint16_t FixupEnd[KM_SLOT_COUNT];
    uint16_t SignatureIndex[KM_SLOT_COUNT];
};

// Reads up to size bytes at the current position; returns the count (short at the end or on
// an error).
size_t ReadSome(int file, void *data, size_t size)
{
    size_t got = 0;
    // The status is dropped on purpose: callers compare the count with what they asked for, so an
    // error and an early end look the same to them.
    StoreReadUpTo(file, data, size, &got);
    return got;
}

// Reads exactly size bytes at offset.
bool ReadAt(int file, uint64_t offset, void *data, size_t size)
{
    // The offset must fit the signed off_t, or the conversion would turn it negative. An offset
    // past the end of the file passes the seek and is caught by the short read that follows.
    if (offset > uint64_t(INT64_MAX) || lseek(file, off_t(offset), SEEK_SET) < 0) {
        return false;
    }
    return ReadSome(file, data, size) == size;
}

// A u32 table field at offset; failure logs `message` (0xC0000102).
STATUS ReadTableU32(int file, uint64_t offset, uint32_t *value, const char *message)
{
    uint8_t bytes[4];
    if (!ReadAt(file, offset, bytes, sizeof(bytes))) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, message);
        return STATUS_FILE_CORRUPT_ERROR;
    }
    *value = Le32(bytes);
    return STATUS_SUCCESS;
}

STATUS ReadHeader(int file, ArchiveHeader *header)
{
    // The fields take 30 bytes: five 16-bit values at 0 to 9, then five 32-bit offsets at 10 to
    // 29. Only the version is checked here; counts and offsets are checked where they are used.
    uint8_t bytes[KERNEL_MODULE_ARCHIVE_HEADER_SIZE];
    if (!ReadAt(file, 0, bytes, sizeof(bytes))) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Couldn't read module table header");
        return STATUS_FILE_CORRUPT_ERROR;
    }
    header->Version = Le16(bytes);
    header->ReleaseCount = Le16(bytes + 2);
    header->ImageCount = Le16(bytes + 4);
    header->FixupCount = Le16(bytes + 6);
    header->SignatureCount = Le16(bytes + 8);
    header->ReleaseOffset = Le32(bytes + 10);
    header->ImageTableOffset = Le32(bytes + 14);
    header->FixupTableOffset = Le32(bytes + 18);
    header->VermagicTableOffset = Le32(bytes + 22);
    header->SignatureTableOffset = Le32(bytes + 26);
    // The whole number must match. The high byte is traced as the major part and the low byte as
    // the minor, so 0x0102 would show as 1.2.
    if (header->Version != KERNEL_MODULE_ARCHIVE_VERSION) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE,
                 "Module table has version %d.%d, but we are expecting %d.%d", header->Version >> 8,
                 header->Version & 0xFF, KERNEL_MODULE_ARCHIVE_VERSION >> 8,
                 KERNEL_MODULE_ARCHIVE_VERSION & 0xFF);
        return STATUS_FILE_CORRUPT_ERROR;
    }
    return STATUS_SUCCESS;
}

// A counted string at the current position into a 256-byte buffer (zero-terminated).
STATUS ReadStringRecord(int file, char *text, uint32_t *length)
{
    uint8_t lengthByte = 0;
    if (ReadSome(file, &lengthByte, 1) != 1) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Couldn't read string record");
        return STATUS_FILE_CORRUPT_ERROR;
    }
    // A length byte cannot reach the buffer's size; the check guards the buffer should the
    // length field ever widen.
    const uint32_t count = lengthByte;
    if (count >= STRING_BUFFER_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "String record length %d is too long", int(count));
        return STATUS_NAME_TOO_LONG;
    }
    if (ReadSome(file, text, count) != count) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Couldn't read string record");
        return STATUS_FILE_CORRUPT_ERROR;
    }
    // The file holds no terminator, so it is added here; the string comparisons of the caller
    // depend on it. A length of zero gives an empty string, which the caller treats specially for
    // versions.
    text[count] = '\0';
    *length = count;
    return STATUS_SUCCESS;
}

// Finds the first record for this release whose version is empty or equal to `version`.
STATUS ReadReleaseRecord(int file, const ArchiveHeader &header, const char *release, const char *version,
                         char *nameBuffer, char *versionBuffer, ReleaseBlock *block)
{
    // This is the only seek of the search. Records vary in length and carry no index, so each must
    // be read to its last byte for the next one to start at the right place.
    if (lseek(file, off_t(header.ReleaseOffset), SEEK_SET) < 0) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Couldn't read release record");
        return STATUS_FILE_CORRUPT_ERROR;
    }
    for (unsigned record = 0; record < header.ReleaseCount; record++) {
        uint32_t nameLength = 0;
        uint32_t versionLength = 0;
        STATUS status = ReadStringRecord(file, nameBuffer, &nameLength);
        if (QV_SUCCESS(status)) {
            status = ReadStringRecord(file, versionBuffer, &versionLength);
        }
        if (QV_FAILED(status)) {
            return status;
        }
        // The block is read before the names are compared, because even a record that does not
        // match must be consumed in full.
        uint8_t bytes[KERNEL_MODULE_RECORD_BLOCK_SIZE];
        if (ReadSome(file, bytes, sizeof(bytes)) != sizeof(bytes)) {
            QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Couldn't read release record");
            return STATUS_FILE_CORRUPT_ERROR;
        }
        // The first match wins, so within one release a record with an empty version hides the
        // records after it; one for a specific version has to come earlier in the archive.
        if (std::strcmp(nameBuffer, release) != 0 ||
            (versionLength != 0 && std::strcmp(versionBuffer, version) != 0)) {
            continue;
        }
        for (unsigned slot = 0; slot < KM_SLOT_COUNT; slot++) {
            // The block holds three image indexes at 0, three begin and end pairs at 6 and three
            // signature indexes at 18. For slot 1 that means image at 2, begin at 10, end at 12
            // and signature at 20.
            block->ImageIndex[slot] = Le16(bytes + 2 * slot);
            block->FixupBegin[slot] = Le16(bytes + 6 + 4 * slot);
            block->FixupEnd[slot] = Le16(bytes + 8 + 4 * slot);
            block->SignatureIndex[slot] = Le16(bytes + 18 + 2 * slot);
        }
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Did not find release record for %s %s", release, version);
    return STATUS_UNSUCCESSFUL;
}

// Gives one slot its own buffer with the image and, if the archive has signatures, the signature
// right behind it. Two sizes come back: out->Size covers both parts, while imageSize covers the
// image alone and bounds the later patches. On failure out is not changed and the buffer is freed.
STATUS ReadModuleImage(int file, const ArchiveHeader &header, unsigned imageIndex, unsigned signatureIndex,
                       KernelModuleImage *out, uint32_t *imageSize)
{
    // This check also covers the vermagic table, which is indexed by the same number later without
    // a check of its own.
    if (imageIndex >= header.ImageCount) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Module index %d out of range (%d)", int(imageIndex),
                 int(header.ImageCount));
        return STATUS_FILE_CORRUPT_ERROR;
    }
    // Entries are 8 bytes, offset then size. With the table at 1000, index 5 has its offset at
    // 1040 and its size at 1044.
    const uint64_t entry = uint64_t(header.ImageTableOffset) + 8ull * imageIndex;
    uint32_t imageOffset = 0;
    uint32_t size = 0;
    STATUS status = ReadTableU32(file, entry, &imageOffset, "Couldn't read module image offset");
    if (QV_SUCCESS(status)) {
        status = ReadTableU32(file, entry + 4, &size, "Couldn't read module image size");
    }
    if (QV_FAILED(status)) {
        return status;
    }

    uint32_t signatureOffset = 0;
    uint16_t signatureSize = 0;
    // An archive without signatures leaves both values at zero, and the record's signature index
    // is then ignored.
    if (header.SignatureCount != 0) {
        if (signatureIndex >= header.SignatureCount) {
            QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Module signature index %d out of range (%d)",
                     int(signatureIndex), int(header.SignatureCount));
            return STATUS_FILE_CORRUPT_ERROR;
        }
        // Entries here are 6 bytes, a 32-bit offset and a 16-bit size, so index 5 starts 30 bytes
        // into the table and its size is at byte 34.
        const uint64_t signatureEntry = uint64_t(header.SignatureTableOffset) + 6ull * signatureIndex;
        status =
            ReadTableU32(file, signatureEntry, &signatureOffset, "Couldn't read module signature offset");
        if (QV_FAILED(status)) {
            return status;
        }
        uint8_t sizeBytes[2];
        if (!ReadAt(file, signatureEntry + 4, sizeBytes, sizeof(sizeBytes))) {
            QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Couldn't read module signature size");
            return STATUS_FILE_CORRUPT_ERROR;
        }
        signatureSize = Le16(sizeBytes);
    }

    // An image that runs past the end of the file cannot be read whole: refuse it before
    // allocating for it.
    struct stat info;
    // The sum is made in 64 bits: 0xFFFFFFF0 plus 0x20 would wrap to 0x10 in 32 bits and pass the
    // comparison.
    if (fstat(file, &info) != 0 || uint64_t(imageOffset) + size > uint64_t(info.st_size)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Couldn't read module image");
        return STATUS_FILE_CORRUPT_ERROR;
    }
    if (uint64_t(signatureOffset) + signatureSize > uint64_t(info.st_size)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Couldn't read module signature");
        return STATUS_FILE_CORRUPT_ERROR;
    }

    const size_t total = size_t(size) + signatureSize;
    auto *buffer = static_cast<uint8_t *>(AllocatePool(PagedPool, total, KERNEL_MODULE_IMAGE_POOL_TAG));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Couldn't allocate %I64d bytes for module image",
                 static_cast<long long>(total));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The signature must follow the image with no gap, since the kernel looks for a module's
    // signature at the end of the data it is given.
    if (!ReadAt(file, imageOffset, buffer, size)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Couldn't read module image");
        status = STATUS_FILE_CORRUPT_ERROR;
    } else if (signatureSize != 0 && !ReadAt(file, signatureOffset, buffer + size, signatureSize)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Couldn't read module signature");
        status = STATUS_FILE_CORRUPT_ERROR;
    }
    if (QV_FAILED(status)) {
        FreePool(buffer, KERNEL_MODULE_IMAGE_POOL_TAG);
        return status;
    }
    out->Image = buffer;
    out->Size = total;
    *imageSize = size;
    return STATUS_SUCCESS;
}

// Replaces the build's release in the image's version magic by the running one.
STATUS ApplyVermagicFixup(int file, const ArchiveHeader &header, const char *release, unsigned imageIndex,
                          uint8_t *image, uint32_t imageSize)
{
    // The table runs parallel to the image table, one 32-bit offset for each image. An offset of
    // zero means the image needs no change, and the call succeeds without touching it.
    uint32_t offset = 0;
    STATUS status = ReadTableU32(file, uint64_t(header.VermagicTableOffset) + 4ull * imageIndex, &offset,
                                 "Couldn't read vermagic fixup offset");
    if (QV_FAILED(status) || offset == 0) {
        return status;
    }
    if (offset > imageSize) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Invalid Module vermagic offset %d", int(offset));
        return STATUS_FILE_CORRUPT_ERROR;
    }
    auto *text = reinterpret_cast<char *>(image + offset);
    // The search stops at the end of the image or after 256 bytes, whichever is nearer. An offset
    // equal to the image size gives a limit of 0, which the next check refuses as unterminated.
    const size_t limit = std::min<size_t>(imageSize - offset, STRING_BUFFER_SIZE);
    const size_t oldLength = strnlen(text, limit);
    if (oldLength == limit) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Bad vermagic string at %d", int(offset));
        return STATUS_FILE_CORRUPT_ERROR;
    }
    // The text must begin with the archive's mark, so a wrong offset is refused before anything in
    // the image is overwritten.
    const size_t markLength = sizeof(KERNEL_MODULE_VERMAGIC_MARK) - 1;
    if (std::strncmp(text, KERNEL_MODULE_VERMAGIC_MARK, markLength) != 0) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Invalid Module vermagic offset %d", int(offset));
        return STATUS_FILE_CORRUPT_ERROR;
    }
    // The options start at the first space and keep it, so the new release is followed by its
    // separator without adding one.
    const char *options = std::strchr(text, ' ');
    if (options == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Unexpected vermagic string %s", text);
        return STATUS_FILE_CORRUPT_ERROR;
    }
    const size_t releaseLength = std::strlen(release);
    const size_t optionsLength = oldLength - size_t(options - text);
    const size_t newLength = releaseLength + optionsLength;
    // The string can only be replaced in place, as the bytes behind it belong to other data. With
    // 60 old characters, 30 of them options, a release of 22 gives 52 and fits; one of 31 gives 61
    // and is refused.
    if (newLength > oldLength) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE,
                 "Insufficient space for fixed up vermagic string %d need %d", int(oldLength),
                 int(newLength));
        return STATUS_FILE_CORRUPT_ERROR;
    }
    // The options move left (the mark is dropped): memmove, then the release in front.
    std::memmove(text + releaseLength, options, optionsLength);
    std::memcpy(text, release, releaseLength);
    // Clears what is left of the old text. In the case of 52 new characters over 60 old ones, 8
    // bytes are zeroed, and the old terminator ends the string if both lengths are equal.
    std::memset(text + newLength, 0, oldLength - newLength);
    return STATUS_SUCCESS;
}

// Writes the running kernel's symbol-version checksums into the image.
STATUS ApplyModuleFixups(int file, const ArchiveHeader &header, unsigned begin, unsigned end, uint8_t *image,
                         uint32_t imageSize)
{
    // A pair of zeros means no fixups. It has to be tested first, because with an empty table the
    // next check would refuse a begin of 0.
    if (begin == 0 && end == 0) {
        return STATUS_SUCCESS;
    }
    if (begin >= header.FixupCount) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Module fixup begin index %d >= number of fixups %d",
                 int(begin), int(header.FixupCount));
        return STATUS_FILE_CORRUPT_ERROR;
    }
    if (end > header.FixupCount) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Module fixup end index %d > number of fixups %d",
                 int(end), int(header.FixupCount));
        return STATUS_FILE_CORRUPT_ERROR;
    }
    if (begin > end) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Module fixup begin index %d > end index %d", int(begin),
                 int(end));
        return STATUS_FILE_CORRUPT_ERROR;
    }
    // The end is not included, so 100 to 140 stands for 40 entries: 320 bytes, read from 800 bytes
    // into the table. An empty range ends here with success.
    const size_t bytes = size_t(end - begin) * 8;
    if (bytes == 0) {
        return STATUS_SUCCESS;
    }
    auto *entries = static_cast<uint8_t *>(AllocatePool(PagedPool, bytes, POOL_TAG_FIXUPS));
    if (entries == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Couldn't allocate %I64d bytes for module fixups",
                 static_cast<long long>(bytes));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STATUS status = STATUS_SUCCESS;
    if (!ReadAt(file, uint64_t(header.FixupTableOffset) + 8ull * begin, entries, bytes)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Couldn't read module fixups");
        status = STATUS_FILE_CORRUPT_ERROR;
    }
    // Each entry is a 32-bit offset into the image and a 32-bit value. An entry that is refused
    // stops the loop with earlier ones already applied, so the caller must discard the image on
    // failure.
    for (size_t at = 0; QV_SUCCESS(status) && at < bytes; at += 8) {
        const uint32_t offset = Le32(entries + at);
        const uint32_t value = Le32(entries + at + 4);
        if (uint64_t(offset) + 8 >= imageSize) {
            QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Invalid modversion fixup %4.4x %4.4x", offset, value);
            status = STATUS_FILE_CORRUPT_ERROR;
            break;
        }
        // The checksum field of a __versions entry is 64 bits wide.
        const uint64_t wide = value;
        // Written low byte first, whatever the alignment: 0x12345678 becomes 78 56 34 12 and four
        // zero bytes, which also clears the upper half of the field.
        for (unsigned i = 0; i < 8; i++) {
            image[offset + i] = uint8_t(wide >> (8 * i));
        }
    }
    FreePool(entries, POOL_TAG_FIXUPS);
    return status;
}

// Two 256-byte string buffers for the release records, freed together.
class RecordStrings {
public:
    // Must succeed before Name() or Version() is used. The same two buffers serve every record of
    // the search, each record overwriting the one before.
    STATUS Allocate()
    {
        m_Name = static_cast<char *>(AllocatePool(PagedPool, STRING_BUFFER_SIZE, POOL_TAG_STRINGS));
        if (m_Name == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Unable to allocate ANSI_STRING for release string");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        m_Version = static_cast<char *>(AllocatePool(PagedPool, STRING_BUFFER_SIZE, POOL_TAG_STRINGS));
        if (m_Version == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Unable to allocate ANSI_STRING for version string");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        return STATUS_SUCCESS;
    }
    ~RecordStrings()
    {
        FreePool(m_Name, POOL_TAG_STRINGS);
        FreePool(m_Version, POOL_TAG_STRINGS);
    }
    char *Name() const { return m_Name; }
    char *Version() const { return m_Version; }

private:
    char *m_Name = nullptr;
    char *m_Version = nullptr;
};

bool FuzzyMatchEnabled()
{
    uint32_t value = 0;
    uint32_t length = sizeof(value);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"FKM");
    // A missing value, one of another size or a zero all leave the looser matching off.
    return QV_SUCCESS(GetSimpleStoreValue(&name, &value, &length)) && length == sizeof(value) && value != 0;
}

} // namespace

void FreeKernelModuleImages(KernelModuleImage (&images)[KM_SLOT_COUNT])
{
    for (auto &image : images) {
        if (image.Image != nullptr) {
            FreePool(image.Image, KERNEL_MODULE_IMAGE_POOL_TAG);
        }
        // Resetting the entry drops the stale pointer, so a second call on the same array frees
        // nothing.
        image = {};
    }
}

// Shortens a release in place by dropping what stands between the ".el" number and the ending:
// "3.10.0-957.el7.5.x86_64" becomes "3.10.0-957.el7.x86_64". Names of another form are left as
// they are.
void ApplyFuzzyKernelMatch(char *release)
{
    static constexpr char suffix[] = ".x86_64";
    const size_t suffixLength = sizeof(suffix) - 1;
    const size_t length = std::strlen(release);
    if (length <= suffixLength || std::strcmp(release + length - suffixLength, suffix) != 0) {
        return;
    }
    const char *el = std::strstr(release, ".el");
    // Only the digits 6, 7 and 8 right after ".el" are accepted. Just this one character is
    // tested.
    if (el == nullptr || (el[3] != '6' && el[3] != '7' && el[3] != '8')) {
        return;
    }
    // The search begins after the digit. If the first dot found is the one that starts the ending,
    // as in "4.18.0-80.el8_0.x86_64", there is nothing to drop.
    char *cut = std::strchr(const_cast<char *>(el) + 4, '.');
    if (cut == nullptr || cut == release + length - suffixLength) {
        return;
    }
    // The copy includes the terminator and starts before the old ending, so the name only gets
    // shorter and stays within its buffer.
    std::memcpy(cut, suffix, sizeof(suffix));
}

STATUS TryFindModulesIn(int archive, const char *release, const char *version,
                        KernelModuleImage (&images)[KM_SLOT_COUNT])
{
    ArchiveHeader header;
    STATUS status = ReadHeader(archive, &header);
    if (QV_FAILED(status)) {
        return status;
    }
    RecordStrings strings;
    status = strings.Allocate();
    if (QV_FAILED(status)) {
        return status;
    }
    ReleaseBlock block;
    status = ReadReleaseRecord(archive, header, release, version, strings.Name(), strings.Version(), &block);
    if (QV_FAILED(status)) {
        return status;
    }

    // Work goes into a local set, and the caller's array is filled only when all slots are
    // complete. After a failure the caller has nothing to free.
    KernelModuleImage read[KM_SLOT_COUNT];
    uint32_t imageSizes[KM_SLOT_COUNT] = {};
    // Reading comes first for all slots because both kinds of patch need the image in memory and
    // its size. Each slot has its own buffer, even where two name the same image index.
    for (unsigned slot = 0; QV_SUCCESS(status) && slot < KM_SLOT_COUNT; slot++) {
        status = ReadModuleImage(archive, header, block.ImageIndex[slot], block.SignatureIndex[slot],
                                 &read[slot], &imageSizes[slot]);
    }
    for (unsigned slot = 0; QV_SUCCESS(status) && slot < KM_SLOT_COUNT; slot++) {
        status = ApplyVermagicFixup(archive, header, release, block.ImageIndex[slot], read[slot].Image,
                                    imageSizes[slot]);
    }
    for (unsigned slot = 0; QV_SUCCESS(status) && slot < KM_SLOT_COUNT; slot++) {
        status = ApplyModuleFixups(archive, header, block.FixupBegin[slot], block.FixupEnd[slot],
                                   read[slot].Image, imageSizes[slot]);
    }
    // One failed slot discards the whole set, including images that were already patched.
    if (QV_FAILED(status)) {
        FreeKernelModuleImages(read);
        return status;
    }
    for (unsigned slot = 0; slot < KM_SLOT_COUNT; slot++) {
        // Ownership of the buffers passes to the caller here, who releases them with
        // FreeKernelModuleImages.
        images[slot] = read[slot];
    }
    return STATUS_SUCCESS;
}

STATUS TryFindModules(KernelModuleImage (&images)[KM_SLOT_COUNT])
{
    std::string path(INSTALL_ROOT_UTF8.data());
    // The name is appended without a separator, so the install root has to end in one.
    path += "KernelModuleArchive";
    int archive = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (archive < 0) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Couldn't open module table %s: %!ERRNO!", path.c_str(),
                 errno);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    struct utsname name;
    STATUS status = STATUS_SUCCESS;
    int error = GetKernelModuleHost().Uname(&name);
    if (error != 0) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Unable to identify kernel release: uname failed %!ERROR!",
                 error);
        status = STATUS_UNSUCCESSFUL;
    } else if (strnlen(name.release, sizeof(name.release)) == sizeof(name.release) ||
               strnlen(name.version, sizeof(name.version)) == sizeof(name.version)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Malformed utsname.release string");
        status = STATUS_INVALID_PARAMETER;
    } else {
        if (FuzzyMatchEnabled()) {
            // Changes the local copy only, before the search. The shortened name therefore serves
            // both to find the record and as the release put into the version magic.
            ApplyFuzzyKernelMatch(name.release);
        }
        status = TryFindModulesIn(archive, name.release, name.version, images);
    }
    // All paths after a successful open come through here, which is why the failures above set a
    // status and do not return.
    close(archive);
    return status;
}
