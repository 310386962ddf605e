/*
 * Creates single directories and walks existing ones, taking paths and giving back names as
 * counted strings. A walk runs from QvOpenDirectory through repeated QvReadNextDirectoryEntry
 * calls to QvCloseDirectory, and the caller owns the stream in between. Failures come back as
 * status codes, and errno is at most logged.
 */
#include "QvDirectory.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "PathText.h"
#include "Pool.h"
#include "StrHelp.h"
#include "Trace.h"

namespace {

constexpr mode_t NEW_DIRECTORY_MODE = 0770;

bool IsDirectory(const char *path)
{
    struct stat info {};
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

STATUS CreateDirectoryPath(PCUNICODE_STRING path, bool stripLastComponent)
{
    PathText text(path);
    if (QV_FAILED(text.Status())) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't ansify path: %!STATUS!", text.Status());
        return text.Status();
    }
    std::string directory = text.Text();
    if (stripLastComponent) {
        // "/a/b/c" becomes "/a/b"; a bare "name", or "/name" directly under the root, leaves
        // nothing and is refused.
        size_t slash = directory.rfind('/');
        directory.resize(slash == std::string::npos ? 0 : slash);
        if (directory.empty()) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "Zero-length directory after trimming!");
            return STATUS_INVALID_PARAMETER;
        }
    }
    if (mkdir(directory.c_str(), NEW_DIRECTORY_MODE) != 0) {
        int error = errno;
        // mkdir reports EEXIST for a plain file too, so success needs proof that a directory
        // stands there. stat follows links, so a link to a directory counts.
        if (error == EEXIST && IsDirectory(directory.c_str())) {
            return STATUS_SUCCESS;
        }
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't create directory: %!ERRNO!", error);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

STATUS QvOpenDirectory(PCUNICODE_STRING path, QV_DIRECTORY_HANDLE *stream)
{
    *stream = nullptr;
    if (path == nullptr) {
        return STATUS_INVALID_PARAMETER_1;
    }
    char *text = nullptr;
    ULONG length = 0;
    STATUS status = UnicodeStringToUTF8String(&text, &length, path);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Could not convert unicode string to UTF-8: %!STATUS!", status);
        return status;
    }
    *stream = opendir(text);
    if (*stream == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Could not open directory '%s': %!STATUS!", text,
                 STATUS_INVALID_HANDLE);
        status = STATUS_INVALID_HANDLE;
    }
    // The trace above still prints the text, so it is freed only here, on success and failure
    // alike.
    FreePool(text, POOL_TAG_STRHELP);
    return status;
}

STATUS QvReadNextDirectoryEntry(QV_DIRECTORY_HANDLE stream, PUNICODE_STRING *name)
{
    if (stream == nullptr) {
        return STATUS_INVALID_PARAMETER_1;
    }
    if (name == nullptr) {
        return STATUS_INVALID_PARAMETER_2;
    }
    *name = nullptr;
    for (;;) {
        const dirent *entry = readdir(stream);
        if (entry == nullptr) {
            return STATUS_NO_MORE_ENTRIES;
        }
        // Only the two dot entries send the loop round again; any other name leaves the function
        // on this pass.
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        STATUS status = ConvertUTF8ToUnicodeString(name, entry->d_name, ULONG(std::strlen(entry->d_name)));
        if (QV_FAILED(status)) {
            // The stream has already moved past this entry, so a further call goes on with the
            // next one.
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "Could not convert entry to unicode string '%s': %!STATUS!",
                     entry->d_name, status);
        }
        return status;
    }
}

STATUS QvCloseDirectory(QV_DIRECTORY_HANDLE stream)
{
    if (stream == nullptr) {
        return STATUS_INVALID_PARAMETER_1;
    }
    return closedir(stream) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
