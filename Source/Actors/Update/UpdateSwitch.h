// The switch to a downloaded release: the four installed names of the package
// (/opt/Veldmark/tavrin-sensor, tavrinctl, KernelModuleArchive, tavrind) become links to the new
// files, older versions are deleted, and the agent stops; its last exit handler then starts the
// new program in the same process, so the supervisor sees the same pid.
#pragma once

#include <cstdint>

#include "IEventBus.h"
#include "RtlTypes.h"
#include "UpdateFiles.h"

// Completion event types (low 16 bits) of the four update files.
inline constexpr uint32_t UPDATE_FILE_AGENT = 216;
inline constexpr uint32_t UPDATE_FILE_CONTROL_TOOL = 725;
inline constexpr uint32_t UPDATE_FILE_MODULE_ARCHIVE = 778;
inline constexpr uint32_t UPDATE_FILE_SUPERVISOR = 347;

// The kind handler of update manifests: one update per process (0xC0000189 while one runs).
STATUS SensorUpdateDownloaded(IEventBus *bus, const UpdateFileList *list);

// Links the installed names to the new files (absolute paths) and marks the process for the
// re-exec. Every link is made under a temporary name first and then exchanged with the installed
// name, so no installed name is ever missing; a failure for the agent, the archive or the
// supervisor puts every name back as it was (0xC0000001). The control tool's failure is logged and
// the switch goes on.
STATUS PerformUpdate(const char *agent, const char *controlTool, const char *archive, const char *supervisor);

// Deletes the install directory's files whose names begin with the prefix, but the prefix itself
// and the new file's name.
STATUS CleanupOldVersions(PCUNICODE_STRING prefix, PCUNICODE_STRING newName);

// The exit handler: after a switch, replaces the process by the installed agent.
void ExecIfNeeded();

// Test support: whether a finished switch asked for the re-exec, and a clean slate for the next
// test (no update active, no re-exec).
namespace UpdateSwitchState {
bool RestartPending();
void Clear();
} // namespace UpdateSwitchState
