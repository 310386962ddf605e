/*
 * Drives the life of three kernel modules through two channels, the module system calls of the
 * current KernelModuleHost and small switch files under its proc root. Loading runs as a chain in
 * which the first failed step stops the later ones, except that copies to disk may fail. Unloading
 * must turn the pinned switch off first, because the pinned module holds the serviceable one until
 * then. Nothing is cached between calls: each decision reads the switch again, and each file is
 * open only for one exchange.
 */
#include "KernelModuleLoader.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "KernelModuleHost.h"
#include "KernelModulesTable.h"
#include "NetContainStore.h"
#include "StoreFileIo.h"
#include "Trace.h"

namespace {

// A descriptor closed on every path out.
class ProcFile {
public:
    explicit ProcFile(const std::string &path, int flags) : m_File(open(path.c_str(), flags | O_CLOEXEC)) {}
    ~ProcFile()
    {
        // A negative value means the open failed, so there is nothing to close.
        if (m_File >= 0) {
            close(m_File);
        }
    }
    // Copying is barred because two owners would close the same descriptor number twice, and the
    // second close could hit a file opened in between.
    ProcFile(const ProcFile &) = delete;
    ProcFile &operator=(const ProcFile &) = delete;

    bool IsOpen() const { return m_File >= 0; }
    // Bytes read, or -1.
    ssize_t Read(void *buffer, size_t size) const
    {
        ssize_t got;
        // A signal that arrives before any data ends the call with EINTR, which is no failure of
        // the file, so the read is repeated. Zero, the end of the file, is returned as it is.
        do {
            got = read(m_File, buffer, size);
        } while (got < 0 && errno == EINTR);
        return got;
    }
    // The whole buffer in one write.
    bool Write(const void *data, size_t size) const
    {
        ssize_t written;
        do {
            written = write(m_File, data, size);
        } while (written < 0 && errno == EINTR);
        // A short write is reported as a failure and not continued, since a proc file's handler
        // receives each write call as a request of its own.
        return written >= 0 && size_t(written) == size;
    }

private:
    int m_File;
};

std::string ProcPath(const char *relative)
{
    // The root ends in '/', so the relative part must not begin with one: "/proc/" and
    // "tavrin_nf_netcontain/rules" give "/proc/tavrin_nf_netcontain/rules".
    return std::string(GetKernelModuleHost().ProcRoot()) + relative;
}

std::string PinnedSwitchPath()
{
    return ProcPath(KM_PINNED_MODULE) + "/enable";
}

std::string ContainmentPath(const char *file)
{
    return ProcPath(KM_CONTAINMENT_MODULE) + "/" + file;
}

// One turn of a pinned module's enable switch: reads up to readSize bytes and, unless the first
// reads `done` (logged as doneMessage), writes `value` and a NUL.
STATUS TurnPinnedSwitch(const std::string &path, size_t readSize, char done, const char *doneMessage,
                        char value)
{
    ProcFile file(path, O_RDWR);
    // Eight bytes is the most a caller may ask for in readSize. The callers here pass 8 and 1, and
    // only the first byte is compared.
    char state[8] = {};
    if (!file.IsOpen() || file.Read(state, readSize) <= 0) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Couldn't read from pinned module enable procfs %!STATUS!",
                 STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    // The value that shows the work is done may differ from the value written: enabling writes '1'
    // but counts as done at '3', while disabling uses '0' for both.
    if (state[0] == done) {
        QV_TRACE(TRACE_WARNING, FAC_SECURITY_MODULE, doneMessage);
        return STATUS_SUCCESS;
    }
    // Traced before the write because the write itself waits for the rundown, so a long wait can
    // be seen in the log.
    if (value == '0') {
        QV_TRACE(TRACE_WARNING, FAC_SECURITY_MODULE, "Waiting for pinned module rundown");
    }
    // Both bytes are sent, so the module gets a terminated string. The containment switch, by
    // contrast, is written as one byte.
    const char text[2] = {value, '\0'};
    if (!file.Write(text, sizeof(text))) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Couldn't write to pinned module enable procfs %!STATUS!",
                 STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Writes the stored rule buffer to the containment module as it was stored.
STATUS WriteStoredRules(const void *rules, uint32_t length)
{
    ProcFile file(ContainmentPath("rules"), O_RDWR);
    return file.IsOpen() && file.Write(rules, length) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// A host that was contained before comes back contained: the stored rules go to the module and
// the switch is turned on. A contained host keeps the rules its module holds.
STATUS EnableContainmentIfRequired()
{
    bool contained = false;
    STATUS status = GetNetworkContainmentState(&contained);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Failed to get Network Containment status %!STATUS!",
                 status);
        return status;
    }
    if (contained) {
        return STATUS_SUCCESS;
    }
    void *rules = nullptr;
    uint32_t length = 0;
    uint32_t count = 0;
    uint32_t version = 0;
    status = LoadNetworkContainRules(&rules, &length, &count, &version);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Failed to load network containment rules %!STATUS!",
                 status);
        return status;
    }
    // A count of zero means no rules are stored; the switch then stays off and the call succeeds.
    if (count != 0) {
        status = WriteStoredRules(rules, length);
        // The switch is turned on only once the module has taken the rules, so a failed write
        // never leaves containment on without them.
        if (QV_SUCCESS(status)) {
            status = SetNetworkContainmentState('1');
        }
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Failed to enable network containment %!STATUS!",
                     status);
        }
    }
    // The buffer belongs to this function after the load, whatever the count or the later steps
    // gave.
    if (rules != nullptr) {
        FreePool(rules, NETCONTAIN_STORE_POOL_TAG);
    }
    return status;
}

} // namespace

// With release "5.4.0-42-generic" and name "tavrin_lsm_serviceable" the result is
// "/lib/modules/5.4.0-42-generic/extra/tavrin_lsm_serviceable.ko". The path is left untouched when
// uname fails.
STATUS GetFullLibModulesExtraPath(const char *name, std::string *path)
{
    struct utsname system;
    int error = GetKernelModuleHost().Uname(&system);
    if (error != 0) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Unable to identify kernel release: uname failed %!ERROR!",
                 error);
        return STATUS_UNSUCCESSFUL;
    }
    const size_t releaseLength = strnlen(system.release, sizeof(system.release));
    path->assign(GetKernelModuleHost().LibModulesRoot());
    path->append(system.release, releaseLength);
    path->append("/extra/");
    path->append(name);
    path->append(".ko");
    return STATUS_SUCCESS;
}

STATUS WriteModuleToDisk(const char *name, const void *image, size_t size)
{
    std::string path;
    STATUS status = GetFullLibModulesExtraPath(name, &path);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "failed to get full module path: %!STATUS! %s", status,
                 name);
        return status;
    }
    // O_TRUNC drops the old content, so a shorter image leaves no tail of a longer one behind. The
    // "extra" directory is not created here; without it the open fails.
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (file < 0) {
        status = STATUS_UNSUCCESSFUL;
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "failed to open file for module write: %!STATUS! %s",
                 status, path.c_str());
        return status;
    }
    // The copy is 0660 whatever the process's file mode mask.
    fchmod(file, 0660);
    status = StoreWriteAll(file, image, size);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE,
                 "failed to write file of size %lu for module: %!STATUS! %s",
                 static_cast<unsigned long>(size), status, path.c_str());
    }
    close(file);
    return status;
}

STATUS InsertModule(const void *image, size_t size)
{
    int error = GetKernelModuleHost().InitModule(image, size, "");
    // EEXIST counts as success because the pinned module outlives the agent and the containment
    // module stays loaded on a contained host. In that case the kernel keeps the module it has and
    // the new image is not used.
    if (error != 0 && error != EEXIST) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Couldn't insert module: %!ERRNO!", error);
        return STATUS_DRIVER_UNABLE_TO_LOAD;
    }
    return STATUS_SUCCESS;
}

STATUS RemoveModule(const char *name)
{
    int error = GetKernelModuleHost().DeleteModule(name, 0);
    // A module that is not loaded is already in the wanted state, as on the first start. The flags
    // value 0 asks for no forced unload.
    if (error != 0 && error != ENOENT) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Failed (%!ERRNO!) to remove module %s", error, name);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

STATUS WaitForServiceableModuleRundownRelease(const char *enablePath)
{
    // The pinned module unbinds the serviceable module before the write of '0' returns.
    return TurnPinnedSwitch(enablePath, 8, '0', "Pinned module already disabled", '0');
}

// Finding no pinned module at all is a success, so a first start passes. The first switch that
// fails ends the walk, and later entries keep their state.
STATUS DeactivateAllPinnedModules()
{
    const std::string root = GetKernelModuleHost().ProcRoot();
    DIR *directory = opendir(root.c_str());
    if (directory == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Unable to open /proc directory: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    STATUS status = STATUS_SUCCESS;
    // The terminator is left out of the length, so the comparison matches names that go on after
    // the prefix, with whatever release number they carry.
    const size_t prefixLength = sizeof(KM_PINNED_MODULE_PREFIX) - 1;
    while (const struct dirent *entry = readdir(directory)) {
        if (std::strncmp(entry->d_name, KM_PINNED_MODULE_PREFIX, prefixLength) != 0) {
            continue;
        }
        status = WaitForServiceableModuleRundownRelease((root + entry->d_name + "/enable").c_str());
        if (QV_FAILED(status)) {
            break;
        }
    }
    closedir(directory);
    return status;
}

STATUS RemoveModules(bool allReleases)
{
    STATUS status;
    if (allReleases) {
        status = DeactivateAllPinnedModules();
    } else {
        // Unlike the walk over all releases, this fails when the pinned module is not loaded,
        // because its switch file cannot be opened, and then nothing is removed.
        status = WaitForServiceableModuleRundownRelease(PinnedSwitchPath().c_str());
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE,
                     "Failed to unload serviceable modules symbols %!STATUS!\n", status);
        }
    }
    if (QV_FAILED(status)) {
        return status;
    }

    bool contained = false;
    // When the containment module is not loaded its switch file is missing and this fails. That is
    // traced but does not end the removal, or a first start could never get past this point.
    status = GetNetworkContainmentState(&contained);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Failed to get network containment state %!STATUS!\n",
                 status);
    } else if (!contained) {
        status = RemoveModule(KM_CONTAINMENT_MODULE);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE,
                     "Failed to remove network containment module %!STATUS!\n", status);
        }
    }
    return RemoveModule(KM_SERVICEABLE_MODULE);
}

STATUS LoadModules()
{
    KernelModuleImage images[KM_SLOT_COUNT];
    // Returning without freeing is right here, since the images are handed over only on success.
    STATUS status = TryFindModules(images);
    if (QV_FAILED(status)) {
        return status;
    }

    // The copies under /lib/modules are for the administrator's tools; failing to write them
    // does not stop the load.
    static constexpr const char *names[KM_SLOT_COUNT] = {KM_PINNED_MODULE, KM_SERVICEABLE_MODULE,
                                                         KM_CONTAINMENT_MODULE};
    // The names are indexed by slot, so their order must follow the slot enumeration.
    for (unsigned slot = 0; slot < KM_SLOT_COUNT; slot++) {
        STATUS written = WriteModuleToDisk(names[slot], images[slot].Image, images[slot].Size);
        if (QV_FAILED(written)) {
            QV_TRACE(TRACE_WARNING, FAC_SECURITY_MODULE, "failed to write module to disk: %!STATUS! %s",
                     written, names[slot]);
        }
    }

    // All releases are unbound because an earlier agent release may have left its own pinned
    // module holding the serviceable one.
    status = RemoveModules(true);
    static constexpr KernelModuleSlot insertOrder[] = {KM_SLOT_PINNED, KM_SLOT_CONTAINMENT,
                                                       KM_SLOT_SERVICEABLE};
    // Insertion does not follow slot order: the second pass, for example, takes
    // KM_SLOT_CONTAINMENT. The pinned module comes first, and the first failure skips the rest.
    for (unsigned i = 0; QV_SUCCESS(status) && i < std::size(insertOrder); i++) {
        status = InsertModule(images[insertOrder[i]].Image, images[insertOrder[i]].Size);
    }
    if (QV_SUCCESS(status)) {
        // The switch file exists only once the pinned module is in, and the switch is turned only
        // after all three inserts have succeeded.
        status = TurnPinnedSwitch(PinnedSwitchPath(), 1, '3', "Pinned module already enabled", '1');
    }
    if (QV_SUCCESS(status)) {
        status = EnableContainmentIfRequired();
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Failed to enable network containment %!STATUS!",
                     status);
        }
    }
    // Reached on success and failure alike. The kernel took its own copy of each image during
    // init_module, so the buffers are no longer needed.
    FreeKernelModuleImages(images);
    return status;
}

// The output is written only on success, so a caller must check the status first. Any byte other
// than '0' counts as contained, which makes callers leave the module and its rules in place.
STATUS GetNetworkContainmentState(bool *contained)
{
    ProcFile file(ContainmentPath("networkcontained"), O_RDONLY);
    if (!file.IsOpen()) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE,
                 "Couldn't open network containment enable procfs %!STATUS!", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    char state = 0;
    if (file.Read(&state, 1) != 1) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE,
                 "Couldn't read network containment enable procfs %!STATUS!", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    *contained = state != '0';
    return STATUS_SUCCESS;
}

STATUS SetNetworkContainmentState(char state)
{
    ProcFile file(ContainmentPath("networkcontained"), O_RDWR);
    if (!file.IsOpen()) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE,
                 "Couldn't open network contained path enable procfs %!STATUS!", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    char current = 0;
    ssize_t got = file.Read(&current, sizeof(current));
    if (got < 0) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE,
                 "Couldn't read from network contained pathenable procfs %!STATUS!", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    // A read that returns 0 bytes arrives here, as the negative case was dealt with above.
    if (got != sizeof(current)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Read failed bytesRead [%u] != sizeof(readBuffer) [%u]",
                 unsigned(got), unsigned(sizeof(current)));
        return STATUS_UNSUCCESSFUL;
    }
    bool unchanged;
    // A request for '1' is met only when the switch reads '3'; at any other value '1' is written.
    // A request for '0' is met at '0'. Any other request is refused before anything is written.
    if (state == '1') {
        unchanged = current == '3';
    } else if (state == '0') {
        unchanged = current == '0';
    } else {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Invalid network containment state %c\n", state);
        return STATUS_UNSUCCESSFUL;
    }
    if (!unchanged && !file.Write(&state, 1)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE,
                 "Couldn't write to network contained path enable procfs %!STATUS!", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

STATUS EnableNetworkContainment()
{
    return SetNetworkContainmentState('1');
}

STATUS DisableNetworkContainment()
{
    return SetNetworkContainmentState('0');
}
