/*
 * Reads a channel file from the install directory into a pool block and hands it out only after
 * its size, SHA-256, header and, for format 1, its content have passed. ReadChannelFile opens and
 * closes the file; the checks in between run in a fixed order, size, hash, header, fix-up,
 * content, so later steps can rely on the earlier ones. On success the caller owns the block and
 * gives it back through FreeChannelFileData; on failure nothing is handed out.
 */
#include "ChannelFile.h"

#include <cstring>

#include "FixUp.h"
#include "HostServices.h"
#include "IHashAlgorithm2.h"
#include "InstallPath.h"
#include "PlainHash.h"
#include "QvFile.h"
#include "StrHelp.h"
#include "TagChannel.h"
#include "TextFormat.h"
#include "Trace.h"

namespace {
constexpr uint32_t CHANNEL_DATA_TAG = PoolTag("ChFd");

// Whether the SHA-256 of the bytes is the expected one.
STATUS BufferHashMatches(ComponentContext *context, const uint8_t *data, uint32_t size,
                         const uint8_t *expected)
{
    IHashAlgorithm2 *hasher = nullptr;
    STATUS status = HostServices::CreateInstance(context, CLSID_HashAlgorithm, IID_IHashAlgorithm2,
                                                 reinterpret_cast<void **>(&hasher));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Couldn't create hasher object: %!STATUS!", status);
        return status;
    }
    CountedBuffer *digest = nullptr;
    status = hasher->Initialize(PLAIN_HASH_SHA256);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Couldn't initialize SHA256 algorithm: %!STATUS!",
                 status);
    } else {
        // The const is cast away because CountedBuffer holds a writable pointer; the input
        // describes the caller's bytes without copying them.
        CountedBuffer input{size, const_cast<uint8_t *>(data)};
        status = hasher->CalculateHash(&input, &digest);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "CalculateHash failed: %!STATUS!", status);
        }
    }
    // The hasher is released on success and failure alike. The digest is a block of its own and is
    // freed separately below, on the mismatch paths too.
    hasher->Release();
    if (QV_FAILED(status)) {
        return status;
    }
    // The length is tested before the compare, so memcmp never reads past a digest shorter than 32
    // bytes.
    if (digest->Length != CHANNEL_HASH_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Hash size incorrect: %d != %d", int(digest->Length),
                 int(CHANNEL_HASH_SIZE));
        status = STATUS_QV_HASH_MISMATCH;
    } else if (std::memcmp(digest->Data, expected, CHANNEL_HASH_SIZE) != 0) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Hashes don't match!");
        status = STATUS_QV_HASH_MISMATCH;
    }
    FreePool(digest, COUNTED_BUFFER_TAG);
    return status;
}

// The file's bytes checked against the hash, in a new block.
STATUS ReadCheckedBytes(ComponentContext *context, QV_FILE_HANDLE file, const uint8_t *expectedHash,
                        uint8_t **data, uint32_t *size)
{
    uint64_t fileSize = 0;
    STATUS status = QvGetFileSize(file, &fileSize);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Couldn't get channel file size: %!STATUS!", status);
        return status;
    }
    // Checked on the 64-bit size before anything is allocated. The limit of 0x500000 bytes (5 MiB)
    // also makes the later casts to uint32_t lossless.
    if (fileSize > CHANNEL_FILE_MAX_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Channel file too large!");
        return STATUS_INVALID_PARAMETER;
    }
    if (fileSize < CHANNEL_FILE_MIN_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Channel file too small!");
        return STATUS_INVALID_PARAMETER;
    }
    auto *bytes = static_cast<uint8_t *>(AllocatePool(PagedPool, size_t(fileSize), CHANNEL_DATA_TAG));
    if (bytes == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Couldn't allocate %I64d bytes for channel data",
                 int64_t(fileSize));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    uint32_t count = 0;
    status = QvReadFully(file, bytes, uint32_t(fileSize), &count);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Couldn't read channel file: %!STATUS!", status);
    } else if (count < CHANNEL_FILE_MIN_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Bad file size after reading: %d / %d", int(count),
                 int(fileSize));
        status = STATUS_INVALID_PARAMETER;
    } else if (status = BufferHashMatches(context, bytes, count, expectedHash); QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Channel file hash mismatch!");
        status = STATUS_QV_HASH_MISMATCH;
    } else {
        status = PrepareChannelFile(bytes, count);
    }
    if (QV_FAILED(status)) {
        FreePool(bytes, CHANNEL_DATA_TAG);
        return status;
    }
    *data = bytes;
    *size = count;
    return STATUS_SUCCESS;
}
} // namespace

// Channel 12 from version 3 to 5 gives C-00000012-00000003-00000005.sys. The name points into the
// caller's buffer, so it is valid only as long as that buffer.
STATUS BuildChannelFileName(uint32_t channel, uint32_t start, uint32_t end,
                            WCHAR (&buffer)[CHANNEL_FILE_NAME_CHARS], UNICODE_STRING *name)
{
    *name = UNICODE_STRING{0, USHORT(sizeof(buffer)), buffer};
    return TranslateChannelRecordToUnicodeString(channel, start, end, name);
}

STATUS ValidateAndFixUpChannel(uint8_t *data, uint32_t size)
{
    const GENERIC_CHANNEL_FILE_HEADER header = ReadChannelFileHeader(data);
    if (header.Magic != CHANNEL_FILE_MAGIC) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Bad file magic");
        return STATUS_UNSUCCESSFUL;
    }
    if (header.EndVersion < header.StartVersion) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Bad version numbers");
        return STATUS_UNSUCCESSFUL;
    }
    // For other formats only the magic and the version order have been checked at this point; the
    // rest of the bytes are left as they are.
    if (header.ContentFormat != TAG_CHANNEL_FORMAT) {
        return STATUS_SUCCESS;
    }
    // Files of 20 to 35 bytes pass the general minimum but are too short to hold the two list
    // pointers of a tag channel.
    if (size < TAG_CHANNEL_MIN_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Bad file size 2");
        return STATUS_UNSUCCESSFUL;
    }
    return FixUpSerializedBuffer(data, size, CHANNEL_FILE_CONTENT_OFFSET);
}

STATUS PrepareChannelFile(uint8_t *data, uint32_t size)
{
    STATUS status = ValidateAndFixUpChannel(data, size);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Couldn't fixup channel file: %!STATUS!", status);
        // The specific status goes to the trace only; callers see STATUS_UNSUCCESSFUL for a bad
        // header as well as for a bad fix-up chain.
        return STATUS_UNSUCCESSFUL;
    }
    return ReadChannelFileHeader(data).ContentFormat == TAG_CHANNEL_FORMAT
               ? CheckTagChannelContent(data, size)
               : STATUS_SUCCESS;
}

STATUS ReadChannelFile(ComponentContext *context, PCUNICODE_STRING name, const uint8_t *expectedHash,
                       uint8_t **data, uint32_t *size)
{
    *data = nullptr;
    *size = 0;
    PUNICODE_STRING path = GetQvAbsolutePath(nullptr, name);
    if (path == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Couldn't allocate filename");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    QV_FILE_HANDLE file = QV_INVALID_FILE_HANDLE;
    STATUS status = QvOpenFile(path, QV_FILE_READ, 0, &file);
    // The path is needed for the open alone, so it is freed before the result is looked at and no
    // exit below has to do it.
    FreeAllocatedString(path);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Couldn't open channel file for read: %!STATUS!",
                 status);
        return status;
    }
    status = ReadCheckedBytes(context, file, expectedHash, data, size);
    // A failed close is traced but does not change the result, because the bytes are already in
    // memory and checked.
    STATUS closed = QvCloseFile(file);
    if (QV_FAILED(closed)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Couldn't close file: %!STATUS!", closed);
    }
    return status;
}

void FreeChannelFileData(uint8_t *data)
{
    // The tag has to be the one ReadCheckedBytes allocated the block with.
    FreePool(data, CHANNEL_DATA_TAG);
}
