// The raw kernel-message log: while the "MessageLog" setting is on, every message the kernel link
// receives is appended, before it is decoded, to "message.log.<time>" in the install directory as
// a record {u32 0, u32 length, length bytes of payload}. The file has no header; it is opened at
// the first message written and closed when the flag is found off or the link ends.
#pragma once

#include "KernelPort.h"
#include "QvFile.h"

// Owned by the kernel-link worker.
struct KernelMessageLog {
    QV_FILE_HANDLE Handle = QV_INVALID_FILE_HANDLE;
};

STATUS WriteMessage(const QvKernelMessage *message, KernelMessageLog *log);
STATUS OpenMessageLog(KernelMessageLog *log);
void CloseMessageLog(KernelMessageLog *log);
