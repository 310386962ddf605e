// Loading Registry.bin into the tree, writing the tree back, and the registry's life.
//
// A flush writes the whole tree to a temporary file beside Registry.bin (with the old file's owner
// and mode), flushes it to disk and renames it over the old file, so a crash or a full disk at
// any point leaves a whole file, the old or the new. A failed attempt closes its file once and
// starts over on a fresh one.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "InstallPath.h"
#include "PathText.h"
#include "RegistryProvider.h"
#include "RegistryState.h"
#include "Rtl.h"
#include "StrHelp.h"
#include "Trace.h"

namespace {

constexpr uint32_t REGISTRY_TAG = PoolTag("RgSt");
constexpr uint32_t FLUSH_ATTEMPTS = 3;
constexpr uint32_t READ_CHUNK = 1 << 20;

std::atomic<Registry *> g_Registry{nullptr};
QvRundownRef g_Rundown{0};
// Orders loading against closing.
pthread_mutex_t g_LifeMutex = PTHREAD_MUTEX_INITIALIZER;

// Reads the fields of one node from the image, never past its end.
class ImageReader {
public:
    ImageReader(const uint8_t *image, size_t size) : m_Image(image), m_Size(size) {}

    bool AtEnd() const { return m_At >= m_Size; }
    uint8_t PeekTag() const { return m_Image[m_At]; }

    bool Take(void *out, size_t length)
    {
        if (m_Size - m_At < length) {
            return false;
        }
        std::memcpy(out, m_Image + m_At, length);
        m_At += length;
        return true;
    }
    // A view of the next bytes without copying them.
    const uint8_t *View(size_t length)
    {
        if (m_Size - m_At < length) {
            return nullptr;
        }
        const uint8_t *view = m_Image + m_At;
        m_At += length;
        return view;
    }

private:
    const uint8_t *m_Image;
    size_t m_Size;
    size_t m_At = 0;
};

// Names are at most 0xFFFF bytes, and an even number of them.
constexpr size_t MAX_NAME_UNITS = 0x7FFF;

// A UTF-16 name of u16 byte length, copied into the scratch buffer (the node keeps its own copy).
bool TakeName(ImageReader &reader, UNICODE_STRING *name, uint16_t *scratch, size_t scratchUnits)
{
    uint16_t length = 0;
    if (!reader.Take(&length, sizeof(length)) || length % sizeof(WCHAR) != 0 || length / 2 > scratchUnits) {
        return false;
    }
    // Copied out so the name is aligned whatever its place in the image.
    if (!reader.Take(scratch, length)) {
        return false;
    }
    *name = {length, length, reinterpret_cast<WCHAR *>(scratch)};
    return true;
}

// The registry goes: enumerations still open on it are over and off its list, so closing them
// later touches nothing of it.
void EndEnumerations(Registry *registry)
{
    AcquireReentrantMutex(&registry->Mutex);
    LIST_ENTRY *head = &registry->Enumerations;
    while (!IsListEmpty(head)) {
        auto *enumeration = reinterpret_cast<RegistryEnumeration *>(RemoveHeadList(head));
        InitializeListHead(&enumeration->Link);
        enumeration->Collection = nullptr;
        enumeration->Current = nullptr;
        enumeration->Done = true;
    }
    ReleaseReentrantMutex(&registry->Mutex);
}

void FreeRegistry(Registry *registry)
{
    if (registry->Root != nullptr) {
        FreeRegistrySubtree(registry->Root);
    }
    FreeAllocatedString(registry->Path);
    FreeAllocatedString(registry->TemporaryPath);
    DestroyReentrantMutex(&registry->Mutex);
    registry->~Registry();
    FreePool(registry, REGISTRY_TAG);
}

STATUS NewRegistry(PCUNICODE_STRING path, Registry **result)
{
    static const UNICODE_STRING kTemporarySuffix = RtlConstantString(u".tmp");
    void *block = AllocatePool(PagedPool, sizeof(Registry), REGISTRY_TAG);
    if (block == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *registry = new (block) Registry{};
    InitializeReentrantMutex(&registry->Mutex);
    registry->File = QV_INVALID_FILE_HANDLE;
    InitializeListHead(&registry->Enumerations);
    registry->Root = new RegistryRootNode(&registry->Mutex);
    static const UNICODE_STRING kEmpty = RtlConstantString(u"");
    if (registry->Root == nullptr ||
        QV_FAILED(ConcatenateUnicodeStrings(path, &kEmpty, PagedPool, &registry->Path)) ||
        QV_FAILED(ConcatenateUnicodeStrings(path, &kTemporarySuffix, PagedPool, &registry->TemporaryPath))) {
        FreeRegistry(registry);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *result = registry;
    return STATUS_SUCCESS;
}

// Reads the whole file; a buffer that cannot be had leaves the tree empty.
void LoadImage(Registry *registry, QV_FILE_HANDLE file, uint64_t size)
{
    if (size > SIZE_MAX) {
        return;
    }
    auto *image = static_cast<uint8_t *>(AllocatePool(PagedPool, size_t(size), REGISTRY_TAG));
    if (image == nullptr) {
        return;
    }
    size_t total = 0;
    while (total < size) {
        uint32_t chunk = uint32_t(size - total < READ_CHUNK ? size - total : READ_CHUNK);
        uint32_t got = 0;
        if (QV_FAILED(QvReadFile(file, image + total, chunk, &got)) || got == 0) {
            break;
        }
        total += got;
    }
    ParseRegistryImage(registry, image, total);
    FreePool(image, REGISTRY_TAG);
}

// The rename is durable only once the directory is; a failure here is logged and the new file
// stays in place all the same.
void SyncDirectoryOf(PCUNICODE_STRING path)
{
    char *text = nullptr;
    ULONG length = 0;
    if (QV_FAILED(UnicodeStringToUTF8String(&text, &length, path))) {
        return;
    }
    char *slash = std::strrchr(text, '/');
    if (slash != nullptr) {
        *(slash == text ? slash + 1 : slash) = '\0';
        int directory = open(slash == nullptr ? "." : text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory >= 0) {
            QvSyncFile(directory);
            close(directory);
        }
    }
    FreePool(text, POOL_TAG_STRHELP);
}

// The new file takes the old one's owner and permissions, so a flush changes only what it holds.
STATUS KeepOwnerAndMode(Registry *registry)
{
    PathText path(registry->Path);
    if (QV_FAILED(path.Status())) {
        return path.Status();
    }
    struct stat old {};
    if (stat(path.Text(), &old) != 0) {
        if (errno == ENOENT) {
            return STATUS_SUCCESS;
        }
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Failed to read the store's owner and mode: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    // Owner first: a change of owner may clear mode bits.
    if (fchown(registry->File, old.st_uid, old.st_gid) != 0 ||
        fchmod(registry->File, old.st_mode & 07777) != 0) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Failed to keep the store's owner and mode: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// One attempt: a fresh temporary file with the whole tree, on disk, renamed over the file.
// *leftBehind tells whether the temporary file may still exist.
STATUS WriteRegistryFile(Registry *registry, bool *leftBehind)
{
    STATUS status = QvOpenFile(registry->TemporaryPath, QV_FILE_READ_WRITE, QV_FILE_CREATE | QV_FILE_TRUNCATE,
                               &registry->File);
    if (QV_FAILED(status)) {
        registry->File = QV_INVALID_FILE_HANDLE;
        return status;
    }
    *leftBehind = true;
    status = KeepOwnerAndMode(registry);
    for (const RegistryNode *store = registry->Root->FirstChild; store != nullptr && QV_SUCCESS(status);
         store = store->Next) {
        status = WriteRegistrySubtree(store, registry->File);
    }
    if (QV_SUCCESS(status)) {
        status = QvSyncFile(registry->File);
    }
    // Closed exactly once, whatever close reports: the descriptor is not ours afterwards.
    STATUS closed = QvCloseFile(registry->File);
    registry->File = QV_INVALID_FILE_HANDLE;
    if (QV_SUCCESS(status)) {
        status = closed;
    }
    if (QV_SUCCESS(status)) {
        status = RenameFile(registry->TemporaryPath, registry->Path, true);
    }
    if (QV_SUCCESS(status)) {
        *leftBehind = false;
        SyncDirectoryOf(registry->Path);
    }
    return status;
}

} // namespace

STATUS AcquireRegistry(Registry **registry)
{
    if (!QvAcquireRundown(&g_Rundown)) {
        return g_Registry.load(std::memory_order_acquire) != nullptr ? STATUS_TOO_LATE
                                                                     : STATUS_INVALID_HANDLE;
    }
    *registry = g_Registry.load(std::memory_order_acquire);
    if (*registry == nullptr) {
        QvReleaseRundown(&g_Rundown);
        return STATUS_INVALID_HANDLE;
    }
    return STATUS_SUCCESS;
}

void ReleaseRegistry()
{
    QvReleaseRundown(&g_Rundown);
}

STATUS FlushRegistry(Registry *registry)
{
    STATUS status = STATUS_UNSUCCESSFUL;
    bool leftBehind = false;
    for (uint32_t attempt = 0; attempt < FLUSH_ATTEMPTS && QV_FAILED(status); attempt++) {
        status = WriteRegistryFile(registry, &leftBehind);
    }
    if (QV_SUCCESS(status)) {
        return status;
    }
    // The file in place is the last whole one and stays; only the partial copy goes. The tree in
    // memory is unchanged, so the next flush writes it all again.
    QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Failed flush store: %!STATUS!", status);
    if (leftBehind) {
        STATUS deleted = QvDeleteFile(registry->TemporaryPath);
        if (QV_FAILED(deleted)) {
            QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Failed to delete store: %!STATUS!", deleted);
        }
    }
    return status;
}

STATUS ParseRegistryImage(Registry *registry, const uint8_t *image, size_t size)
{
    ImageReader reader(image, size);
    RegistryNode *store = nullptr;
    RegistryNode *collection = nullptr;
    RegistryNode *record = nullptr;
    // Room for the longest name the image can hold, only while it is parsed.
    const size_t scratchUnits = std::min(size / sizeof(uint16_t), MAX_NAME_UNITS);
    auto *scratch = static_cast<uint16_t *>(
        AllocatePool(PagedPool, std::max<size_t>(scratchUnits, 1) * sizeof(uint16_t), REGISTRY_TAG));
    if (scratch == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STATUS status = STATUS_SUCCESS;
    while (!reader.AtEnd() && QV_SUCCESS(status)) {
        uint8_t tag = 0;
        reader.Take(&tag, 1);
        status = STATUS_FAIL_CHECK;
        GUID guid;
        UNICODE_STRING name;
        RegistryNamedNode *named = nullptr;
        switch (tag) {
        case REGISTRY_STORE:
            if (reader.Take(&guid, sizeof(guid))) {
                status = OpenGuidChild(registry->Root, REGISTRY_STORE, &guid, 0, &store, nullptr);
                collection = record = nullptr;
            }
            break;
        case REGISTRY_COLLECTION:
            if (store != nullptr && reader.Take(&guid, sizeof(guid))) {
                status = OpenGuidChild(store, REGISTRY_COLLECTION, &guid, 0, &collection, nullptr);
                record = nullptr;
            }
            break;
        case REGISTRY_RECORD:
            if (collection != nullptr && TakeName(reader, &name, scratch, scratchUnits)) {
                status = OpenNamedChild(collection, REGISTRY_RECORD, &name, 0, &named, nullptr);
                record = named;
            }
            break;
        case REGISTRY_ATTRIBUTE: {
            uint32_t length = 0;
            const uint8_t *data = nullptr;
            if (record != nullptr && TakeName(reader, &name, scratch, scratchUnits) &&
                reader.Take(&length, sizeof(length)) && (data = reader.View(length)) != nullptr) {
                status = WriteRegistryAttribute(record, &name, data, length);
            }
            break;
        }
        default:
            break;
        }
    }
    FreePool(scratch, REGISTRY_TAG);
    return status;
}

STATUS OpenRegistryStore(PCUNICODE_STRING path)
{
    pthread_mutex_lock(&g_LifeMutex);
    // Checked before the rundown word is touched: it belongs to the registry in use.
    if (g_Registry.load(std::memory_order_acquire) != nullptr) {
        pthread_mutex_unlock(&g_LifeMutex);
        return STATUS_FAIL_CHECK;
    }
    QvInitializeRundown(&g_Rundown);
    if (!QvAcquireRundown(&g_Rundown)) {
        pthread_mutex_unlock(&g_LifeMutex);
        return STATUS_TOO_LATE;
    }
    Registry *registry = nullptr;
    STATUS status = NewRegistry(path, &registry);
    QV_FILE_HANDLE file = QV_INVALID_FILE_HANDLE;
    if (QV_SUCCESS(status)) {
        status = QvOpenFile(registry->Path, QV_FILE_READ_WRITE, QV_FILE_CREATE, &file);
    }
    uint64_t size = 0;
    if (QV_SUCCESS(status)) {
        status = QvGetFileSize(file, &size);
        if (QV_FAILED(status)) {
            QvCloseFile(file);
        }
    }
    if (QV_FAILED(status)) {
        if (registry != nullptr) {
            FreeRegistry(registry);
        }
        QvReleaseRundown(&g_Rundown);
        pthread_mutex_unlock(&g_LifeMutex);
        return status;
    }
    g_Registry.store(registry, std::memory_order_release);
    AcquireReentrantMutex(&registry->Mutex);
    registry->File = file;
    if (size != 0) {
        LoadImage(registry, file, size);
    }
    QvCloseFile(file);
    registry->File = QV_INVALID_FILE_HANDLE;
    ReleaseReentrantMutex(&registry->Mutex);
    QvReleaseRundown(&g_Rundown);
    pthread_mutex_unlock(&g_LifeMutex);
    return status;
}

STATUS OpenDefaultRegistryStore()
{
    static const UNICODE_STRING kName = RtlConstantString(u"Registry.bin");
    PUNICODE_STRING path = BuildInstallPath(nullptr, &kName);
    if (path == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STATUS status = OpenRegistryStore(path);
    FreeAllocatedString(path);
    return status;
}

void CloseRegistryStore()
{
    pthread_mutex_lock(&g_LifeMutex);
    Registry *registry = g_Registry.load(std::memory_order_acquire);
    if (registry != nullptr) {
        AcquireReentrantMutex(&registry->Mutex);
        FlushRegistry(registry);
        ReleaseReentrantMutex(&registry->Mutex);
        QvWaitForRundown(&g_Rundown);
        EndEnumerations(registry);
        g_Registry.store(nullptr, std::memory_order_release);
        FreeRegistry(registry);
    }
    pthread_mutex_unlock(&g_LifeMutex);
}

void UnlinkRegistryEnumeration(RegistryEnumeration *enumeration)
{
    // The life mutex keeps a close from ending the registry meanwhile: the enumeration is either
    // still on this registry's list or was taken off by the close of its own.
    pthread_mutex_lock(&g_LifeMutex);
    Registry *registry = g_Registry.load(std::memory_order_acquire);
    if (registry != nullptr) {
        AcquireReentrantMutex(&registry->Mutex);
        RemoveEntryList(&enumeration->Link);
        InitializeListHead(&enumeration->Link);
        ReleaseReentrantMutex(&registry->Mutex);
    }
    pthread_mutex_unlock(&g_LifeMutex);
}
