// Reading the serviceable module's kernel messages: each payload is checked against its layout
// (kernel_message.h) and turned into the events the kernel link publishes. The checks and their
// messages come in a fixed order; a payload that fails one is dropped whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KernelPort.h"
#include "Status.h"

class UidState;
struct KernelMessageLog;

// An exec or blocked exec as read from its payload. The texts point into the payload; the path
// and command line lengths leave out their NUL, the environment keeps it, the tty length is 0
// when the process has none.
struct ExecRecord {
    uint64_t Time; // 100 ns since 1601
    uint32_t Uid, Gid, Suid, Sgid, Euid, Egid;
    uint32_t ExecId, ParentExecId, ProcessGroupExecId, SessionRootExecId;
    uint32_t Pid, ParentPid, BlockReason;
    const uint8_t *Md5;
    const uint8_t *Sha256;
    const char *Path;
    uint32_t PathLength;
    const char *CommandLine;
    uint32_t CommandLineLength;
    const uint8_t *Environment;
    uint32_t EnvironmentLength;
    const char *Tty;
    uint32_t TtyLength;
};

struct ExitRecord {
    uint64_t Time;
    uint32_t ExecId;
    uint32_t Pid;
};

struct CriticalFileRecord {
    uint64_t Time;
    uint32_t ExecId;
    uint32_t Mode, Uid, Gid;
    const char *Path;
    uint32_t PathLength; // without the NUL
};

// Kernel nanoseconds since 1970 as 100 ns units since 1601.
inline constexpr uint64_t KernelTimeToEventTime(uint64_t nanoseconds)
{
    return nanoseconds / 100 + 116444736000000000ull;
}

// Each parser checks and reads one layout; a text that lacks its final NUL is terminated in
// place (so it can be logged) and the payload refused. 0 or 0xC0000206, the failure logged.
STATUS DeserializeExec(uint8_t *payload, uint32_t length, ExecRecord *record);
STATUS DeserializeExit(const uint8_t *payload, uint32_t length, ExitRecord *record);
STATUS DeserializeCriticalFile(uint8_t *payload, uint32_t length, CriticalFileRecord *record);

// Logs the message (when the log is on), decodes it and publishes its events on the current bus.
// A payload that is malformed or of an unknown type is dropped: its line is logged, the error
// manager told, and 0 returned; so is an event the active configuration does not route. A
// negative result (no bus, a Uid or event-record failure) means the link cannot go on.
STATUS DeserializeAndDispatchKernelMessage(QvKernelMessage *message, KernelMessageLog *log,
                                           UidState *uidState);
