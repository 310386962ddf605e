/*
 * Checks raw kernel payloads and turns them into records for the event throwers.
 * DeserializeAndDispatchKernelMessage is the way in: it logs the raw message, reads the type from
 * the first four bytes, runs the matching parser and hands the record on. Exec and file records
 * point into the payload instead of copying it, so the message buffer must stay untouched until
 * the thrower returns. Parser failures are reported and end there, while thrower failures go back
 * to the caller.
 */
#include "KernelMessageDecoder.h"

#include <cstring>

#include "HostServices.h"
#include "IErrorManager.h"
#include "KernelConsole.h"
#include "KernelEventThrowers.h"
#include "KernelMessageLog.h"
#include "Trace.h"
#include "kernel_message.h"

namespace {
// Copies the bytes out because a payload offset need not be aligned for T. Nothing is checked
// here: the caller must already know that offset + sizeof(T) lies within the payload.
template <class T> T ReadAt(const uint8_t *payload, size_t offset)
{
    T value;
    std::memcpy(&value, payload + offset, sizeof(value));
    return value;
}

// Takes the width from the field's own declaration, so a read follows the layout struct if a type
// there changes. Use it only after the length check of that layout.
#define READ_FIELD(payload, type, field) ReadAt<decltype(type::field)>(payload, offsetof(type, field))

// A text of the exec payload whose last byte must be NUL: terminated in place and logged when
// it is not. True when it was.
bool TextEndsInNul(uint8_t *text, uint64_t length, const char *message)
{
    // The length must be at least 1, since 0 would index far outside the text. Callers test for
    // zero first.
    if (text[length - 1] == 0) {
        return true;
    }
    // Overwrites the last byte so that printing the text stops inside the payload. The byte is
    // lost, but the payload is refused anyway.
    text[length - 1] = 0;
    QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, message, reinterpret_cast<const char *>(text));
    return false;
}

// A payload the link cannot read is dropped; the error manager hears of it.
void ReportDroppedMessage(STATUS status, uint32_t type, uint32_t length)
{
    auto *errors = static_cast<IErrorManager *>(HostServices::GetErrorManager(IID_IErrorManager));
    if (errors != nullptr) {
        errors->ReportError(CLSID_SecurityModuleSource, status, 0, __LINE__, type, length, 0);
    }
}
} // namespace

STATUS DeserializeExec(uint8_t *payload, uint32_t length, ExecRecord *record)
{
    // Must come before the first READ_FIELD: a shorter payload does not hold all the header
    // fields.
    if (length < EXEC_MESSAGE_HEADER_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "DeserializeExec failure");
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const uint64_t pathLength = READ_FIELD(payload, ExecMessage, PathLength);
    const uint64_t commandLineLength = READ_FIELD(payload, ExecMessage, ArgumentsLength);
    const uint64_t environmentLength = READ_FIELD(payload, ExecMessage, EnvironmentLength);
    const uint64_t ttyLength = READ_FIELD(payload, ExecMessage, TtyLength);
    // Checked sums: lengths near 2^64 must not wrap around to the payload's size.
    uint64_t claimed = EXEC_MESSAGE_HEADER_SIZE;
    // For example, a path length of 2^64 - 8 and a command line length of 8 would add up to 0 and
    // leave just the header size. The first addition that passes 2^64 sets the flag, and |= keeps
    // it set through the later ones.
    bool overflow = __builtin_add_overflow(claimed, pathLength, &claimed);
    overflow |= __builtin_add_overflow(claimed, commandLineLength, &claimed);
    overflow |= __builtin_add_overflow(claimed, environmentLength, &claimed);
    overflow |= __builtin_add_overflow(claimed, ttyLength, &claimed);
    // The sum must match exactly, so missing and surplus bytes are both refused. From here on each
    // text lies inside the payload and each length fits in 32 bits, which the casts below rely on.
    if (overflow || claimed != length) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "DeserializeExec failure: actual %d, claimed: %d",
                 int(length), int(claimed));
        return STATUS_INVALID_BUFFER_SIZE;
    }
    // Both texts need at least their NUL. A zero length would also make the length - 1 below wrap
    // around.
    if (pathLength == 0 || commandLineLength == 0) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "DeserializeExec failure");
        return STATUS_INVALID_BUFFER_SIZE;
    }
    if (EXEC_MESSAGE_HEADER_SIZE + pathLength >= length) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "DeserializeExec interpreter missing");
        return STATUS_INVALID_BUFFER_SIZE;
    }
    // The texts follow the header back to back. With a path of 8 bytes, a command line of 12 and
    // no environment, the command line starts 8 bytes after the header, and environment and tty
    // both start at 20.
    uint8_t *path = payload + EXEC_MESSAGE_HEADER_SIZE;
    uint8_t *commandLine = path + pathLength;
    uint8_t *environment = commandLine + commandLineLength;
    uint8_t *tty = environment + environmentLength;
    // The path is refused without being changed or printed, unlike the texts checked after it.
    if (path[pathLength - 1] != 0) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "DeserializeExec interpreter not NUL-terminated");
        return STATUS_INVALID_BUFFER_SIZE;
    }
    if (!TextEndsInNul(commandLine, commandLineLength,
                       "DeserializeExec command line not NUL-terminated '%s'")) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    // An empty environment text is no text at all: the event gets an empty field.
    if (environmentLength != 0 && !TextEndsInNul(environment, environmentLength,
                                                 "DeserializeExec environment not NUL-terminated '%s'")) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    // A tty length of 0 or 1 means no tty.
    if (ttyLength > 1 && !TextEndsInNul(tty, ttyLength, "DeserializeExec tty name not NUL-terminated '%s'")) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    *record = ExecRecord{
        KernelTimeToEventTime(READ_FIELD(payload, ExecMessage, Time)),
        READ_FIELD(payload, ExecMessage, Uid),
        READ_FIELD(payload, ExecMessage, Gid),
        READ_FIELD(payload, ExecMessage, Suid),
        READ_FIELD(payload, ExecMessage, Sgid),
        READ_FIELD(payload, ExecMessage, Euid),
        READ_FIELD(payload, ExecMessage, Egid),
        READ_FIELD(payload, ExecMessage, ExecId),
        READ_FIELD(payload, ExecMessage, ParentExecId),
        READ_FIELD(payload, ExecMessage, ProcessGroupExecId),
        READ_FIELD(payload, ExecMessage, SessionRootExecId),
        READ_FIELD(payload, ExecMessage, Tgid),
        READ_FIELD(payload, ExecMessage, ParentTgid),
        READ_FIELD(payload, ExecMessage, BlockReason),
        payload + offsetof(ExecMessage, Md5),
        payload + offsetof(ExecMessage, Sha256),
        reinterpret_cast<const char *>(path),
        uint32_t(pathLength - 1),
        reinterpret_cast<const char *>(commandLine),
        uint32_t(commandLineLength - 1),
        environment,
        uint32_t(environmentLength),
        ttyLength > 1 ? reinterpret_cast<const char *>(tty) : nullptr,
        ttyLength > 1 ? uint32_t(ttyLength - 1) : 0,
    };
    // The initializer above is positional and must follow the member order of ExecRecord; swapping
    // two uint32_t values would still compile. A path of 8 bytes including its NUL is stored with
    // length 7, an environment of 8 keeps 8, and a tty of 1 becomes a null pointer with length 0.
    return STATUS_SUCCESS;
}

STATUS DeserializeExit(const uint8_t *payload, uint32_t length, ExitRecord *record)
{
    // An exit message has no variable part, so only the exact size is accepted.
    if (length != EXIT_MESSAGE_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "DeserializeExit failure: %d expected, %d actual",
                 int(EXIT_MESSAGE_SIZE), int(length));
        return STATUS_INVALID_BUFFER_SIZE;
    }
    *record = ExitRecord{KernelTimeToEventTime(READ_FIELD(payload, ExitMessage, Time)),
                         READ_FIELD(payload, ExitMessage, ExecId), READ_FIELD(payload, ExitMessage, Tgid)};
    return STATUS_SUCCESS;
}

STATUS DeserializeCriticalFile(uint8_t *payload, uint32_t length, CriticalFileRecord *record)
{
    if (length < CRITICAL_FILE_MESSAGE_HEADER_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE,
                 "DeserializeFileOpen failure: at least %d expected, %d actual",
                 int(CRITICAL_FILE_MESSAGE_HEADER_SIZE), int(length));
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const uint64_t pathLength = READ_FIELD(payload, CriticalFileMessage, PathLength);
    // The header check above keeps this subtraction from going below zero. Comparing against the
    // remainder, rather than adding the header to pathLength, means a huge path length cannot wrap
    // into a match.
    if (pathLength != length - CRITICAL_FILE_MESSAGE_HEADER_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE,
                 "DeserializeFileOpen filename failure: %d expected, %d actual",
                 int(CRITICAL_FILE_MESSAGE_HEADER_SIZE + pathLength), int(length));
        return STATUS_INVALID_BUFFER_SIZE;
    }
    uint8_t *path = payload + CRITICAL_FILE_MESSAGE_HEADER_SIZE;
    // An empty path has no last byte to check; it is refused like an unterminated one.
    if (pathLength == 0 || path[pathLength - 1] != 0) {
        // The NUL is written only when there is a last byte to write to; an empty path is logged
        // as an empty string.
        if (pathLength != 0) {
            path[pathLength - 1] = 0;
        }
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE,
                 "DeserializeFileOpen filename not NUL-terminated: (%d) '%s'", int(pathLength),
                 pathLength != 0 ? reinterpret_cast<const char *>(path) : "");
        return STATUS_INVALID_BUFFER_SIZE;
    }
    *record = CriticalFileRecord{KernelTimeToEventTime(READ_FIELD(payload, CriticalFileMessage, Time)),
                                 READ_FIELD(payload, CriticalFileMessage, ExecId),
                                 READ_FIELD(payload, CriticalFileMessage, Mode),
                                 READ_FIELD(payload, CriticalFileMessage, Uid),
                                 READ_FIELD(payload, CriticalFileMessage, Gid),
                                 reinterpret_cast<const char *>(path),
                                 uint32_t(pathLength - 1)};
    return STATUS_SUCCESS;
}

STATUS DeserializeAndDispatchKernelMessage(QvKernelMessage *message, KernelMessageLog *log,
                                           UidState *uidState)
{
    const uint32_t length = message->Length;
    uint8_t *payload = message->Buffer;
    // Fewer than four bytes cannot hold a type, so the drop is reported with type 0. Such a
    // message is not written to the log either.
    if (length < sizeof(uint32_t)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Unknown message of size %d", int(length));
        ReportDroppedMessage(STATUS_INVALID_BUFFER_SIZE, 0, length);
        return STATUS_SUCCESS;
    }
    // The log is written before decoding because the parsers may put a NUL into the payload; this
    // way it keeps the bytes as they arrived. A log failure is traced and does not stop the
    // decoding.
    STATUS status = WriteMessage(message, log);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Could not write message to log file: %!STATUS!", status);
    }
    const uint32_t type = ReadAt<uint32_t>(payload, 0);
    // Kept apart from status because the two end differently: a failed parse drops the message and
    // returns success, while a failed throw is returned to the caller.
    STATUS parsed = STATUS_SUCCESS;
    switch (type) {
    case KERNEL_MESSAGE_EXEC:
    // Both exec types share one layout and one path; ThrowExecEvents tells them apart by the block
    // reason in the record.
    case KERNEL_MESSAGE_EXEC_BLOCKED: {
        ExecRecord record;
        parsed = DeserializeExec(payload, length, &record);
        status = QV_SUCCESS(parsed) ? ThrowExecEvents(record, uidState) : parsed;
        break;
    }
    case KERNEL_MESSAGE_EXIT: {
        ExitRecord record;
        parsed = DeserializeExit(payload, length, &record);
        if (QV_SUCCESS(parsed)) {
            // Called before the event is thrown, so it happens for every exit record that parses,
            // even if the event is not routed.
            ConsoleProcessExit(record.Pid, record.ExecId);
        }
        status = QV_SUCCESS(parsed) ? ThrowTerminateProcessEvent(record, uidState) : parsed;
        break;
    }
    case KERNEL_MESSAGE_FILE_WRITTEN:
    case KERNEL_MESSAGE_FILE_READ: {
        CriticalFileRecord record;
        parsed = DeserializeCriticalFile(payload, length, &record);
        // Written and read messages have the same layout and differ only in the event id chosen
        // here.
        uint32_t eventId =
            type == KERNEL_MESSAGE_FILE_WRITTEN ? EVENT_CRITICAL_FILE_WRITTEN : EVENT_CRITICAL_FILE_READ;
        status = QV_SUCCESS(parsed) ? ThrowCriticalFileEvent(record, eventId, uidState) : parsed;
        break;
    }
    default:
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Unknown message type %d with size %d", int(type),
                 int(length));
        // Marks the message as a failed parse, so that an unknown type is reported and dropped
        // like a malformed payload.
        parsed = STATUS_UNSUCCESSFUL;
        break;
    }
    if (QV_FAILED(parsed)) {
        ReportDroppedMessage(parsed, type, length);
        return STATUS_SUCCESS;
    }
    // An event the active configuration does not route is simply not published.
    return status == STATUS_CANCELLED ? STATUS_SUCCESS : status;
}
