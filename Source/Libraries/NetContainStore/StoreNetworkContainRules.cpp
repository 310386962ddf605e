// Writing the rule store. The new content goes to a temporary file beside the store, is flushed
// and then renamed over the store, so a crash or a full disk never leaves a contained host with
// a truncated store or none at all: the previous store stays until the new one is complete.
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "NetContainStore.h"
#include "NetContainStoreFormat.h"
#include "StoreFileIo.h"
#include "StorePath.h"
#include "StrHelp.h"
#include "Trace.h"

namespace {

constexpr mode_t STORE_FILE_MODE = 0660;

// A temporary file beside the store; removed unless committed.
class TemporaryStoreFile {
public:
    explicit TemporaryStoreFile(const std::string &target) : m_Path(target + ".XXXXXX") {}
    ~TemporaryStoreFile()
    {
        StoreCloseFile(&m_File);
        if (!m_Committed && m_Created) {
            unlink(m_Path.c_str());
        }
    }
    TemporaryStoreFile(const TemporaryStoreFile &) = delete;
    TemporaryStoreFile &operator=(const TemporaryStoreFile &) = delete;

    STATUS Create()
    {
        m_File = mkostemp(m_Path.data(), O_CLOEXEC);
        if (m_File < 0) {
            return STATUS_UNSUCCESSFUL;
        }
        m_Created = true;
        return fchmod(m_File, STORE_FILE_MODE) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }

    int File() const { return m_File; }

    // Flushes the content and puts it in place of the target.
    STATUS CommitAs(const std::string &target)
    {
        if (fsync(m_File) != 0) {
            QV_TRACE(TRACE_WARNING, FAC_STORAGE, "Failed to flush store %!STATUS!", STATUS_UNSUCCESSFUL);
            return STATUS_UNSUCCESSFUL;
        }
        int file = m_File;
        m_File = -1;
        if (close(file) != 0) {
            QV_TRACE(TRACE_WARNING, FAC_STORAGE, "Failed to close store %!STATUS!", STATUS_UNSUCCESSFUL);
            return STATUS_UNSUCCESSFUL;
        }
        if (rename(m_Path.c_str(), target.c_str()) != 0) {
            QV_TRACE(TRACE_WARNING, FAC_STORAGE, "Failed to replace store %!STATUS!", STATUS_UNSUCCESSFUL);
            return STATUS_UNSUCCESSFUL;
        }
        m_Committed = true;
        return SyncDirectoryOf(target);
    }

private:
    // The rename is durable only once the directory entry is.
    static STATUS SyncDirectoryOf(const std::string &target)
    {
        size_t slash = target.rfind('/');
        std::string directory = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
        int file = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        STATUS status = STATUS_UNSUCCESSFUL;
        if (file >= 0 && fsync(file) == 0) {
            status = STATUS_SUCCESS;
        }
        StoreCloseFile(&file);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_WARNING, FAC_STORAGE, "Failed to flush store directory %!STATUS!", status);
        }
        return status;
    }

    std::string m_Path;
    int m_File = -1;
    bool m_Created = false;
    bool m_Committed = false;
};

struct StorePiece {
    const void *Data;
    size_t Size;
    const char *FailureMessage;
};

} // namespace

STATUS StoreNetworkContainRulesAt(PCUNICODE_STRING path, const void *buffer, uint32_t length)
{
    StorePathText pathText;
    STATUS status = pathText.Convert(path);
    if (QV_FAILED(status)) {
        return status;
    }
    if (length == 0) {
        // Nothing to keep: an empty store must not survive to be loaded later.
        unlink(pathText.Get());
        return STATUS_INVALID_PARAMETER;
    }
    if (buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }

    const std::string target(pathText.Get());
    TemporaryStoreFile temporary(target);
    status = temporary.Create();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_WARNING, FAC_STORAGE, "Failed to create store %!STATUS!", status);
        return status;
    }

    const uint32_t headerMagic = NETCONTAIN_STORE_HEADER_MAGIC;
    const NetContainStoreVersion version = {NETCONTAIN_STORE_MAJOR_VERSION, NETCONTAIN_STORE_MINOR_VERSION};
    const uint32_t footerMagic = NETCONTAIN_STORE_FOOTER_MAGIC;
    const StorePiece pieces[] = {
        {&headerMagic, sizeof(headerMagic), "Failed to write header to store %!STATUS!"},
        {&version, sizeof(version), "Failed to write store version %!STATUS!"},
        {&length, sizeof(length), "Failed to store BufBytes %!STATUS!"},
        {buffer, length, "Failed to store Buffer %!STATUS!"},
        {&footerMagic, sizeof(footerMagic), "Failed to write footer to store %!STATUS!"},
    };
    for (const StorePiece &piece : pieces) {
        status = StoreWriteAll(temporary.File(), piece.Data, piece.Size);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_WARNING, FAC_STORAGE, piece.FailureMessage, status);
            return status;
        }
    }
    return temporary.CommitAs(target);
}

STATUS StoreNetworkContainRules(const void *buffer, uint32_t length)
{
    PUNICODE_STRING path = nullptr;
    STATUS status = BuildNetworkContainStorePath(&path);
    if (QV_SUCCESS(status)) {
        status = StoreNetworkContainRulesAt(path, buffer, length);
        FreeAllocatedString(path);
    }
    return status;
}
