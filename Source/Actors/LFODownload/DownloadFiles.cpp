/*
 * Finds, resumes, installs and removes the files of one download by walking directory descriptors
 * down from the install root, one component at a time. The constructor derives the temporary name
 * from the expected hash, so a later attempt for the same hash finds the same file. Data is
 * appended through OpenTemporary, read back through OpenTemporaryForReading and renamed over the
 * target by MoveIntoPlace. A caller checks Status() before the opening methods, as both names must
 * have been converted.
 */
#include "DownloadFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "InstallPath.h"
#include "TextFormat.h"
#include "Trace.h"

namespace {
constexpr char RTR_DIRECTORY[] = "Rtr";
constexpr char DOWNLOADS_DIRECTORY[] = "Downloads";
constexpr mode_t DIRECTORY_MODE = 0770;
constexpr mode_t FILE_MODE = 0660;
// The resume offset is a uint32_t: a file of 4294967295 bytes can still be resumed, one byte more
// cannot.
constexpr uint64_t MAX_RESUME_OFFSET = 0xFFFFFFFF;

// Keeps only "missing" apart from other errors; DeleteTemporary relies on that to accept an absent
// Downloads directory.
STATUS ErrnoStatus(int error)
{
    return error == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_UNSUCCESSFUL;
}

// The child directory of parent, made first with create, opened without following a link.
STATUS OpenChildDirectory(int parent, const char *name, bool create, int *fd)
{
    // An existing name is accepted here; if it is not a directory, or is a link, the openat below
    // refuses it.
    if (create && mkdirat(parent, name, DIRECTORY_MODE) != 0 && errno != EEXIST) {
        int error = errno;
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Could not create directory path: %!ERRNO!", error);
        return ErrnoStatus(error);
    }
    *fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (*fd < 0) {
        int error = errno;
        if (error != ENOENT) {
            QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Could not open directory %s: %!ERRNO!", name, error);
        }
        return ErrnoStatus(error);
    }
    return STATUS_SUCCESS;
}

STATUS OpenInstallRoot(int *fd)
{
    *fd = open(INSTALL_ROOT_UTF8.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (*fd < 0) {
        int error = errno;
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Could not open the install directory: %!ERRNO!", error);
        return ErrnoStatus(error);
    }
    return STATUS_SUCCESS;
}

// Steps from *fd into the child, closing the parent.
STATUS Descend(int *fd, const char *name, bool create)
{
    // Stays -1 when the child cannot be made, so *fd does not keep the number of the closed
    // parent.
    int child = -1;
    STATUS status = OpenChildDirectory(*fd, name, create, &child);
    close(*fd);
    *fd = child;
    return status;
}

// The last "/" of the target (there is none for a name in the directory itself).
char *LastSlash(const char *text)
{
    return const_cast<char *>(std::strrchr(text, '/'));
}
} // namespace

// The loop runs one step past the last unit so that the final component is tested like the others.
// For "a/../b", i = 1 ends "a", and i = 4 ends a component of length 2 starting at 2, which is
// refused. An empty name, a leading "/" and a trailing "/" all give length 0.
bool IsSafeTargetName(PCUNICODE_STRING name)
{
    const size_t units = name->Length / sizeof(WCHAR);
    size_t start = 0;
    for (size_t i = 0; i <= units; i++) {
        // A zero inside the counted string would cut the name short once it is used as a C string.
        if (i < units && name->Buffer[i] == u'\0') {
            return false;
        }
        if (i == units || name->Buffer[i] == u'/') {
            const size_t length = i - start;
            const WCHAR *component = name->Buffer + start;
            if (length == 0 || (length == 1 && component[0] == u'.') ||
                (length == 2 && component[0] == u'.' && component[1] == u'.')) {
                return false;
            }
            start = i + 1;
        }
    }
    return true;
}

DownloadFiles::DownloadFiles(PCUNICODE_STRING targetName, bool inRtr, const CountedBuffer *expectedHash)
    : m_Target(targetName), m_InRtr(inRtr)
{
    // The GUID laid over the hash's first 16 bytes; its text is ASCII.
    GUID guid{};
    // A hash shorter than 16 bytes leaves the rest of the GUID zero; a longer one adds nothing to
    // the name.
    std::memcpy(&guid, expectedHash->Data,
                expectedHash->Length < sizeof(guid) ? expectedHash->Length : sizeof(guid));
    WCHAR text[GUID_TEXT_BYTES / sizeof(WCHAR) + 1];
    UNICODE_STRING name{0, USHORT(sizeof(text)), text};
    m_NameStatus = TranslateGuidToUnicodeString(&guid, &name);
    if (QV_FAILED(m_NameStatus)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Could not convert guid to string: %!STATUS!", m_NameStatus);
        return;
    }
    for (size_t i = 0; i < name.Length / sizeof(WCHAR); i++) {
        m_TemporaryName[i] = char(text[i]);
    }
}

DownloadFiles::~DownloadFiles() = default;

// Walks only the components that a "/" follows; the file name is left to the caller. For
// "a/b/c.bin" with m_InRtr the walk is root, Rtr, a, b. After a failure *fd is -1.
STATUS DownloadFiles::OpenTargetDirectory(bool create, int *fd)
{
    STATUS status = OpenInstallRoot(fd);
    if (QV_SUCCESS(status) && m_InRtr) {
        status = Descend(fd, RTR_DIRECTORY, create);
    }
    const char *path = m_Target.Text();
    for (const char *slash = std::strchr(path, '/'); QV_SUCCESS(status) && slash != nullptr;
         slash = std::strchr(path, '/')) {
        char component[256];
        const size_t length = size_t(slash - path);
        // 255 bytes and the closing zero just fit; 256 are refused. Descend is not reached then,
        // so the descriptor must be closed here.
        if (length >= sizeof(component)) {
            QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Directory name too long in %s", m_Target.Text());
            close(*fd);
            *fd = -1;
            return STATUS_NAME_TOO_LONG;
        }
        std::memcpy(component, path, length);
        component[length] = '\0';
        status = Descend(fd, component, create);
        path = slash + 1;
    }
    return status;
}

STATUS DownloadFiles::OpenDownloads(bool create, int *fd)
{
    STATUS status = OpenInstallRoot(fd);
    return QV_SUCCESS(status) ? Descend(fd, DOWNLOADS_DIRECTORY, create) : status;
}

STATUS DownloadFiles::OpenTarget(int *descriptor)
{
    int directory = -1;
    STATUS status = OpenTargetDirectory(false, &directory);
    if (QV_FAILED(status)) {
        return status;
    }
    const char *slash = LastSlash(m_Target.Text());
    *descriptor =
        openat(directory, slash != nullptr ? slash + 1 : m_Target.Text(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // close may change errno, so it is read first.
    const int error = errno;
    close(directory);
    return *descriptor >= 0 ? STATUS_SUCCESS : ErrnoStatus(error);
}

STATUS DownloadFiles::OpenTemporary(int *descriptor, uint32_t *offset)
{
    *offset = 0;
    int directory = -1;
    STATUS status = OpenDownloads(true, &directory);
    if (QV_FAILED(status)) {
        return status;
    }
    *descriptor = openat(directory, m_TemporaryName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (*descriptor >= 0) {
        // The seek both measures the file and places the write position: with 1000 bytes left
        // over, *offset is 1000 and the next write lands there.
        const off_t end = lseek(*descriptor, 0, SEEK_END);
        if (end < 0) {
            QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Could not get file pointer: %!ERRNO!", errno);
            status = STATUS_UNSUCCESSFUL;
        } else if (uint64_t(end) > MAX_RESUME_OFFSET) {
            QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Invalid file offset: %lld", static_cast<long long>(end));
            // Too long to resume: the file is emptied and the position put back to 0, matching
            // *offset, which is still 0.
            if (ftruncate(*descriptor, 0) != 0 || lseek(*descriptor, 0, SEEK_SET) != 0) {
                status = STATUS_UNSUCCESSFUL;
            }
        } else {
            *offset = uint32_t(end);
        }
    } else if (errno == ENOENT) {
        *descriptor =
            openat(directory, m_TemporaryName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE);
        if (*descriptor < 0) {
            QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Could not create file %s: %!ERRNO!", m_TemporaryName, errno);
            status = STATUS_UNSUCCESSFUL;
        }
    } else {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Could not open file %s: %!ERRNO!", m_TemporaryName, errno);
        status = STATUS_UNSUCCESSFUL;
    }
    if (QV_FAILED(status) && *descriptor >= 0) {
        close(*descriptor);
        *descriptor = -1;
    }
    close(directory);
    return status;
}

STATUS DownloadFiles::OpenTemporaryForReading(int *descriptor)
{
    int directory = -1;
    STATUS status = OpenDownloads(false, &directory);
    if (QV_FAILED(status)) {
        return status;
    }
    *descriptor = openat(directory, m_TemporaryName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    close(directory);
    return *descriptor >= 0 ? STATUS_SUCCESS : ErrnoStatus(error);
}

STATUS DownloadFiles::MoveIntoPlace(PCUNICODE_STRING targetPath)
{
    int downloads = -1, target = -1;
    // Downloads is opened first, so no target directories are made when it is missing.
    STATUS status = OpenDownloads(false, &downloads);
    if (QV_SUCCESS(status)) {
        status = OpenTargetDirectory(true, &target);
    }
    if (QV_SUCCESS(status)) {
        const char *slash = LastSlash(m_Target.Text());
        // renameat replaces an existing target in one step, so a reader sees the old file or the
        // new one, not a partial copy.
        if (renameat(downloads, m_TemporaryName, target, slash != nullptr ? slash + 1 : m_Target.Text()) !=
            0) {
            QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Could not rename temp file to %wZ", targetPath);
            status = STATUS_UNSUCCESSFUL;
        }
    }
    for (int fd : {downloads, target}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    return status;
}

STATUS DownloadFiles::DeleteTemporary()
{
    int downloads = -1;
    STATUS status = OpenDownloads(false, &downloads);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        return STATUS_SUCCESS;
    }
    if (QV_SUCCESS(status)) {
        if (unlinkat(downloads, m_TemporaryName, 0) != 0 && errno != ENOENT) {
            QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Could not delete %s: %!ERRNO!", m_TemporaryName, errno);
            status = STATUS_UNSUCCESSFUL;
        }
        close(downloads);
    }
    return status;
}

bool DownloadFiles::TemporaryExists()
{
    int descriptor = -1;
    if (QV_FAILED(OpenTemporaryForReading(&descriptor))) {
        return false;
    }
    close(descriptor);
    return true;
}
