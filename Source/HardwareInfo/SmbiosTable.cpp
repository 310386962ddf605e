/*
 * Copies the raw SMBIOS table into a caller's buffer. ReadSmbiosTable takes one of two routes: if
 * the entry point file opens, that entry gives the length and the table file gives the bytes;
 * otherwise the entry point is found in physical memory, through an EFI system table or an anchor
 * scan, and the table is mapped at the address it names. Both routes answer a size query first and
 * copy only into a buffer that is large enough. Nothing is kept between calls, so each one locates
 * the entry point again.
 */
#include "SmbiosTable.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Limits the 32-bit length of a "_SM3_" entry to what the 16-bit length of a "_SM_" entry can
// express.
constexpr uint32_t TABLE_SIZE_CAP = 0xFFFF;
constexpr size_t ENTRY_POINT_32_SIZE = 31;
constexpr size_t ENTRY_POINT_64_SIZE = 24;
constexpr char ANCHOR_32[] = "_SM_";
constexpr char ANCHOR_64[] = "_SM3_";
constexpr uint64_t SCAN_BASE = 0xF0000;
constexpr size_t SCAN_LENGTH = 0x10000;
// With steps of 16 the last offset tried is 0xFFE0, and a 31-byte entry there ends at 0xFFFF,
// still inside the 0x10000 bytes mapped.
constexpr size_t SCAN_LAST_OFFSET = 0xFFEF;
constexpr size_t SCAN_STEP = 16;

// Where the table is: its physical address and length.
struct TableLocation {
    uint64_t Address;
    uint32_t Length;
};

// Owns one descriptor and closes it on every return path. It cannot be copied, because two owners
// would close the same descriptor twice.
class FileHandle {
public:
    explicit FileHandle(const char *path) : m_Fd(open(path, O_RDONLY | O_CLOEXEC)) {}
    ~FileHandle()
    {
        if (m_Fd >= 0) {
            close(m_Fd);
        }
    }
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;

    bool IsOpen() const { return m_Fd >= 0; }
    int Fd() const { return m_Fd; }

private:
    int m_Fd;
};

// Reads until the length is reached or the file ends; -1 on a read error.
ssize_t ReadUpTo(int fd, void *buffer, size_t length)
{
    // A single read may return fewer bytes than asked, so the loop carries on from what it has; a
    // call interrupted by a signal is simply repeated. The result is below length only when the
    // file ended early.
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, static_cast<uint8_t *>(buffer) + done, length - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Copies the bytes because fields in a raw entry need not be aligned for T. The value keeps the
// host's byte order, so this relies on a little-endian host.
template <class T> T ReadLittleEndian(const uint8_t *bytes)
{
    T value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

uint32_t CapTableSize(uint32_t size)
{
    return std::min(size, TABLE_SIZE_CAP);
}

// A page-aligned read-only mapping of a range of physical memory.
class PhysicalMapping {
public:
    PhysicalMapping() = default;
    ~PhysicalMapping()
    {
        if (m_Base != MAP_FAILED) {
            munmap(m_Base, m_Length);
        }
    }
    PhysicalMapping(const PhysicalMapping &) = delete;
    PhysicalMapping &operator=(const PhysicalMapping &) = delete;

    // False when the range cannot be mapped. A regular file standing for physical memory must
    // hold the whole range: touching a mapped page past its end would raise SIGBUS.
    bool Map(int fd, uint64_t address, size_t length)
    {
        const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        // mmap accepts only page-aligned offsets, so the mapping starts at the page holding the
        // address.
        const uint64_t aligned = address & ~(page - 1);
        // The wrap-around test must come before the sum is used. The upper limit keeps the offset
        // within a signed 64-bit off_t.
        if (length == 0 || address > UINT64_MAX - length || address + length > uint64_t(INT64_MAX)) {
            return false;
        }
        struct stat status {};
        if (fstat(fd, &status) != 0 ||
            (S_ISREG(status.st_mode) && address + length > static_cast<uint64_t>(status.st_size))) {
            return false;
        }
        // The bytes skipped by aligning are added to the length. For address 0x1234, length 0x18
        // and 4096-byte pages, 0x24C bytes are mapped from 0x1000 and the data starts 0x234 bytes
        // in.
        m_Length = static_cast<size_t>(address + length - aligned);
        m_Base = mmap(nullptr, m_Length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(aligned));
        if (m_Base == MAP_FAILED) {
            return false;
        }
        m_Data = static_cast<const uint8_t *>(m_Base) + (address - aligned);
        return true;
    }

    const uint8_t *Data() const { return m_Data; }

private:
    void *m_Base = MAP_FAILED;
    size_t m_Length = 0;
    const uint8_t *m_Data = nullptr;
};

bool CopyPhysical(int fd, uint64_t address, void *destination, size_t length)
{
    // The mapping lasts only for this call, so callers get a copy and never a pointer into it.
    PhysicalMapping mapping;
    if (!mapping.Map(fd, address, length)) {
        return false;
    }
    std::memcpy(destination, mapping.Data(), length);
    return true;
}

// Decimal, or hexadecimal after "0x"; 0 for anything else or a value that does not fit.
uint64_t ParseSystabAddress(const char *text)
{
    unsigned base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    uint64_t value = 0;
    for (; *text != '\0' && *text != '\n' && *text != '\r'; ++text) {
        unsigned digit;
        if (*text >= '0' && *text <= '9') {
            digit = unsigned(*text - '0');
        } else if (base == 16 && *text >= 'a' && *text <= 'f') {
            digit = unsigned(*text - 'a' + 10);
        } else if (base == 16 && *text >= 'A' && *text <= 'F') {
            digit = unsigned(*text - 'A' + 10);
        } else {
            return 0;
        }
        // Dividing first shows whether value * base + digit would overflow, without computing it.
        // "0xF0" passes through 15 and ends at 240.
        if (digit >= base || value > (UINT64_MAX - digit) / base) {
            return 0;
        }
        value = value * base + digit;
    }
    return value;
}

// The first line named exactly "SMBIOS3" or "SMBIOS" gives the entry point's address and size.
STATUS FindEntryPointInSystab(FILE *systab, uint64_t *address, size_t *entrySize)
{
    // getline allocates this buffer and grows it as needed, so one free after the loop covers both
    // the break and the end of the file.
    char *line = nullptr;
    size_t capacity = 0;
    STATUS status = STATUS_NOT_FOUND;
    while (getline(&line, &capacity, systab) > 0) {
        char *equals = std::strchr(line, '=');
        if (equals == nullptr) {
            continue;
        }
        *equals = '\0';
        if (std::strcmp(line, "SMBIOS3") == 0 || std::strcmp(line, "SMBIOS") == 0) {
            *entrySize = line[6] == '3' ? ENTRY_POINT_64_SIZE : ENTRY_POINT_32_SIZE;
            *address = ParseSystabAddress(equals + 1);
            // ParseSystabAddress returns 0 for malformed text, so an unusable address ends the
            // search as not found; later lines are not tried.
            status = *address != 0 ? STATUS_SUCCESS : STATUS_NOT_FOUND;
            break;
        }
    }
    std::free(line);
    return status;
}

// Copies the entry point into entry (zero-filled to ENTRY_POINT_32_SIZE bytes) and sets the
// number of bytes copied.
STATUS FindEntryPointInMemory(const HardwareSources &sources, int memory, uint8_t *entry, size_t *copied)
{
    // The first system table that opens decides the outcome. If it has no usable line, or its
    // address cannot be mapped, neither the other path nor the scan below is tried.
    for (const char *path : sources.EfiSystabPaths) {
        FILE *systab = path != nullptr ? std::fopen(path, "re") : nullptr;
        if (systab == nullptr) {
            continue;
        }
        uint64_t address = 0;
        STATUS status = FindEntryPointInSystab(systab, &address, copied);
        std::fclose(systab);
        if (QV_FAILED(status)) {
            return status;
        }
        return CopyPhysical(memory, address, entry, *copied) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }

    PhysicalMapping area;
    if (!area.Map(memory, SCAN_BASE, SCAN_LENGTH)) {
        return STATUS_UNSUCCESSFUL;
    }
    // Entry points are looked for on 16-byte boundaries only, and the lowest match wins. The entry
    // is copied out because the mapping ends with this function.
    for (size_t offset = 0; offset <= SCAN_LAST_OFFSET; offset += SCAN_STEP) {
        const uint8_t *candidate = area.Data() + offset;
        if (std::memcmp(candidate, ANCHOR_32, 4) == 0) {
            *copied = ENTRY_POINT_32_SIZE;
        } else if (std::memcmp(candidate, ANCHOR_64, 5) == 0) {
            *copied = ENTRY_POINT_64_SIZE;
        } else {
            continue;
        }
        std::memcpy(entry, candidate, *copied);
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_FOUND;
}

// The table's place from a copied entry point. A 32-bit anchor needs the whole 31-byte entry: one
// that an "SMBIOS3" line led to (24 bytes copied) is not taken for one.
STATUS ParseEntryPoint(const uint8_t *entry, size_t copied, TableLocation *location)
{
    // The anchor in the copied bytes decides the format, whichever systab line led here. The
    // entry's own length byte must then agree, 31 at offset 5 or 24 at offset 6, before the length
    // and address are read.
    if (copied >= ENTRY_POINT_32_SIZE && std::memcmp(entry, ANCHOR_32, 4) == 0) {
        if (entry[5] != ENTRY_POINT_32_SIZE) {
            return STATUS_INFO_LENGTH_MISMATCH;
        }
        location->Length = ReadLittleEndian<uint16_t>(entry + 22);
        location->Address = ReadLittleEndian<uint32_t>(entry + 24);
        return STATUS_SUCCESS;
    }
    if (std::memcmp(entry, ANCHOR_64, 5) == 0) {
        if (entry[6] != ENTRY_POINT_64_SIZE) {
            return STATUS_INFO_LENGTH_MISMATCH;
        }
        location->Length = CapTableSize(ReadLittleEndian<uint32_t>(entry + 12));
        location->Address = ReadLittleEndian<uint64_t>(entry + 16);
        return STATUS_SUCCESS;
    }
    return STATUS_REVISION_MISMATCH;
}

// A size query, or a buffer too small for the table.
bool NeedsSize(const uint8_t *buffer, uint32_t *size, uint32_t tableSize)
{
    // On this path the caller's size becomes the size needed, so it can allocate and call again. A
    // size equal to the table's is enough.
    if (buffer == nullptr || *size < tableSize) {
        *size = tableSize;
        return true;
    }
    return false;
}

STATUS ReadFromSysfs(const HardwareSources &sources, int entryPoint, uint8_t *buffer, uint32_t *size)
{
    uint8_t entry[ENTRY_POINT_32_SIZE];
    ssize_t length = ReadUpTo(entryPoint, entry, sizeof(entry));
    // The buffer is not cleared, so nothing in it is examined until at least 24 bytes, the smaller
    // entry size, have arrived. The 32-bit form is accepted only with all 31.
    if (length < static_cast<ssize_t>(ENTRY_POINT_64_SIZE)) {
        return STATUS_UNSUCCESSFUL;
    }
    uint32_t tableSize;
    if (std::memcmp(entry, ANCHOR_64, 5) == 0) {
        tableSize = CapTableSize(ReadLittleEndian<uint32_t>(entry + 12));
    } else if (length < static_cast<ssize_t>(ENTRY_POINT_32_SIZE)) {
        return STATUS_UNSUCCESSFUL;
    } else if (std::memcmp(entry, ANCHOR_32, 4) != 0) {
        return STATUS_REVISION_MISMATCH;
    } else {
        tableSize = ReadLittleEndian<uint16_t>(entry + 22);
    }
    // Answered before the table file is opened, so a size query needs only the entry point.
    if (NeedsSize(buffer, size, tableSize)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    FileHandle table(sources.SmbiosTablePath);
    if (!table.IsOpen()) {
        return STATUS_UNSUCCESSFUL;
    }
    // The file may end before the announced length; the size handed back is then the count
    // actually read, not tableSize.
    ssize_t read = ReadUpTo(table.Fd(), buffer, tableSize);
    if (read < 0) {
        return STATUS_UNSUCCESSFUL;
    }
    *size = static_cast<uint32_t>(read);
    return STATUS_SUCCESS;
}

STATUS ReadFromPhysicalMemory(const HardwareSources &sources, uint8_t *buffer, uint32_t *size)
{
    FileHandle memory(sources.PhysicalMemoryPath);
    if (!memory.IsOpen()) {
        return STATUS_UNSUCCESSFUL;
    }
    // Zero-filled because a 64-bit entry fills only the first 24 bytes.
    uint8_t entry[ENTRY_POINT_32_SIZE] = {};
    size_t copied = 0;
    STATUS status = FindEntryPointInMemory(sources, memory.Fd(), entry, &copied);
    if (QV_FAILED(status)) {
        return status;
    }
    TableLocation location{};
    status = ParseEntryPoint(entry, copied, &location);
    if (QV_FAILED(status)) {
        return status;
    }
    if (NeedsSize(buffer, size, location.Length)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Map refuses an empty range, so a table of length 0 skips the copy and succeeds with size 0.
    if (location.Length != 0 && !CopyPhysical(memory.Fd(), location.Address, buffer, location.Length)) {
        return STATUS_UNSUCCESSFUL;
    }
    *size = location.Length;
    return STATUS_SUCCESS;
}
} // namespace

STATUS ReadSmbiosTable(const HardwareSources &sources, uint8_t *buffer, uint32_t *size)
{
    FileHandle entryPoint(sources.SmbiosEntryPointPath);
    // Opening the entry point file commits to this route: a later failure there is returned as it
    // is, and physical memory is read only when the file cannot be opened.
    if (entryPoint.IsOpen()) {
        return ReadFromSysfs(sources, entryPoint.Fd(), buffer, size);
    }
    return ReadFromPhysicalMemory(sources, buffer, size);
}
