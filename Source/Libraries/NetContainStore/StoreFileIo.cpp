/*
 * Loops over read and write until the transfer is complete, because the system may move fewer
 * bytes than asked or be interrupted by a signal.
 */
#include "StoreFileIo.h"

#include <cerrno>
#include <unistd.h>

STATUS StoreWriteAll(int file, const void *data, size_t size)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    while (size > 0) {
        ssize_t written = write(file, bytes, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // Zero bytes written counts as a failure, since retrying might never end.
        if (written <= 0) {
            return STATUS_UNSUCCESSFUL;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return STATUS_SUCCESS;
}

STATUS StoreReadUpTo(int file, void *data, size_t size, size_t *bytesRead)
{
    auto *bytes = static_cast<uint8_t *>(data);
    size_t total = 0;
    while (total < size) {
        ssize_t got = read(file, bytes + total, size - total);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *bytesRead = total;
            return STATUS_UNSUCCESSFUL;
        }
        // End of file is a success; the caller compares the count.
        if (got == 0) {
            break;
        }
        total += static_cast<size_t>(got);
    }
    *bytesRead = total;
    return STATUS_SUCCESS;
}

void StoreCloseFile(int *file)
{
    // The -1 set below makes a second call harmless.
    if (*file >= 0) {
        close(*file);
        *file = -1;
    }
}
