/*
 * Wraps the POSIX file calls so that callers get status codes for errno and can pass counted
 * strings for paths. A handle from QvOpenFile or QvOpenFileAnsi is a bare descriptor that the
 * caller hands to the other calls and must close with QvCloseFile; its position is kept by the
 * kernel and moves with reads, writes and seeks. Calls that take a counted path convert it through
 * PathText first and stop if that fails. The one piece of state kept here is the counter of sync
 * failures requested by tests.
 */
#include "QvFile.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PathText.h"
#include "Trace.h"

namespace {

constexpr mode_t NEW_FILE_MODE = 0660;
std::atomic<uint32_t> g_FailingSyncs{0};
// The span from 1601 to 1970 in 100 ns units: 11,644,473,600 seconds times 10,000,000.
constexpr int64_t UNIX_EPOCH_AS_TIMESTAMP = 116'444'736'000'000'000;

int OpenMode(uint32_t access)
{
    // The caller has already limited access to 1 to 3, so what is neither read nor write is both.
    return access == QV_FILE_READ ? O_RDONLY : access == QV_FILE_WRITE ? O_WRONLY : O_RDWR;
}

} // namespace

Timestamp ToTimestamp(const timespec &time)
{
    // The division drops anything below 100 ns: 1 s and 550 ns add 10,000,005 units to the epoch
    // offset.
    return (int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec) / 100 + UNIX_EPOCH_AS_TIMESTAMP;
}

Timestamp QvCurrentTime()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return ToTimestamp(now);
}

STATUS QvOpenFileAnsi(const char *path, uint32_t access, uint32_t flags, QV_FILE_HANDLE *handle)
{
    *handle = QV_INVALID_FILE_HANDLE;
    if (access < QV_FILE_READ || access > QV_FILE_READ_WRITE || (flags & ~QV_FILE_VALID_FLAGS) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Access is a bit set: read-write (3) contains the write bit (2) and may truncate, read (1)
    // may not. POSIX leaves O_TRUNC on a read-only open undefined, so it is stopped before the
    // call.
    if ((flags & QV_FILE_TRUNCATE) != 0 && (access & QV_FILE_WRITE) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    // No descriptor of the agent outlives an exec (the new program after a self-update).
    int openFlags = OpenMode(access) | O_CLOEXEC;
    openFlags |= (flags & QV_FILE_CREATE) != 0 ? O_CREAT : 0;
    openFlags |= (flags & QV_FILE_TRUNCATE) != 0 ? O_TRUNC : 0;
    int fd = open(path, openFlags, NEW_FILE_MODE);
    if (fd < 0) {
        // Saved at once, because tracing may change errno and the status below depends on it.
        int error = errno;
        if (error != ENOENT || (flags & QV_FILE_MAY_BE_ABSENT) == 0) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't open file %s: %!ERRNO!", path, error);
        }
        return error == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_UNSUCCESSFUL;
    }
    // This places the position once; unlike with O_APPEND, later writes go wherever the position
    // is by then. On failure the descriptor is closed here, as the caller gets no handle to close.
    if ((flags & QV_FILE_SEEK_END) != 0 && lseek(fd, 0, SEEK_END) < 0) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't set file offset: %!ERRNO!", errno);
        close(fd);
        return STATUS_UNSUCCESSFUL;
    }
    *handle = fd;
    return STATUS_SUCCESS;
}

STATUS QvOpenFile(PCUNICODE_STRING path, uint32_t access, uint32_t flags, QV_FILE_HANDLE *handle)
{
    *handle = QV_INVALID_FILE_HANDLE;
    PathText text(path);
    if (QV_FAILED(text.Status())) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't ansify filename '%wZ': %!STATUS!", path, text.Status());
        return text.Status();
    }
    return QvOpenFileAnsi(text.Text(), access, flags, handle);
}

STATUS QvGetFileSize(QV_FILE_HANDLE handle, uint64_t *size)
{
    *size = 0;
    // The size is found by seeking to the end, so the present position is saved first and restored
    // afterwards. Nothing else may use the handle's position during the call.
    off_t current = lseek(handle, 0, SEEK_CUR);
    if (current < 0) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't get file offset: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    off_t end = lseek(handle, 0, SEEK_END);
    if (end < 0 || lseek(handle, current, SEEK_SET) < 0) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't get file length: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    *size = uint64_t(end);
    return STATUS_SUCCESS;
}

STATUS QvGetFilePointer(QV_FILE_HANDLE handle, uint64_t *offset)
{
    *offset = 0;
    off_t current = lseek(handle, 0, SEEK_CUR);
    if (current < 0) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't get file offset: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    *offset = uint64_t(current);
    return STATUS_SUCCESS;
}

STATUS QvSetFilePointer(QV_FILE_HANDLE handle, int64_t offset, uint32_t origin)
{
    static constexpr int WHENCE[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    // The origin indexes WHENCE, so it must be 0, 1 or 2.
    if (origin > QV_FILE_END) {
        return STATUS_INVALID_PARAMETER;
    }
    if (lseek(handle, offset, WHENCE[origin]) < 0) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't set file offset: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

STATUS QvReadFile(QV_FILE_HANDLE handle, void *buffer, uint32_t size, uint32_t *bytesRead)
{
    *bytesRead = 0;
    ssize_t got = read(handle, buffer, size);
    if (got < 0) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't read from file: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    *bytesRead = uint32_t(got);
    return STATUS_SUCCESS;
}

STATUS QvReadFully(QV_FILE_HANDLE handle, void *buffer, uint32_t size, uint32_t *bytesRead)
{
    *bytesRead = 0;
    auto *bytes = static_cast<uint8_t *>(buffer);
    while (*bytesRead < size) {
        uint32_t got = 0;
        // Each pass continues behind the bytes already held: if 10 bytes arrive as 6 and 4, the
        // second pass asks for 4 at offset 6. When a later pass fails, *bytesRead keeps the count
        // of the earlier ones.
        STATUS status = QvReadFile(handle, bytes + *bytesRead, size - *bytesRead, &got);
        if (QV_FAILED(status)) {
            return status;
        }
        if (got == 0) {
            break;
        }
        *bytesRead += got;
    }
    return STATUS_SUCCESS;
}

STATUS QvWriteFile(QV_FILE_HANDLE handle, const void *data, uint32_t length, uint32_t *bytesWritten)
{
    *bytesWritten = 0;
    const auto *bytes = static_cast<const uint8_t *>(data);
    while (*bytesWritten < length) {
        ssize_t put = write(handle, bytes + *bytesWritten, length - *bytesWritten);
        // A signal came before any byte was written, so the same range is tried again.
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't write to file: %!ERRNO!", errno);
            // A failure reports nothing written, whatever part of the data reached the file.
            *bytesWritten = 0;
            return STATUS_UNSUCCESSFUL;
        }
        *bytesWritten += uint32_t(put);
    }
    return STATUS_SUCCESS;
}

STATUS QvCloseFile(QV_FILE_HANDLE handle)
{
    return close(handle) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

STATUS QvSyncFile(QV_FILE_HANDLE handle)
{
    uint32_t failing = g_FailingSyncs.load(std::memory_order_relaxed);
    // Takes one failure from the counter without going below zero. A lost exchange reloads the
    // current value, so concurrent syncs never use up the same failure. From 2, two calls fail and
    // the third reaches fsync.
    while (failing != 0 && !g_FailingSyncs.compare_exchange_weak(failing, failing - 1)) {
    }
    // An injected failure skips fsync and leaves by the same path as a real one.
    int error = failing != 0 ? EIO : fsync(handle) == 0 ? 0 : errno;
    if (error != 0) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't flush file to disk: %!ERRNO!", error);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

namespace FileSyncFaults {
void FailNext(uint32_t count)
{
    g_FailingSyncs.store(count, std::memory_order_relaxed);
}
} // namespace FileSyncFaults

STATUS QvDeleteFile(PCUNICODE_STRING path)
{
    PathText text(path);
    if (QV_FAILED(text.Status())) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't ansify string '%wZ': %!STATUS!", path, text.Status());
        return text.Status();
    }
    // Only the name goes; a descriptor still open on the file keeps its data until it is closed.
    if (unlink(text.Text()) != 0) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't delete file: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

STATUS RenameFile(PCUNICODE_STRING source, PCUNICODE_STRING destination, bool replace)
{
    PathText to(destination);
    if (QV_FAILED(to.Status())) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't ansify destination filename %wZ: %!STATUS!", destination,
                 to.Status());
        return to.Status();
    }
    PathText from(source);
    if (QV_FAILED(from.Status())) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't ansify source filename %wZ: %!STATUS!", source,
                 from.Status());
        return from.Status();
    }
    // rename replaces an existing destination by itself, so a refusal has to be decided before it.
    // Only ENOENT lets the rename go ahead; after any other stat error it is unknown whether the
    // destination exists.
    if (!replace) {
        struct stat info {};
        if (stat(to.Text(), &info) == 0) {
            return STATUS_UNSUCCESSFUL;
        }
        if (errno != ENOENT) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "RenameFile: Unexpected err from file stat: %!ERRNO!", errno);
            return STATUS_UNSUCCESSFUL;
        }
    }
    if (rename(from.Text(), to.Text()) != 0) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Error renaming file: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

STATUS QvGetFileTimes(PCUNICODE_STRING path, Timestamp *accessTime, Timestamp *modificationTime,
                      Timestamp *changeTime)
{
    PathText text(path);
    if (QV_FAILED(text.Status())) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't ansify filename '%wZ': %!STATUS!", path, text.Status());
        return text.Status();
    }
    struct stat info {};
    if (stat(text.Text(), &info) != 0) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't stat file %s: %!ERRNO!", text.Text(), errno);
        return STATUS_UNSUCCESSFUL;
    }
    if (accessTime != nullptr) {
        *accessTime = ToTimestamp(info.st_atim);
    }
    if (modificationTime != nullptr) {
        *modificationTime = ToTimestamp(info.st_mtim);
    }
    // This is the last change of the inode, such as its mode or links, not the creation time.
    if (changeTime != nullptr) {
        *changeTime = ToTimestamp(info.st_ctim);
    }
    return STATUS_SUCCESS;
}
