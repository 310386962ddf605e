/*
 * Keeps small named values in one fixed-size file that several processes may use at once. Each
 * get, set or delete takes the process lock, then the file lock, reads the whole image into a
 * shared buffer, validates it and works on the records there; changes go back as a whole image.
 * InitializeSimpleStore must succeed first, since it provides the descriptor and the buffer, and
 * CloseSimpleStore takes both away again. Only opening replaces a damaged file; later operations
 * report the damage and leave the file as it is.
 */
#include "SimpleStore.h"
#include "StoreFull.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "InstallPath.h"
#include "Pool.h"
#include "QvRwLock.h"
#include "Rtl.h"
#include "SimpleStoreLayout.h"
#include "StoreTraceSetting.h"
#include "StrHelp.h"
#include "Trace.h"

namespace {

constexpr uint32_t POOL_TAG_SIMPLE_STORE = PoolTag("QVss");
constexpr mode_t STORE_FILE_MODE = 0640;

// The open file and the last image read. Guarded by g_StoreLock; every operation rewrites the
// image, so even readers take the lock exclusively. The lock lives as long as the process, so a
// call on a closed store fails on the file instead of touching a destroyed lock.
int g_StoreFile = -1;
// Also tells whether the store is open: null means closed. It is set and cleared together with
// g_StoreFile.
uint8_t *g_StoreImage = nullptr;
QvRwLock g_StoreLock = {PTHREAD_RWLOCK_INITIALIZER, {0}};

// Needed besides the file lock because flock belongs to the open file, which all threads here
// share through g_StoreFile, so it would not keep them apart. Declare it before the FileLock, so
// that the file lock is released first.
class ProcessLock {
public:
    ProcessLock() { QvAcquireRwLockExclusive(&g_StoreLock); }
    ~ProcessLock() { QvReleaseRwLock(&g_StoreLock); }
    ProcessLock(const ProcessLock &) = delete;
    ProcessLock &operator=(const ProcessLock &) = delete;
};

// Waits until a conflicting lock is released, as LOCK_NB is not given. Shared locks may coexist;
// an exclusive one excludes all others.
bool LockFile(int file, bool exclusive)
{
    if (flock(file, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "flock() failed:%d", errno);
        return false;
    }
    return true;
}

void UnlockFile(int file)
{
    if (flock(file, LOCK_UN) != 0) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Unlock attempt failed:%d", errno);
    }
}

// The file lock between processes. A lock that cannot be taken is logged and the operation
// goes on without it.
class FileLock {
public:
    FileLock(int file, bool exclusive) : m_File(file), m_Locked(LockFile(file, exclusive)) {}
    ~FileLock()
    {
        // Unlocks only what was really locked, so a failed attempt does not log a second error
        // here.
        if (m_Locked) {
            UnlockFile(m_File);
        }
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

private:
    int m_File;
    bool m_Locked;
};

STATUS ReadSimpleStore(int file, uint8_t *image)
{
    errno = 0;
    // On a closed store the image is null; errno is then set by hand so that the trace below still
    // names a reason.
    ssize_t got = image != nullptr ? pread(file, image, SIMPLE_STORE_SIZE, 0) : (errno = EBADF, -1);
    // A short read counts as a failure too: a file of 10 bytes returns 10, not 8192, and never
    // reaches validation.
    if (got != ssize_t(SIMPLE_STORE_SIZE)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Failed read to store: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// The whole image in one positioned write, then flushed to the disk.
STATUS WriteSimpleStore(int file, const uint8_t *image)
{
    errno = 0;
    if (pwrite(file, image, SIMPLE_STORE_SIZE, 0) != ssize_t(SIMPLE_STORE_SIZE)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Failed write to store: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    // The write alone may still sit in the system's cache, so success is reported only after the
    // flush.
    if (fsync(file) != 0) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Failed to flush file: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Refreshes g_StoreImage from the file, dropping whatever an earlier operation left there,
// including a change whose write failed. The caller must hold the process lock.
STATUS ReadAndValidate()
{
    STATUS status = ReadSimpleStore(g_StoreFile, g_StoreImage);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "ReadSimpleStore failed:%!STATUS!", status);
        return status;
    }
    if (!ValidateSimpleStore(g_StoreImage)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "ValidateSimpleStore failed");
        return STATUS_DATA_ERROR;
    }
    return STATUS_SUCCESS;
}

bool NameIsValid(PCUNICODE_STRING name)
{
    // A null Buffer is accepted only with length 0. Length counts bytes, so eleven UTF-16 units
    // make the limit of 22.
    return name != nullptr && (name->Buffer != nullptr || name->Length == 0) && ValidateName(name->Length);
}

// Opens (creating) the file, checks it and writes a fresh image when it is missing or damaged.
// Returns the descriptor through *file; on failure the file is closed again.
STATUS OpenStoreFile(const char *path, uint8_t *image, int *file)
{
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, STORE_FILE_MODE);
    if (fd < 0) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Failed opening simple store file %s: %!ERRNO!", path, errno);
        return STATUS_ACCESS_DENIED;
    }
    STATUS status = STATUS_SUCCESS;
    {
        // Exclusive from the size check to the fresh write, so two processes starting together
        // cannot both find the file empty and one wipe what the other has just stored.
        FileLock fileLock(fd, true);
        struct stat info {};
        if (fstat(fd, &info) != 0) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "Failed to retrievefile %s length: %!ERRNO!", path, errno);
            status = STATUS_INVALID_PARAMETER;
        }
        off_t length = info.st_size;
        if (QV_SUCCESS(status) && length == off_t(SIMPLE_STORE_SIZE)) {
            // A read error leaves a failed status, which skips the replacement below: a file that
            // merely could not be read is not emptied.
            status = ReadSimpleStore(fd, image);
            if (QV_SUCCESS(status) && !ValidateSimpleStore(image)) {
                QV_TRACE(TRACE_ERROR, FAC_SHARED, "ValidateData failed");
                // Sends a file of the right size but with bad content into the replacement branch
                // below, whose trace then reports length 0.
                length = 0;
            }
        }
        if (QV_SUCCESS(status) && length != off_t(SIMPLE_STORE_SIZE)) {
            // Missing, cut short or damaged: every previous value is lost.
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "Invalid file %s length: %d", path, int(length));
            // Cuts a longer file and extends a shorter one. The write below covers just 8192 bytes
            // and would leave the surplus of a longer file in place.
            if (ftruncate(fd, SIMPLE_STORE_SIZE) != 0) {
                QV_TRACE(TRACE_ERROR, FAC_SHARED, "Failed to truncate %s file: %!ERRNO!", path, errno);
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                // All zeros make every record free, since a name length of 0 marks a free record;
                // only the version has to be added.
                std::memset(image, 0, SIMPLE_STORE_SIZE);
                WriteLe16(image, SIMPLE_STORE_VERSION);
                status = WriteSimpleStore(fd, image);
            }
        }
    }
    if (QV_FAILED(status)) {
        // Comes after the block above so that FileLock unlocks a descriptor that is still open.
        close(fd);
        return status;
    }
    *file = fd;
    return STATUS_SUCCESS;
}

} // namespace

STATUS InitializeSimpleStore()
{
    ProcessLock lock;
    // Opening twice is harmless: the second call keeps the file and buffer in use. There is no
    // count, so one CloseSimpleStore closes the store for everybody.
    if (g_StoreImage != nullptr) {
        return STATUS_SUCCESS;
    }
    auto *image = static_cast<uint8_t *>(AllocatePool(PagedPool, SIMPLE_STORE_SIZE, POOL_TAG_SIMPLE_STORE));
    if (image == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Failed store buffer allocation");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UNICODE_STRING fileName = RtlConstantString(SIMPLE_STORE_FILE_NAME);
    PUNICODE_STRING path = GetQvAbsolutePath(nullptr, &fileName);
    if (path == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Failed retrieving store path");
        FreePool(image, POOL_TAG_SIMPLE_STORE);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ANSI_STRING ansiPath{};
    STATUS status = RtlUnicodeStringToAnsiString(&ansiPath, path, true);
    // The wide path is no longer needed whether or not the conversion worked, so it is freed
    // before the status is checked.
    FreeAllocatedString(path);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Failed unicode to ansi translation");
        FreePool(image, POOL_TAG_SIMPLE_STORE);
        return status;
    }
    int file = -1;
    status = OpenStoreFile(ansiPath.Buffer, image, &file);
    RtlFreeAnsiString(&ansiPath);
    if (QV_FAILED(status)) {
        FreePool(image, POOL_TAG_SIMPLE_STORE);
        return status;
    }
    // The globals are set only after every step has succeeded, so a failed call leaves the store
    // closed and can be repeated.
    g_StoreFile = file;
    g_StoreImage = image;
    SetTraceSettingReader(ReadTraceSetting);
    return STATUS_SUCCESS;
}

void CloseSimpleStore()
{
    ProcessLock lock;
    if (g_StoreImage == nullptr) {
        return;
    }
    // The trace log's reader is withdrawn before the file and the buffer it depends on go away.
    SetTraceSettingReader(nullptr);
    close(g_StoreFile);
    FreePool(g_StoreImage, POOL_TAG_SIMPLE_STORE);
    // With -1 and a null image a later operation fails in ReadSimpleStore, and
    // InitializeSimpleStore can open the store anew.
    g_StoreFile = -1;
    g_StoreImage = nullptr;
}

STATUS GetSimpleStoreValue(PCUNICODE_STRING name, void *buffer, uint32_t *length)
{
    ProcessLock lock;
    FileLock fileLock(g_StoreFile, false);
    if (!NameIsValid(name)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Name is invalid");
        return STATUS_INVALID_PARAMETER_1;
    }
    // A null buffer is allowed with *length 0, which lets a caller ask for the size alone.
    if (length == nullptr || (buffer == nullptr && *length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    STATUS status = ReadAndValidate();
    if (QV_FAILED(status)) {
        return status;
    }
    size_t n = FindStoreRecord(g_StoreImage, name->Buffer, name->Length);
    if (n == 0) {
        return STATUS_NOT_FOUND;
    }
    const uint8_t *record = StoreRecord(g_StoreImage, n);
    uint32_t dataLength = ReadLe16(record + RECORD_DATA_LENGTH);
    // For a value of 16 bytes and *length 8, this copies 8 bytes, then *length becomes 16 and the
    // status is STATUS_BUFFER_TOO_SMALL.
    uint32_t copied = dataLength < *length ? dataLength : *length;
    if (copied != 0) {
        std::memcpy(buffer, record + RECORD_DATA, copied);
    }
    // Has to be worked out before *length is overwritten with the value's full size.
    bool truncated = *length < dataLength;
    *length = dataLength;
    return truncated ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

STATUS SetSimpleStoreValue(PCUNICODE_STRING name, const void *data, uint32_t length)
{
    ProcessLock lock;
    FileLock fileLock(g_StoreFile, true);
    if (!NameIsValid(name)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Name is invalid");
        return STATUS_INVALID_PARAMETER_1;
    }
    if (length > SIMPLE_STORE_DATA_BYTES || (data == nullptr && length != 0)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Invalid name length:%d", int(length));
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Data is invalid");
        return STATUS_INVALID_PARAMETER_2;
    }
    STATUS status = ReadAndValidate();
    if (QV_FAILED(status)) {
        return status;
    }
    // Returns the name's own record or a free one, so 0 means a new name with no room left.
    // Existing names can still be changed in a full store.
    size_t n = FindStoreRecordForSet(g_StoreImage, name->Buffer, name->Length);
    if (n == 0) {
        return RefuseNewNameInFullStore();
    }
    WriteStoreRecord(g_StoreImage, n, name->Buffer, name->Length, data, length);
    status = WriteSimpleStore(g_StoreFile, g_StoreImage);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Failed write to store:%x", status);
    }
    return status;
}

STATUS DeleteSimpleStoreValue(PCUNICODE_STRING name)
{
    // Checked before either lock is taken, as an invalid name needs no access to the file.
    if (!NameIsValid(name)) {
        return STATUS_SUCCESS;
    }
    ProcessLock lock;
    FileLock fileLock(g_StoreFile, true);
    STATUS status = ReadAndValidate();
    if (QV_FAILED(status)) {
        return status;
    }
    bool found = false;
    // Goes on after a match because a file may hold the same name more than once, and a remaining
    // copy would bring the value back on the next get.
    for (size_t n = 1; n <= SIMPLE_STORE_RECORD_COUNT; n++) {
        uint8_t *record = StoreRecord(g_StoreImage, n);
        if (!StoreRecordHasName(record, name->Buffer, name->Length)) {
            continue;
        }
        found = true;
        std::memset(record, 0, SIMPLE_STORE_RECORD_SIZE);
        // Each cleared record is written and flushed by itself. If a later write fails, the
        // records cleared before it stay deleted in the file.
        status = WriteSimpleStore(g_StoreFile, g_StoreImage);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "Failed write to store:%x", status);
            return status;
        }
    }
    return found ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}
