/*
 * Turns a complete list of downloaded files into a running new release. The handler resolves each
 * file to a slot of a fixed four-entry table, and that slot number then indexes the paths, names,
 * modes and link states in the later steps. Linking comes first, the deletion of older files
 * second and the restart request last, so older files are deleted only once the switch has
 * succeeded. Two process-wide atomics tie the parts together: one keeps a second update out, the
 * other tells the exit handler whether to replace the process.
 */
#include "UpdateSwitch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "AgentGlobals.h"
#include "CleanUpFiles.h"
#include "DownloadFiles.h"
#include "IErrorManager.h"
#include "InstallPath.h"
#include "Pool.h"
#include "Rtl.h"
#include "StrHelp.h"
#include "StringList.h"
#include "Trace.h"

namespace {

// Raised for the length of an update; a failed one lowers it again, a finished one leaves it up
// while the agent stops.
std::atomic<uint32_t> g_UpdateActive{0};
// Set by RestartAgent after a successful switch and read by ExecIfNeeded; an ordinary stop finds 0
// and execs nothing.
std::atomic<uint8_t> g_ReexecAgent{0};

// Serves both as the file name under the install root and as argv[0] of the new program.
constexpr char RESTART_ARGUMENT[] = "tavrin-sensor";

// The installed files in switch order; Label names each in the messages.
struct InstalledFile {
    // Matched by SlotOfType against the low 16 bits of a file's completion event id.
    uint32_t Type;
    const char *Name;
    UNICODE_STRING Prefix;
    const char *Label;
    mode_t Mode;
    // Consulted only while links are made and exchanged; a missing path stops the update whatever
    // this says.
    bool Required;
    const char *NoPathMessage;
};
// The order is a contract: PerformUpdate stores its four parameters in the same order, so slot 2
// must stay the archive in both places.
const InstalledFile INSTALLED[] = {
    {UPDATE_FILE_AGENT, "tavrin-sensor", RtlConstantString(u"tavrin-sensor"), "sensor", 0750, true,
     "Could not build ECB path"},
    {UPDATE_FILE_CONTROL_TOOL, "tavrinctl", RtlConstantString(u"tavrinctl"), "tavrinctl", 0750, false,
     "Could not build tavrinctl path"},
    {UPDATE_FILE_MODULE_ARCHIVE, "KernelModuleArchive", RtlConstantString(u"KernelModuleArchive"),
     "KernelModuleArchive", 0640, true, "Could not build KMA path"},
    {UPDATE_FILE_SUPERVISOR, "tavrind", RtlConstantString(u"tavrind"), "QVDaemon", 0750, true,
     "Could not build tavrind path"},
};
constexpr size_t INSTALLED_COUNT = 4;
static_assert(std::size(INSTALLED) == INSTALLED_COUNT);

// An installed name's path, or the temporary name its new link is made under.
class InstallName {
public:
    InstallName(const InstalledFile &file, bool temporary)
    {
        std::snprintf(m_Path, sizeof(m_Path), "%s%s%s%s", INSTALL_ROOT_UTF8.data(), temporary ? "." : "",
                      file.Name, temporary ? ".update" : "");
    }
    const char *Get() const { return m_Path; }

private:
    // The longest temporary name adds 27 characters to the root: a dot, the 19 of
    // KernelModuleArchive and the 7 of .update. A longer installed name has to fit the 32 extra
    // bytes, or snprintf cuts it.
    char m_Path[sizeof(INSTALL_ROOT_UTF8) + 32];
};

// The absolute path of a downloaded file as UTF-8 (FreePool), refused when its name does not stay
// inside the install directory.
STATUS BuildUsermodePath(PCUNICODE_STRING name, char **path)
{
    *path = nullptr;
    if (!IsSafeTargetName(name)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Update file name is not a name in the install directory: %wZ",
                 name);
        return STATUS_UNSUCCESSFUL;
    }
    PUNICODE_STRING absolute = BuildInstallPath(nullptr, name);
    if (absolute == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Failed retrieving absolute path");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG length = 0;
    STATUS status = UnicodeStringToUTF8String(path, &length, absolute);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Failed unicode to ansi translation for path");
        *path = nullptr;
    }
    // The absolute name is needed only for the conversion, so it is freed whether or not that
    // worked.
    FreeAllocatedString(absolute);
    return status;
}

// Type 725 gives slot 1; a type outside the table gives -1, which the caller logs and skips.
int SlotOfType(uint32_t type)
{
    for (size_t slot = 0; slot < INSTALLED_COUNT; slot++) {
        if (INSTALLED[slot].Type == type) {
            return int(slot);
        }
    }
    return -1;
}

// How far an installed name got in the switch, for the roll-back.
enum class LinkState { None, Made, Exchanged, Created };

// Exchanging an Exchanged name back returns the new link to the temporary name, where it is then
// deleted. A Made slot has only that temporary link to delete. A Created slot had no old entry, so
// the installed name itself is removed.
void RollBack(const LinkState *states)
{
    // Visits slots 3, 2, 1, 0; the decrement sits in the condition so that the unsigned counter is
    // never used after it wraps.
    for (size_t slot = INSTALLED_COUNT; slot-- > 0;) {
        const InstallName installed(INSTALLED[slot], false), temporary(INSTALLED[slot], true);
        if (states[slot] == LinkState::Exchanged &&
            renameat2(AT_FDCWD, temporary.Get(), AT_FDCWD, installed.Get(), RENAME_EXCHANGE) != 0) {
            QV_TRACE(TRACE_ERROR, FAC_AGENT, "Couldn't put back %s: %!ERRNO!", installed.Get(), errno);
        } else if (states[slot] == LinkState::Created && unlink(installed.Get()) != 0) {
            QV_TRACE(TRACE_ERROR, FAC_AGENT, "Couldn't remove %s: %!ERRNO!", installed.Get(), errno);
        }
        if (states[slot] != LinkState::None && states[slot] != LinkState::Created) {
            unlink(temporary.Get());
        }
    }
}

// Puts the new link (made under the temporary name) in the installed name's place in one step;
// the old entry is left under the temporary name. An installed name that is missing is created.
bool SwitchName(size_t slot, LinkState *state)
{
    const InstallName installed(INSTALLED[slot], false), temporary(INSTALLED[slot], true);
    // An exchange needs both names to exist, so an absent installed name fails with ENOENT and
    // leads to the plain rename below.
    if (renameat2(AT_FDCWD, temporary.Get(), AT_FDCWD, installed.Get(), RENAME_EXCHANGE) == 0) {
        *state = LinkState::Exchanged;
        return true;
    }
    // RENAME_NOREPLACE makes the rename fail rather than overwrite an entry that appeared after
    // the exchange was tried.
    if (errno == ENOENT &&
        renameat2(AT_FDCWD, temporary.Get(), AT_FDCWD, installed.Get(), RENAME_NOREPLACE) == 0) {
        *state = LinkState::Created;
        return true;
    }
    QV_TRACE(TRACE_ERROR, FAC_AGENT, "rename() %s failed: %!ERRNO!", INSTALLED[slot].Label, errno);
    return false;
}

// The restart: the main thread's SIGTERM ends the agent normally, and the exit handler execs.
void RestartAgent()
{
    // Stored before the signal goes out, since the main thread may reach the exit handler at any
    // moment after it.
    g_ReexecAgent.store(1);
    QV_TRACE(TRACE_INFO, FAC_AGENT, "Switched to the new release, restarting");
    if (syscall(SYS_tgkill, getpid(), g_MainThreadId.load(), SIGTERM) != 0) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Couldn't signal the main thread: %!ERRNO!", errno);
    }
}

} // namespace

// Runs in passes over all four files, so the installed names are touched only after every required
// temporary link exists. The states array records how far each slot got and is what RollBack works
// from.
STATUS PerformUpdate(const char *agent, const char *controlTool, const char *archive, const char *supervisor)
{
    const char *targets[INSTALLED_COUNT] = {agent, controlTool, archive, supervisor};
    for (const char *target : targets) {
        for (const InstalledFile &file : INSTALLED) {
            // A target equal to an installed name could turn that name into a link to itself, so
            // each target is compared with all four names.
            if (std::strcmp(target, InstallName(file, false).Get()) == 0) {
                QV_TRACE(TRACE_ERROR, FAC_AGENT, "Update file %s is an installed name", target);
                return STATUS_UNSUCCESSFUL;
            }
        }
    }
    for (size_t slot = 0; slot < INSTALLED_COUNT; slot++) {
        // Runs before the first link is made, so a failure here returns with nothing to roll back.
        if (chmod(targets[slot], INSTALLED[slot].Mode) != 0) {
            QV_TRACE(TRACE_ERROR, FAC_AGENT, "chmod() failed for %s: %!ERRNO!", INSTALLED[slot].Label, errno);
            return STATUS_UNSUCCESSFUL;
        }
    }
    LinkState states[INSTALLED_COUNT] = {};
    for (size_t slot = 0; slot < INSTALLED_COUNT; slot++) {
        const InstallName temporary(INSTALLED[slot], true);
        // A temporary name left by an update that was cut off.
        unlink(temporary.Get());
        // An optional file whose link fails keeps the state None, and the exchange pass skips it.
        if (symlink(targets[slot], temporary.Get()) == 0) {
            states[slot] = LinkState::Made;
            continue;
        }
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "symlink() %s failed: %!ERRNO!", INSTALLED[slot].Label, errno);
        if (INSTALLED[slot].Required) {
            RollBack(states);
            return STATUS_UNSUCCESSFUL;
        }
    }
    for (size_t slot = 0; slot < INSTALLED_COUNT; slot++) {
        if (states[slot] != LinkState::Made || SwitchName(slot, &states[slot])) {
            continue;
        }
        // If slot 2 fails after slots 0 and 1 were exchanged, RollBack exchanges those two back
        // and merely deletes the temporary links of 2 and 3.
        if (INSTALLED[slot].Required) {
            RollBack(states);
            return STATUS_UNSUCCESSFUL;
        }
        // With its link gone and its state back at None, this slot is left alone by a RollBack
        // that a later slot may cause.
        unlink(InstallName(INSTALLED[slot], true).Get());
        states[slot] = LinkState::None;
    }
    // The old entries, now under the temporary names.
    for (size_t slot = 0; slot < INSTALLED_COUNT; slot++) {
        // Only an exchange leaves an old entry here; failing to delete it is logged and does not
        // undo the switch.
        if (states[slot] == LinkState::Exchanged && unlink(InstallName(INSTALLED[slot], true).Get()) != 0) {
            QV_TRACE(TRACE_ERROR, FAC_AGENT, "unlink() %s failed: %!ERRNO!", INSTALLED[slot].Label, errno);
        }
    }
    return STATUS_SUCCESS;
}

STATUS CleanupOldVersions(PCUNICODE_STRING prefix, PCUNICODE_STRING newName)
{
    UNICODE_STRING_LIST keep;
    InitializeListHead(&keep);
    STATUS status = STATUS_SUCCESS;
    for (PCUNICODE_STRING name : {prefix, newName}) {
        // Both names must be on the keep list before anything is deleted, so a failed add returns
        // without cleaning up.
        if (status = UnicodeStringListAdd(&keep, name); QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_AGENT, "Couldn't add %wZ to keep list: %!STATUS!", name, status);
            UnicodeStringListFree(&keep);
            return status;
        }
    }
    status = CleanUpVeldmarkFiles(prefix, &keep, 0);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "CleanUpVeldmarkFiles failed: %!STATUS!", status);
    }
    UnicodeStringListFree(&keep);
    return status;
}

STATUS SensorUpdateDownloaded(IEventBus *, const UpdateFileList *list)
{
    // The counter works as a try-lock: the first caller sees 0 and goes on, while a second sees 1
    // and takes back only its own increment.
    if (g_UpdateActive.fetch_add(1) != 0) {
        g_UpdateActive.fetch_sub(1);
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Sensor update already active, ignoring");
        return STATUS_TOO_LATE;
    }
    char *paths[INSTALLED_COUNT] = {};
    PCUNICODE_STRING names[INSTALLED_COUNT] = {};
    for (uint32_t i = 0; i < list->Count; i++) {
        const UpdateFile &file = list->Files[i];
        const int slot = SlotOfType(file.CompletionEventId & 0xFFFF);
        if (slot < 0) {
            QV_TRACE(TRACE_ERROR, FAC_AGENT, "Bad event identity: %x", file.CompletionEventId);
            continue;
        }
        // A second file of the same type replaces the first. If its name is then refused, the slot
        // stays empty and the update fails below.
        FreePool(paths[slot], POOL_TAG_STRHELP);
        paths[slot] = nullptr;
        if (QV_SUCCESS(BuildUsermodePath(file.TargetName, &paths[slot]))) {
            // Borrowed from the list, so it is valid only while the caller keeps the list alive.
            names[slot] = file.TargetName;
        }
    }
    STATUS status = STATUS_SUCCESS;
    for (size_t slot = 0; slot < INSTALLED_COUNT && QV_SUCCESS(status); slot++) {
        if (paths[slot] == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_AGENT, "%s", INSTALLED[slot].NoPathMessage);
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (QV_SUCCESS(status)) {
        status = PerformUpdate(paths[0], paths[1], paths[2], paths[3]);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_AGENT, "Error switching to new ECB or config: %!STATUS!", status);
            ErrorLogPrintf(TRACE_ERROR, FAC_AGENT, "Error switching to new ECB or config: %x",
                           uint32_t(status));
        }
    }
    if (QV_SUCCESS(status)) {
        // Results are dropped on purpose of the flow: the links already point to the new files, so
        // leftovers do not fail the update.
        for (size_t slot = 0; slot < INSTALLED_COUNT; slot++) {
            (void)CleanupOldVersions(&INSTALLED[slot].Prefix, names[slot]);
        }
        RestartAgent();
    } else {
        g_UpdateActive.fetch_sub(1);
    }
    for (char *path : paths) {
        FreePool(path, POOL_TAG_STRHELP);
    }
    return status;
}

void ExecIfNeeded()
{
    if (g_ReexecAgent.load() == 0) {
        return;
    }
    char path[sizeof(INSTALL_ROOT_UTF8) + sizeof(RESTART_ARGUMENT)];
    std::snprintf(path, sizeof(path), "%s%s", INSTALL_ROOT_UTF8.data(), RESTART_ARGUMENT);
    char argument[sizeof(RESTART_ARGUMENT)];
    // execv takes pointers to non-const char, hence a writable copy of the constant.
    std::memcpy(argument, RESTART_ARGUMENT, sizeof(argument));
    char *const arguments[] = {argument, nullptr};
    execv(path, arguments);
    // Reached only when execv failed; errno is saved at once because syslog may change it before
    // the trace.
    const int error = errno;
    syslog(LOG_ERR, "Veldmark(%d): Failed to exec: %d\n", int(FAC_AGENT), error);
    QV_TRACE(TRACE_ERROR, FAC_AGENT, "Failed to exec: %!ERRNO!", error);
}

namespace UpdateSwitchState {
bool RestartPending()
{
    return g_ReexecAgent.load() != 0;
}

// Without this a finished switch would make the next update in the process return STATUS_TOO_LATE,
// because its count is not lowered.
void Clear()
{
    g_UpdateActive.store(0);
    g_ReexecAgent.store(0);
}
} // namespace UpdateSwitchState
