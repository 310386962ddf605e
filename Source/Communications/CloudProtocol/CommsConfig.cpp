/*
 * Turns a packed configuration blob into a CommsConfig that owns its own copies. The blob carries
 * the server name and the pin table as 64-bit addresses, which are followed while parsing, so that
 * memory must be readable until ParseCommsConfig returns. The name is copied first, then the pins,
 * and a failure in either releases what was copied. A successful result is released with
 * FreeCommsConfig.
 */
#include "CommsConfig.h"

#include <cstring>

#include "Pool.h"
#include "Trace.h"

namespace {

constexpr uint32_t CONFIG_COPY_TAG = PoolTag("QVCc");
// Adding the 2-byte terminator gives at most 65534, which still fits the 16-bit MaximumLength; a
// name of 65534 bytes would wrap it to 0.
constexpr uint16_t NAME_MAX_BYTES = 65532;

// Copies instead of dereferencing because fields lie at unaligned offsets, such as the 8-byte
// pointers at 14 and 26. The value is taken in host byte order.
template <class T> T Read(const uint8_t *blob, size_t offset)
{
    T value;
    std::memcpy(&value, blob + offset, sizeof(value));
    return value;
}

const uint8_t *ReadPointer(const uint8_t *blob, size_t offset)
{
    return reinterpret_cast<const uint8_t *>(Read<uint64_t>(blob, offset));
}

STATUS CopyName(const uint8_t *blob, CommsConfig *config)
{
    uint16_t length = Read<uint16_t>(blob, 12);
    const uint8_t *name = ReadPointer(blob, 14);
    if (length == 0 || length > NAME_MAX_BYTES || length % 2 != 0 || name == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Config contained illegal value for TerminationServerName");
        return STATUS_QV_INVALID_CONTENT;
    }
    auto *copy =
        static_cast<WCHAR *>(AllocatePool(PagedPool, size_t(length) + sizeof(WCHAR), CONFIG_COPY_TAG));
    if (copy == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(copy, name, length);
    // A 10-byte name gets a 12-byte buffer with the terminator at index 5; Length stays 10 and
    // MaximumLength is 12.
    copy[length / 2] = 0;
    config->ServerName = {length, uint16_t(length + sizeof(WCHAR)), copy};
    return STATUS_SUCCESS;
}

// The pins and their digests in one block, so one free releases both.
STATUS CopyPins(const uint8_t *blob, CommsConfig *config)
{
    uint16_t count = Read<uint16_t>(blob, 24);
    const uint8_t *entries = ReadPointer(blob, 26);
    // An empty table is valid here and leaves the zeroed PinCount and Pins as they are, though
    // CheckCertificatePins then refuses every certificate.
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    if (entries == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Config contained illegal pinned certificate table");
        return STATUS_QV_INVALID_CONTENT;
    }
    size_t digestBytes = 0;
    // The first pass checks each digest pointer and adds up the lengths, so the block can be sized
    // exactly and nothing is allocated for a bad table.
    for (uint16_t i = 0; i < count; i++) {
        const uint8_t *entry = entries + size_t(i) * COMMS_PIN_ENTRY_SIZE;
        uint16_t digestLength = Read<uint16_t>(entry, 4);
        if (digestLength != 0 && ReadPointer(entry, 6) == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Config contained illegal pinned certificate table");
            return STATUS_QV_INVALID_CONTENT;
        }
        digestBytes += digestLength;
    }
    size_t pinBytes = size_t(count) * sizeof(CertificatePin);
    auto *pins =
        static_cast<CertificatePin *>(AllocatePool(PagedPool, pinBytes + digestBytes, CONFIG_COPY_TAG));
    if (pins == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Could not allocate buffer to hold cert configuration");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Digest bytes need no alignment, so they can start right after the last pin structure.
    auto *digests = reinterpret_cast<uint8_t *>(pins) + pinBytes;
    for (uint16_t i = 0; i < count; i++) {
        const uint8_t *entry = entries + size_t(i) * COMMS_PIN_ENTRY_SIZE;
        CertificatePin &pin = pins[i];
        pin.DerLength = Read<uint16_t>(entry, 0);
        pin.ChainLength = Read<uint16_t>(entry, 2);
        pin.DigestLength = Read<uint16_t>(entry, 4);
        if (pin.DigestLength != 0) {
            std::memcpy(digests, ReadPointer(entry, 6), pin.DigestLength);
        }
        // With digest lengths 32, 0 and 32, the pins point at offsets 0, 32 and 32 of the digest
        // area. These pointers lead into the block itself, so the pins must not be used after it
        // is freed.
        pin.Digest = digests;
        digests += pin.DigestLength;
    }
    config->PinCount = count;
    config->Pins = pins;
    return STATUS_SUCCESS;
}

} // namespace

STATUS ParseCommsConfig(const void *blob, size_t size, CommsConfig *config)
{
    // Zeroed before anything can fail, so FreeCommsConfig is valid on every outcome. Buffers from
    // an earlier parse are not freed here, so a reused config must go through FreeCommsConfig
    // first.
    std::memset(config, 0, sizeof(*config));
    if (size < COMMS_CONFIG_MIN_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Config too small: 0x%Ix", size);
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }
    const auto *bytes = static_cast<const uint8_t *>(blob);
    uint32_t version = Read<uint32_t>(bytes, 0);
    if (version != COMMS_CONFIG_VERSION) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Received CommsConfig version %d which is incompatible",
                 version);
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }
    config->Flags = Read<uint32_t>(bytes, 4);
    config->KeptValue = Read<uint32_t>(bytes, 8);
    // Success with HasEndpoint still false: the caller gets the flags and KeptValue but no name,
    // port or pins, and the shorter blob is enough.
    if ((config->Flags & COMMS_CONFIG_KEEP_ENDPOINT) != 0) {
        return STATUS_SUCCESS;
    }
    if (size < COMMS_CONFIG_FULL_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Config too small: 0x%Ix", size);
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }
    STATUS status = CopyName(bytes, config);
    if (QV_SUCCESS(status)) {
        config->Port = Read<uint16_t>(bytes, 22);
        status = CopyPins(bytes, config);
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Error parsing TS configuration: %!STATUS!", status);
        // Needed when the pins fail after the name was copied. It also clears Flags and KeptValue,
        // so a failed parse returns an all-zero config.
        FreeCommsConfig(config);
        return status;
    }
    // Set last, so it is true only when the name, port and pins have all been taken.
    config->HasEndpoint = true;
    return STATUS_SUCCESS;
}

void FreeCommsConfig(CommsConfig *config)
{
    if (config->ServerName.Buffer != nullptr) {
        FreePool(config->ServerName.Buffer, CONFIG_COPY_TAG);
    }
    if (config->Pins != nullptr) {
        FreePool(config->Pins, CONFIG_COPY_TAG);
    }
    // Clearing the pointers makes a second call harmless.
    std::memset(config, 0, sizeof(*config));
}
