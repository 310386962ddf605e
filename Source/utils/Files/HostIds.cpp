/*
 * Produces 16-byte random ids from the kernel's random source and reads GUIDs from text or from a
 * file holding a UUID. FileUuidToGuid puts braces around the file's text and hands it to
 * CStringToGuid, which widens it and leaves the parsing to RtlGUIDFromString.
 */
#include "HostIds.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "Rtl.h"
#include "Trace.h"

namespace {

constexpr size_t UUID_BYTES = 16;
constexpr size_t UUID_TEXT_LENGTH = 36;

// Reads exactly size bytes unless the file ends first; returns the count read.
size_t ReadFully(int fd, void *buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t got = read(fd, static_cast<uint8_t *>(buffer) + done, size - done);
        if (got <= 0) {
            break;
        }
        done += size_t(got);
    }
    return done;
}

} // namespace

STATUS QvCreateUuid(uint8_t *uuid)
{
    // The urandom source without a descriptor of its own: one call instead of three.
    size_t done = 0;
    while (done < UUID_BYTES) {
        ssize_t got = getrandom(uuid + done, UUID_BYTES - done, 0);
        // A call interrupted by a signal is repeated; other errors leave the loop and fall back to
        // the device file.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += size_t(got);
    }
    if (done == UUID_BYTES) {
        return STATUS_SUCCESS;
    }
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't open /dev/urandom");
        return STATUS_UNSUCCESSFUL;
    }
    // Reading starts again at uuid, not at uuid + done, so bytes from a partial getrandom are
    // overwritten.
    size_t got = ReadFully(fd, uuid, UUID_BYTES);
    close(fd);
    return got == UUID_BYTES ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

STATUS CStringToGuid(const char *text, GUID *guid)
{
    ANSI_STRING ansi{};
    RtlInitAnsiString(&ansi, text);
    UNICODE_STRING wide{};
    STATUS status = RtlAnsiStringToUnicodeString(&wide, &ansi, true);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Unable to convert ANSI to Unicode: %!STATUS!", status);
        return status;
    }
    status = RtlGUIDFromString(&wide, guid);
    // Freed before the status is checked, so both outcomes release the buffer.
    RtlFreeUnicodeString(&wide);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Unable to convert Unicode to GUID: %!STATUS!", status);
    }
    return status;
}

STATUS FileUuidToGuid(const char *path, GUID *guid)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return STATUS_NOT_FOUND;
    }
    // Room for two braces, 36 characters and a terminator. The initializer zeroes the rest, so the
    // text stays terminated after a short read: 36 bytes put the closing brace at index 37, 10
    // bytes at index 11.
    char braced[UUID_TEXT_LENGTH + 3] = {'{'};
    size_t got = ReadFully(fd, braced + 1, UUID_TEXT_LENGTH);
    close(fd);
    braced[got + 1] = '}';
    STATUS status = CStringToGuid(braced, guid);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Unable to get GUID from %s: %!STATUS!", path, status);
    }
    return status;
}
