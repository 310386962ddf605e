// The operating-system report: the kernel's identity from uname, the first distribution release
// file that opens and the kernel's boot arguments.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "ConfigurationLoadedActor.h"
#include "Pool.h"
#include "ReleaseVersion.h"
#include "ReportEvent.h"
#include "Rtl.h"
#include "StrHelp.h"
#include "Trace.h"

namespace {

// The release file's block is allocated and freed under this one tag, also by DoOsVersionInfo.
constexpr uint32_t OS_INFO_POOL_TAG = PoolTag("QvOs");

// Reads until the buffer is full or the file ends, since one read may return less than asked. An
// interrupted read is repeated. An error after some data returns what was read, so -1 means that
// nothing was.
ssize_t ReadAll(int file, char *buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t got = read(file, buffer + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return done > 0 ? ssize_t(done) : -1;
        }
        if (got == 0) {
            break;
        }
        done += size_t(got);
    }
    return ssize_t(done);
}

// "%s %s %s %s %s" of the uname fields, as UTF-16; empty when it cannot be had.
void GetVersionString(const struct utsname &name, UNICODE_STRING *text)
{
    // Room for five full fields, their four spaces and the terminator. With 65-byte fields that is
    // 330 bytes for a text of at most 324 characters.
    char buffer[sizeof(name.sysname) * 5 + 5];
    int length = std::snprintf(buffer, sizeof(buffer), "%s %s %s %s %s", name.sysname, name.nodename,
                               name.release, name.version, name.machine);
    // snprintf returns the length it needed, so a value of the buffer's size or more means the
    // text was cut.
    if (length < 0 || size_t(length) >= sizeof(buffer)) {
        QV_TRACE(TRACE_WARNING, FAC_ACTORS, "error constructing version string");
        return;
    }
    STATUS status = UTF8StringToUnicodeString(text, buffer, ULONG(length));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_WARNING, FAC_ACTORS, "Could not convert %s to Unicode: %!STATUS!", buffer, status);
        *text = {};
    }
}

// The release file's path (UTF-16) and at most OS_RELEASE_FILE_MAX bytes of it (pool block with
// OS_INFO_POOL_TAG); both empty when no file could be read.
void GetVersionFileData(UNICODE_STRING *path, FieldBuffer *data)
{
    for (const char *candidate : OS_RELEASE_FILES) {
        int file = open(candidate, O_RDONLY | O_CLOEXEC);
        if (file < 0) {
            continue;
        }
        // The first file that opens is the one reported, read or not.
        struct stat info;
        if (fstat(file, &info) != 0) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "stat of %s failed:%!STATUS!", candidate, STATUS_UNSUCCESSFUL);
            close(file);
            return;
        }
        // A 400-byte file gives 400, a 10,000-byte file 4096. The extra byte allocated below keeps
        // the request above zero for an empty file, which is reported with length 0.
        const size_t wanted = info.st_size < OS_RELEASE_FILE_MAX ? size_t(info.st_size) : OS_RELEASE_FILE_MAX;
        char *bytes = static_cast<char *>(AllocatePool(PagedPool, wanted + 1, OS_INFO_POOL_TAG));
        if (bytes == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Unable to allocate memory for file data");
            close(file);
            return;
        }
        ssize_t got = ReadAll(file, bytes, wanted);
        close(file);
        // All or nothing: a file that shrank after fstat is dropped rather than sent in part.
        if (got < 0 || size_t(got) != wanted) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Only read %lu of %lld bytes: %!STATUS!",
                     static_cast<unsigned long>(got < 0 ? 0 : got), static_cast<long long>(wanted),
                     STATUS_UNSUCCESSFUL);
            FreePool(bytes, OS_INFO_POOL_TAG);
            return;
        }
        if (QV_FAILED(CStringToUnicodeString(path, candidate, ULONG(std::strlen(candidate))))) {
            FreePool(bytes, OS_INFO_POOL_TAG);
            return;
        }
        // Set only once the path has been converted, so contents are not reported without their
        // path. The block now belongs to the caller.
        data->Data = bytes;
        data->Length = uint32_t(wanted);
        return;
    }
}

// The kernel's boot arguments without their final newline, as UTF-16; empty when unreadable.
void GetBootArgs(UNICODE_STRING *arguments)
{
    int file = open("/proc/cmdline", O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Couldn't open /proc/cmdline: %!STATUS!", STATUS_UNSUCCESSFUL);
        return;
    }
    char buffer[BOOT_ARGS_MAX];
    // Files under /proc give no usable size, so this reads to the end instead of asking fstat. A
    // command line longer than the buffer is cut at BOOT_ARGS_MAX bytes.
    ssize_t got = ReadAll(file, buffer, sizeof(buffer));
    close(file);
    if (got < 0) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Couldn't read /proc/cmdline: %!STATUS!", STATUS_UNSUCCESSFUL);
        return;
    }
    // The length test comes first so that an empty read does not look in front of the buffer.
    // "quiet" with its newline goes from 6 bytes to 5.
    if (got > 0 && buffer[got - 1] == '\n') {
        got--;
    }
    STATUS status = UTF8StringToUnicodeString(arguments, buffer, ULONG(got));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_WARNING, FAC_ACTORS, "Could not convert %s to Unicode: %!STATUS!", "/proc/cmdline",
                 status);
        *arguments = {};
    }
}

} // namespace

void GetReleaseVersion(const char *release, uint32_t *major, uint32_t *minor)
{
    int first = 0;
    int second = 0;
    // "6.8.0-41-generic" gives 6 and 8, and the rest is ignored. A text such as "6" sets only the
    // first number, so both are cleared again.
    if (std::sscanf(release, "%d.%d", &first, &second) != 2) {
        QV_TRACE(TRACE_WARNING, FAC_ACTORS, "Unable to get major.minor from %s", release);
        first = 0;
        second = 0;
    }
    *major = uint32_t(first);
    *minor = uint32_t(second);
}

// Only a failed uname or ThrowReport fails this report. The helpers return nothing and leave their
// output empty instead, which drops that field from the event.
STATUS DoOsVersionInfo(IEventBus *bus)
{
    struct utsname name;
    if (uname(&name) != 0) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "error calling uname: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    UNICODE_STRING version = {};
    GetVersionString(name, &version);
    uint32_t major = 0;
    uint32_t minor = 0;
    GetReleaseVersion(name.release, &major, &minor);
    UNICODE_STRING path = {};
    FieldBuffer data = {};
    GetVersionFileData(&path, &data);
    UNICODE_STRING arguments = {};
    GetBootArgs(&arguments);
    UNICODE_STRING agentVersion = RtlConstantString(RELEASE_VERSION_TEXT);

    // A null buffer or data pointer becomes a null entry, which leaves the field out. The major
    // and minor numbers are sent even when they are 0 and 0.
    const auto fields =
        EventFields(220, version.Buffer != nullptr ? &version : nullptr, 178, &major, 179, &minor, 221,
                    path.Buffer != nullptr ? &path : nullptr, 222, data.Data != nullptr ? &data : nullptr,
                    148, arguments.Buffer != nullptr ? &arguments : nullptr, 55, &agentVersion);
    STATUS status = ThrowReport(bus, EVENT_ID_OS_VERSION_INFO, fields.data(),
                                "Could not fast populate OSVersionInfo: %!STATUS!");

    // The field list points into these buffers, so they are freed only after ThrowReport, whatever
    // it returned. Strings that were never filled have a null buffer and free nothing.
    RtlFreeUnicodeString(&version);
    RtlFreeUnicodeString(&path);
    RtlFreeUnicodeString(&arguments);
    if (data.Data != nullptr) {
        FreePool(const_cast<void *>(data.Data), OS_INFO_POOL_TAG);
    }
    return status;
}
