// Reading the rule store back. The frame is checked first (size, header, version, body length,
// footer); only then is the body read, and it must hold exactly the rules its count announces.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "NetContainStore.h"
#include "NetContainStoreFormat.h"
#include "StoreFileIo.h"
#include "StorePath.h"
#include "StrHelp.h"
#include "Trace.h"

namespace {

// Reads one fixed-size field of the frame; a short read means the file is cut off.
STATUS ReadFrameField(int file, void *field, size_t size, const char *readFailed, const char *cutOff)
{
    // End of file shows up here as a count below size, not as a failed status, so both results
    // have to be tested before the field may be used.
    size_t got = 0;
    STATUS status = StoreReadUpTo(file, field, size, &got);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_WARNING, FAC_STORAGE, readFailed, status);
        return status;
    }
    // Without this test a file that ends inside a field would leave it half filled and still go on
    // to the comparison.
    if (got < size) {
        QV_TRACE(TRACE_WARNING, FAC_STORAGE, cutOff, static_cast<unsigned>(got), size);
        return STATUS_FILE_CORRUPT_ERROR;
    }
    return STATUS_SUCCESS;
}

// The body length stands in front of the body; both the frame check and the body read take it.
STATUS ReadBodyLength(int file, uint32_t *bodyLength)
{
    // The read moves the file position four bytes on, so the frame check has to seek back before
    // ReadStoreBody can take the same field again.
    size_t got = 0;
    STATUS status = StoreReadUpTo(file, bodyLength, sizeof(*bodyLength), &got);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_WARNING, FAC_STORAGE, "Failed to read rules from network store: %!STATUS!\n", status);
        return status;
    }
    if (got < sizeof(*bodyLength)) {
        QV_TRACE(TRACE_WARNING, FAC_STORAGE, "Invalid bytes returned from network store: %d\n",
                 static_cast<int>(got));
        return STATUS_FILE_CORRUPT_ERROR;
    }
    return STATUS_SUCCESS;
}

} // namespace

// The descriptor must stand at the start of the file, because the header is read from the current
// position. The body is not looked into here: its announced length is only held against the file
// size, and the rule count is left to ReadStoreBody. After a failure the position is wherever the
// check stopped.
STATUS IsNetworkContainmentRuleStoreValid(int file)
{
    struct stat info;
    if (fstat(file, &info) != 0) {
        QV_TRACE(TRACE_WARNING, FAC_STORAGE, "Failed to get file size %!STATUS!", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    const long fileSize = static_cast<long>(info.st_size);
    // The 16-byte minimum keeps the later subtraction of the frame size from going below zero. A
    // file of exactly 16 bytes with an empty body passes here and is refused by ReadStoreBody
    // instead.
    if (fileSize < static_cast<long>(NETCONTAIN_STORE_FRAME_SIZE)) {
        QV_TRACE(TRACE_WARNING, FAC_STORAGE, "File size %ld is less than minimum required value %ld",
                 fileSize, static_cast<long>(NETCONTAIN_STORE_FRAME_SIZE));
        return STATUS_FILE_CORRUPT_ERROR;
    }

    uint32_t headerMagic = 0;
    STATUS status =
        ReadFrameField(file, &headerMagic, sizeof(headerMagic), "Failed to read magic header: %!STATUS!\n",
                       "Bytes returned %u less than header magic size %zu\n");
    if (QV_FAILED(status)) {
        return status;
    }
    if (headerMagic != NETCONTAIN_STORE_HEADER_MAGIC) {
        QV_TRACE(TRACE_WARNING, FAC_STORAGE, "Invalid header 0x%x", headerMagic);
        return STATUS_FILE_CORRUPT_ERROR;
    }

    NetContainStoreVersion version = {};
    status = ReadFrameField(file, &version, sizeof(version), "Failed to read store version: %!STATUS!\n",
                            "Bytes returned %u, less than store version size %zu\n");
    if (QV_FAILED(status)) {
        return status;
    }
    // Minor versions only add; a reader understands every minor version of its major version.
    if (version.Major != NETCONTAIN_STORE_MAJOR_VERSION) {
        QV_TRACE(TRACE_WARNING, FAC_STORAGE, "Invalid Major version expected %u stored %u\n",
                 unsigned{NETCONTAIN_STORE_MAJOR_VERSION}, unsigned{version.Major});
        return STATUS_FILE_CORRUPT_ERROR;
    }

    // Taken before the length is read, since this is the position ReadStoreBody must start from;
    // after magic and version it is 8.
    const off_t bodyLengthPosition = lseek(file, 0, SEEK_CUR);
    if (bodyLengthPosition < 0) {
        QV_TRACE(TRACE_WARNING, FAC_STORAGE, "Failed to get current file pointer %!STATUS!",
                 STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    uint32_t bodyLength = 0;
    status = ReadBodyLength(file, &bodyLength);
    if (QV_FAILED(status)) {
        return status;
    }
    // A file of 216 bytes leaves room for a body of 200, so an announced length of 200 passes and
    // 201 is refused. Subtracting from the 64-bit file size avoids adding the frame size to a
    // stored length near the 32-bit limit, where the sum could wrap.
    const uint64_t bodyRoom = static_cast<uint64_t>(fileSize) - NETCONTAIN_STORE_FRAME_SIZE;
    if (bodyLength > bodyRoom) {
        QV_TRACE(TRACE_WARNING, FAC_STORAGE, "Invalid recordSize %u > fileSize - minFileSize %u\n",
                 bodyLength, static_cast<unsigned>(bodyRoom));
        return STATUS_FILE_CORRUPT_ERROR;
    }

    // The footer is found from the end of the file, not from the body length. A body shorter than
    // its room is therefore accepted, and the bytes between it and the footer are not examined.
    if (lseek(file, fileSize - static_cast<off_t>(sizeof(uint32_t)), SEEK_SET) < 0) {
        QV_TRACE(TRACE_WARNING, FAC_STORAGE, "Failed to set file pointer %!STATUS!", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    uint32_t footerMagic = 0;
    status =
        ReadFrameField(file, &footerMagic, sizeof(footerMagic), "Failed to read magic footer: %!STATUS!\n",
                       "Bytes read %u less than footer magic size %zu\n");
    if (QV_FAILED(status)) {
        return status;
    }
    if (footerMagic != NETCONTAIN_STORE_FOOTER_MAGIC) {
        QV_TRACE(TRACE_WARNING, FAC_STORAGE, "Invalid footer 0x%x", footerMagic);
        return STATUS_FILE_CORRUPT_ERROR;
    }

    // Without this seek the next read would start behind the footer and find the end of the file.
    if (lseek(file, bodyLengthPosition, SEEK_SET) < 0) {
        QV_TRACE(TRACE_WARNING, FAC_STORAGE, "Failed to reset file pointer to begining of data %!STATUS!",
                 STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

namespace {

// Reads the body of a store whose frame has been checked; on success the caller owns *body.
STATUS ReadStoreBody(int file, PCUNICODE_STRING path, void **body, uint32_t *length, uint32_t *ruleCount,
                     uint32_t *version)
{
    // The out-values are written only at the end, on success, so the caller's earlier settings
    // survive every failure in here.
    uint32_t bodyLength = 0;
    STATUS status = ReadBodyLength(file, &bodyLength);
    if (QV_FAILED(status)) {
        return status;
    }
    // Version and Count lie in the first 8 bytes of the body; with fewer, reading Count below
    // would reach past the allocated block.
    if (bodyLength < NFRE_RULES_HEADER_SIZE) {
        QV_TRACE(TRACE_WARNING, FAC_STORAGE, "Invalid recordsize %u < %u", bodyLength,
                 NFRE_RULES_HEADER_SIZE);
        return STATUS_FILE_CORRUPT_ERROR;
    }

    // The frame check has already bounded the length by the file size, so a damaged length field
    // cannot ask for more memory than the file has bytes.
    auto *rules =
        static_cast<NfreIpRulesBuffer *>(AllocatePool(PagedPool, bodyLength, NETCONTAIN_STORE_POOL_TAG));
    if (rules == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    size_t got = 0;
    status = StoreReadUpTo(file, rules, bodyLength, &got);
    // The order of these tests matters: Count may be read only once the whole body has arrived. At
    // 96 bytes a rule, a count of 2 needs 8 + 2 * 96 = 200 bytes; in a body of that size a count
    // of 3 (296) or 1 (104) is refused.
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_WARNING, FAC_STORAGE, "Failed to read data from %wZ: %!STATUS!\n", path, status);
    } else if (got != bodyLength) {
        QV_TRACE(TRACE_WARNING, FAC_STORAGE, "Invaid bytes read recordSize %u != bytesRead %u", bodyLength,
                 static_cast<unsigned>(got));
        status = STATUS_FILE_CORRUPT_ERROR;
    } else if (NfreRulesBufferSize(rules->Count) != bodyLength) {
        // The size is computed in 64 bits: a count that wraps 32-bit arithmetic must not pass.
        const uint64_t expected = NfreRulesBufferSize(rules->Count);
        QV_TRACE(TRACE_WARNING, FAC_STORAGE, "Invalid data, bytes read %u != expected %u", bodyLength,
                 static_cast<unsigned>(expected > UINT32_MAX ? UINT32_MAX : expected));
        status = STATUS_FILE_CORRUPT_ERROR;
    }
    // All three failures meet here so that the block is freed in one place and the caller owns
    // nothing.
    if (QV_FAILED(status)) {
        FreePool(rules, NETCONTAIN_STORE_POOL_TAG);
        return status;
    }

    *body = rules;
    *length = bodyLength;
    *ruleCount = rules->Count;
    *version = rules->Version;
    return STATUS_SUCCESS;
}

} // namespace

// Null arguments are refused before any out-value is touched. After that the out-values are set to
// "no rules" first, and only a successful ReadStoreBody replaces them.
STATUS LoadNetworkContainRulesFrom(PCUNICODE_STRING path, void **buffer, uint32_t *length,
                                   uint32_t *ruleCount, uint32_t *version)
{
    if (path == nullptr || buffer == nullptr || length == nullptr || ruleCount == nullptr ||
        version == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *buffer = nullptr;
    *length = 0;
    *ruleCount = 0;
    *version = NFRE_RULES_BUFFER_VERSION;

    StorePathText pathText;
    STATUS status = pathText.Convert(path);
    if (QV_FAILED(status)) {
        return status;
    }
    // O_CLOEXEC keeps the descriptor from passing to programs this process starts.
    int file = open(pathText.Get(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        // Nothing was ever stored: no rules to restore.
        return STATUS_SUCCESS;
    }
    status = IsNetworkContainmentRuleStoreValid(file);
    // The exact fault of the frame stays in the trace only. A wrong footer, found as
    // STATUS_FILE_CORRUPT_ERROR, reaches the caller as STATUS_UNSUCCESSFUL, while a wrong rule
    // count from ReadStoreBody is passed on unchanged.
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_WARNING, FAC_STORAGE, "Network containment rule store not found to be sane");
        StoreCloseFile(&file);
        return STATUS_UNSUCCESSFUL;
    }
    // The body is read through the descriptor that was checked, so a new store renamed over the
    // path in between cannot mix with this one.
    status = ReadStoreBody(file, path, buffer, length, ruleCount, version);
    StoreCloseFile(&file);
    return status;
}

// Null out-pointers are refused by LoadNetworkContainRulesFrom, which is not reached when the path
// cannot be built; that is why the failure branch tests them itself before writing.
STATUS LoadNetworkContainRules(void **buffer, uint32_t *length, uint32_t *ruleCount, uint32_t *version)
{
    PUNICODE_STRING path = nullptr;
    STATUS status = BuildNetworkContainStorePath(&path);
    if (QV_FAILED(status)) {
        // No rules, as after every other failure: the caller may look at the out-values.
        if (buffer != nullptr && length != nullptr && ruleCount != nullptr && version != nullptr) {
            *buffer = nullptr;
            *length = 0;
            *ruleCount = 0;
            *version = NFRE_RULES_BUFFER_VERSION;
        }
        return status;
    }
    status = LoadNetworkContainRulesFrom(path, buffer, length, ruleCount, version);
    // The path belongs to this function and is released whatever the load returned.
    FreeAllocatedString(path);
    return status;
}
