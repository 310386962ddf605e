// Thin wrappers of the POSIX file calls: counted-string paths, status results, one log line at
// the failure site. Handles are plain descriptors, -1 when there is none.
#pragma once

#include <cstdint>
#include <ctime>

#include "RtlTypes.h"

typedef int32_t QV_FILE_HANDLE;
inline constexpr QV_FILE_HANDLE QV_INVALID_FILE_HANDLE = -1;

// Access modes.
inline constexpr uint32_t QV_FILE_READ = 1;
inline constexpr uint32_t QV_FILE_WRITE = 2;
inline constexpr uint32_t QV_FILE_READ_WRITE = 3;

// Open flags.
inline constexpr uint32_t QV_FILE_CREATE = 0x1;
inline constexpr uint32_t QV_FILE_TRUNCATE = 0x2; // needs write access
inline constexpr uint32_t QV_FILE_SEEK_END = 0x4;
inline constexpr uint32_t QV_FILE_RESERVED_8 = 0x8;      // accepted, no effect
inline constexpr uint32_t QV_FILE_RESERVED_10 = 0x10;    // accepted, no effect
inline constexpr uint32_t QV_FILE_MAY_BE_ABSENT = 0x200; // no log line for a missing file
inline constexpr uint32_t QV_FILE_VALID_FLAGS = 0x21F;

// Seek origins.
inline constexpr uint32_t QV_FILE_BEGIN = 0;
inline constexpr uint32_t QV_FILE_CURRENT = 1;
inline constexpr uint32_t QV_FILE_END = 2;

STATUS QvOpenFileAnsi(const char *path, uint32_t access, uint32_t flags, QV_FILE_HANDLE *handle);
STATUS QvOpenFile(PCUNICODE_STRING path, uint32_t access, uint32_t flags, QV_FILE_HANDLE *handle);
STATUS QvGetFileSize(QV_FILE_HANDLE handle, uint64_t *size);
STATUS QvGetFilePointer(QV_FILE_HANDLE handle, uint64_t *offset);
STATUS QvSetFilePointer(QV_FILE_HANDLE handle, int64_t offset, uint32_t origin);
// One read call: a short read is no error, 0 bytes is the end of the file.
STATUS QvReadFile(QV_FILE_HANDLE handle, void *buffer, uint32_t size, uint32_t *bytesRead);
// Reads until size bytes are read or the file ends; *bytesRead is what it held.
STATUS QvReadFully(QV_FILE_HANDLE handle, void *buffer, uint32_t size, uint32_t *bytesRead);
// Writes until every byte is written.
STATUS QvWriteFile(QV_FILE_HANDLE handle, const void *data, uint32_t length, uint32_t *bytesWritten);
STATUS QvCloseFile(QV_FILE_HANDLE handle);
// Puts the file's data (or a directory's entries) on the disk before it returns.
STATUS QvSyncFile(QV_FILE_HANDLE handle);
STATUS QvDeleteFile(PCUNICODE_STRING path);
// Without replace an existing destination fails (0xC0000001) and both files stay.
STATUS RenameFile(PCUNICODE_STRING source, PCUNICODE_STRING destination, bool replace);
// Times as Timestamp values (100 ns since 1601); each out-parameter is optional.
STATUS QvGetFileTimes(PCUNICODE_STRING path, Timestamp *accessTime, Timestamp *modificationTime,
                      Timestamp *changeTime);

// The real-time clock as a Timestamp.
Timestamp QvCurrentTime();
// A time of the real-time clock as a Timestamp: (s x 10^9 + ns) / 100 + 116,444,736,000,000,000.
Timestamp ToTimestamp(const timespec &time);

// Test support: the next `count` calls of QvSyncFile fail as a disk error would (EIO), so tests
// see what a file's writer does when its data may not be on the disk; 0 clears.
namespace FileSyncFaults {
void FailNext(uint32_t count);
} // namespace FileSyncFaults
