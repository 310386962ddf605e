/*
 * Keeps a raw copy of kernel messages in a file while g_MessageLogEnabled is nonzero. WriteMessage
 * drives it all: it opens the file when the first message needs it, appends to it, and closes it
 * at the first message after the switch goes off. The only state is the handle in
 * KernelMessageLog, where QV_INVALID_FILE_HANDLE means closed, so it must hold that value before
 * first use.
 */
#include "KernelMessageLog.h"

#include <sys/stat.h>

#include "AgentGlobals.h"
#include "InstallPath.h"
#include "Rtl.h"
#include "StrHelp.h"
#include "Trace.h"

namespace {
constexpr Timestamp EPOCH_1970_IN_1601_UNITS = 116444736000000000;
constexpr mode_t MESSAGE_LOG_MODE = 0660;

// "<install directory>/message.log.<100 ns units since 1970>", in a new string block.
STATUS GenerateMessageLogName(PUNICODE_STRING *name)
{
    static constexpr UNICODE_STRING BASE_NAME = RtlConstantString(u"message.log");
    PUNICODE_STRING base = GetQvAbsolutePath(nullptr, &BASE_NAME);
    if (base == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Could not generate message log base path: %!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A 64-bit number has at most 20 decimal digits, so 24 characters are enough.
    WCHAR digits[24];
    UNICODE_STRING time = {0, sizeof(digits), digits};
    STATUS status = RtlInt64ToUnicodeString(ULONGLONG(QvCurrentTime() - EPOCH_1970_IN_1601_UNITS), 10, &time);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Could not convert timestamp to string: %!STATUS!",
                 status);
        FreeAllocatedString(base);
        return status;
    }
    // Lengths are in bytes, the allocation in characters. A base of 40 bytes and a time of 34 give
    // 74 / 2 + 2 = 39: 20 + 1 + 17 = 38 characters for the name and one spare.
    PUNICODE_STRING full = AllocateUnicodeString((base->Length + time.Length) / sizeof(WCHAR) + 2, PagedPool);
    if (full == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Could not generate message log name: %!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        FreeAllocatedString(base);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = RtlAppendUnicodeStringToString(full, base);
    // The base is not needed after this append, so it is freed here whether or not the append
    // worked.
    FreeAllocatedString(base);
    if (QV_SUCCESS(status)) {
        status = RtlAppendUnicodeToString(full, u".");
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Could not append separator to string: %!STATUS!",
                     status);
        }
    } else {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Could not generate message log name: %!STATUS!", status);
    }
    if (QV_SUCCESS(status)) {
        status = RtlAppendUnicodeStringToString(full, &time);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Could not append timestamp to string: %!STATUS!",
                     status);
        }
    }
    // Any failed append ends here, where the half-built name is freed. On success the caller owns
    // the name and frees it.
    if (QV_FAILED(status)) {
        FreeAllocatedString(full);
        return status;
    }
    *name = full;
    return STATUS_SUCCESS;
}
} // namespace

STATUS OpenMessageLog(KernelMessageLog *log)
{
    PUNICODE_STRING name = nullptr;
    STATUS status = GenerateMessageLogName(&name);
    if (QV_FAILED(status)) {
        return status;
    }
    QV_FILE_HANDLE handle = QV_INVALID_FILE_HANDLE;
    status = QvOpenFile(name, QV_FILE_WRITE, QV_FILE_CREATE | QV_FILE_TRUNCATE, &handle);
    FreeAllocatedString(name);
    // Sets the mode on the open file, so the process's umask has no say in it. If that fails, the
    // file is closed and the log counts as not opened.
    if (QV_SUCCESS(status) && fchmod(handle, MESSAGE_LOG_MODE) != 0) {
        status = STATUS_ACCESS_DENIED;
        QvCloseFile(handle);
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Could not open message log file: %!STATUS!", status);
        return status;
    }
    // Stored only once everything has worked; after a failure the handle stays invalid and the
    // next message tries to open again.
    log->Handle = handle;
    return STATUS_SUCCESS;
}

void CloseMessageLog(KernelMessageLog *log)
{
    if (log->Handle == QV_INVALID_FILE_HANDLE) {
        return;
    }
    STATUS status = QvCloseFile(log->Handle);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Could not close message log file: %!STATUS!", status);
    }
    // Reset even when closing failed, so the same handle is never closed twice.
    log->Handle = QV_INVALID_FILE_HANDLE;
}

STATUS WriteMessage(const QvKernelMessage *message, KernelMessageLog *log)
{
    // Checked for each message. Switching the log off and on again starts a new file, since the
    // name is made from the current time.
    if (g_MessageLogEnabled.load() == 0) {
        CloseMessageLog(log);
        return STATUS_SUCCESS;
    }
    if (log->Handle == QV_INVALID_FILE_HANDLE) {
        STATUS status = OpenMessageLog(log);
        if (QV_FAILED(status)) {
            return status;
        }
    }
    // Each message is preceded by two 32-bit values, a zero and its length, so a message of 100
    // bytes takes 108 in the file. If this header cannot be written, the body is skipped.
    const uint32_t header[2] = {0, message->Length};
    uint32_t written = 0;
    STATUS status = QvWriteFile(log->Handle, header, sizeof(header), &written);
    if (QV_SUCCESS(status)) {
        status = QvWriteFile(log->Handle, message->Buffer, message->Length, &written);
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Could not write message to log file: %!STATUS!", status);
    }
    return status;
}
