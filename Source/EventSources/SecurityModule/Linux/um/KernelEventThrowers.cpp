/*
 * Turns decoded kernel records into events and publishes them on the current bus. Each public
 * function gathers what its events need: unique ids from UidState, texts as counted strings and a
 * reference to the bus. It then passes a field list to ThrowEvent, which creates the event, fills
 * it and throws it. Field lists are built from the addresses of values, so the record, the payload
 * behind it, the converted texts and the ids must outlive the ThrowEvent call. Bus references and
 * converted texts are held by scope objects, which lets every early return release them.
 */
#include "KernelEventThrowers.h"

#include "HostServices.h"
#include "IEvent.h"
#include "IEventBus.h"
#include "StringOrHex.h"
#include "Trace.h"
#include "UidState.h"
#include "kernel_message.h"

namespace {
// Queued events go out through QVThrow, Immediate ones through ThrowImmediate.
enum class Publish { Queued, Immediate };

// Field ids the kernel link fills.
enum KernelLinkField : uint32_t {
    F_TIME = 1,
    F_UPID = 2,
    F_UTID = 3,
    F_PROCESS = 6,
    F_PARENT = 8,
    F_PARENT_THREAD = 9,
    F_PARENT_PROCESS = 10,
    F_IMAGE_PATH = 13,
    F_COMMAND_LINE = 14,
    F_FILE_PATH = 15,
    F_PID = 44,
    F_SHA256 = 46,
    F_SHA1 = 50,
    F_MD5 = 51,
    F_TREE = 72,
    F_PATTERN_ID = 74,
    F_BLOCKED_TIME = 79,
    F_HASH_KIND = 80,
    F_BLOCK_TIME = 92,
    F_PROCESS_GROUP = 103,
    F_MODE = 106,
    F_EUID = 107,
    F_EGID = 108,
    F_SUID = 291,
    F_GID = 292,
    F_SGID = 293,
    F_UID = 295,
    F_BEHAVIOR_KIND = 590,
    F_BEHAVIOR_FLAGS = 757,
    F_ENVIRONMENT = 1038,
    F_SESSION_ROOT = 1401,
    F_TTY = 1408,
};

// Field lists take addresses, so even fixed values need a named object that outlives the call.
constexpr uint64_t ZERO_U64 = 0;
constexpr uint32_t ZERO_U32 = 0;
constexpr uint8_t ZERO_SHA1[20] = {};
constexpr uint16_t HASH_KIND = 1;
constexpr uint64_t BEHAVIOR_FLAGS = 2048;
// Exec records carry an MD5 and a SHA-256 but no SHA-1; that field is sent as 20 zero bytes.
const FieldBuffer EMPTY_SHA1 = {sizeof(ZERO_SHA1), ZERO_SHA1};

// A converted text, released at the end of the scope. Texts up to RoomUnits - 1 bytes are
// converted into the object's own room, so a typical message allocates nothing for its texts.
template <ULONG RoomUnits> class ConvertedText {
    // The length counts bytes and a character takes two: 0x7FFF units are 65534 bytes, which still
    // fits, while 0x8000 units would be 65536 and wrap to 0.
    static_assert(RoomUnits <= 0x7FFF, "a counted string's length is 16 bits");

public:
    ConvertedText() = default;
    ~ConvertedText()
    {
        // Only a text that did not fit m_Room lives in a separate block; m_Room itself goes away
        // with the object and must not be freed.
        if (m_Allocated) {
            FreeConvertedString(&m_Text);
        }
    }
    // A copy would free the same block twice, or point into the room of an object that is already
    // gone.
    ConvertedText(const ConvertedText &) = delete;
    ConvertedText &operator=(const ConvertedText &) = delete;

    // Meant for one call per object, since nothing here frees the text of an earlier conversion
    // first.
    STATUS Convert(const char *bytes, uint32_t length)
    {
        return CStringToUnicodeStringOrHexIn(&m_Text, bytes, length, m_Room, RoomUnits, &m_Allocated);
    }
    UNICODE_STRING *Get() { return &m_Text; }

private:
    UNICODE_STRING m_Text = {0, 0, nullptr};
    bool m_Allocated = false;
    WCHAR m_Room[RoomUnits];
};
using PathText = ConvertedText<1024>;

// The current bus, with its reference released at the end of the scope.
class CurrentBus {
public:
    CurrentBus() = default;
    ~CurrentBus()
    {
        if (m_Bus != nullptr) {
            m_Bus->Release();
        }
    }
    CurrentBus(const CurrentBus &) = delete;
    CurrentBus &operator=(const CurrentBus &) = delete;

    // Call it once per object: a second successful call would overwrite m_Bus and lose the first
    // reference.
    STATUS Get()
    {
        STATUS status =
            HostServices::GetEventBusByContext(nullptr, IID_IEventBus, reinterpret_cast<void **>(&m_Bus));
        if (QV_FAILED(status)) {
            // Cleared so that the destructor does not release a pointer that came back from a
            // failed call.
            m_Bus = nullptr;
            QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "EventBus doesn't exist: %!STATUS!", status);
        }
        return status;
    }
    // There is no null check here, so use it only after Get has succeeded.
    IEventBus *operator->() const { return m_Bus; }
    IEventBus *Bus() const { return m_Bus; }

private:
    IEventBus *m_Bus = nullptr;
};

// Fills one event with its field list through a PopulateEvent made in the bus owner's context
// and publishes it. askNeeded: an event the configuration does not route is not made (0xC0000120).
STATUS ThrowEvent(IEventBus *bus, uint32_t eventId, const FieldPair *fields, Publish publish, bool askNeeded,
                  const char *populateFailure)
{
    // Asked before anything is created, so an unrouted event costs a single call. Callers that
    // have already asked, as GetBusAndProcessUid does, pass false.
    if (askNeeded && bus->IsEventNeeded(eventId) == STATUS_QV_EVENT_NOT_ROUTED) {
        return STATUS_CANCELLED;
    }
    IPopulateEvent *populate = nullptr;
    STATUS status =
        HostServices::CreateInstance(static_cast<ComponentContext *>(bus->GetOwner()), CLSID_PopulateEvent,
                                     IID_IPopulateEvent, reinterpret_cast<void **>(&populate));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Could not create PopulateEvent: %!STATUS!", status);
        return status;
    }
    IEvent *event = nullptr;
    // The populate object is released before the status is looked at, so success and failure both
    // give it back exactly once.
    status = populate->FastPopulate(eventId, bus, &event, fields);
    populate->Release();
    if (QV_FAILED(status)) {
        // populateFailure is used as the format string with one argument, so it must contain
        // exactly one status placeholder.
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, populateFailure, status);
        return status;
    }
    // The throw takes over the event's one reference, whatever it answers.
    return publish == Publish::Immediate ? bus->ThrowImmediate(event) : bus->QVThrow(event);
}

// The usual form: ask about routing first and log a populate failure with the common text.
STATUS ThrowEvent(IEventBus *bus, uint32_t eventId, const FieldPair *fields, Publish publish)
{
    return ThrowEvent(bus, eventId, fields, publish, true, "Could not complete PopulateEvent: %!STATUS!");
}

// The unique ids of an exec's process and of its relatives.
struct ExecUids {
    uint64_t Process;
    uint64_t Parent;
    uint64_t ProcessGroup;
    uint64_t SessionRoot;
};

// A relative's unique id, or the given value when the exec id is 0 (no such relative).
STATUS RelativeUid(UidState *uidState, uint16_t fieldId, uint32_t execId, uint64_t absent, uint64_t *uid)
{
    // Exec id 0 never reaches the Uid service. A ParentExecId of 0 gives the parent id 1, while a
    // process group or session root of 0 gives 0, as the calls in GetExecUids choose.
    if (execId == 0) {
        *uid = absent;
        return STATUS_SUCCESS;
    }
    return uidState->GetUidForId(fieldId, EVENT_CREATE_PROCESS, execId, uid);
}

STATUS GetExecUids(const ExecRecord &record, UidState *uidState, ExecUids *uids)
{
    // The process's own id is looked up without the zero check its relatives get. The chain stops
    // at the first failure and leaves the later members unset, so the ids may be read only when
    // the result is a success.
    STATUS status = uidState->GetUidForId(F_PROCESS, EVENT_CREATE_PROCESS, record.ExecId, &uids->Process);
    if (QV_SUCCESS(status)) {
        status = RelativeUid(uidState, F_PARENT_PROCESS, record.ParentExecId, 1, &uids->Parent);
    }
    if (QV_SUCCESS(status)) {
        status = RelativeUid(uidState, F_PROCESS_GROUP, record.ProcessGroupExecId, 0, &uids->ProcessGroup);
    }
    if (QV_SUCCESS(status)) {
        status = RelativeUid(uidState, F_SESSION_ROOT, record.SessionRootExecId, 0, &uids->SessionRoot);
    }
    return status;
}

// The exec's texts as counted strings.
struct ExecTexts {
    // The rooms of the three texts take (1024 + 1024 + 64) * 2 = 4224 bytes, all on the stack of
    // ThrowExecEvents.
    PathText Path;
    ConvertedText<1024> CommandLine;
    ConvertedText<64> Tty;
};

// False (the message ends without events) when a text cannot be converted.
bool ConvertExecTexts(const ExecRecord &record, ExecTexts *texts)
{
    STATUS status = texts->Path.Convert(record.Path, record.PathLength);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "error %!STATUS! converting image file name '%s'", status,
                 record.Path);
        return false;
    }
    status = texts->CommandLine.Convert(record.CommandLine, record.CommandLineLength);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "error %!STATUS! converting command line '%s'", status,
                 record.CommandLine);
        return false;
    }
    // The decoder leaves Tty null for a process without one; the text then stays empty and
    // ThrowCreateProcess passes a null field instead.
    if (record.Tty != nullptr) {
        status = texts->Tty.Convert(record.Tty, record.TtyLength);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "error %!STATUS! converting tty name '%s'", status,
                     record.Tty);
            return false;
        }
    }
    UNICODE_STRING *commandLine = texts->CommandLine.Get();
    // Lengths are in bytes. A command line of 30719 characters (61438 bytes) stays whole; one of
    // 30720 (61440 bytes) is above 0xEFFF = 61439 and is cut to 1024 bytes. Only the lengths
    // change: the buffer pointer is kept, so the destructor can still free the block.
    if (commandLine->Length > COMMAND_LINE_CUT_THRESHOLD) {
        commandLine->Length = COMMAND_LINE_CUT_BYTES;
        commandLine->MaximumLength = COMMAND_LINE_CUT_BYTES;
    }
    return true;
}

STATUS ThrowCreateProcess(IEventBus *bus, const ExecRecord &r, const ExecUids &uids, ExecTexts &texts,
                          UidState *uidState)
{
    uint64_t tree = 0;
    // Passes the tree id on from the parent to the new process. It runs before the routing check
    // in ThrowEvent, so the tree is carried on even when the event itself is not published.
    STATUS status = uidState->PropagateUid(F_TREE, EVENT_CREATE_PROCESS, uids.Parent, uids.Process, &tree);
    if (QV_FAILED(status)) {
        // A parent without a tree is an ordinary case and is not logged. After any failure the
        // event still goes out, with a null F_TREE.
        if (status != STATUS_NOT_FOUND) {
            QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "PropagateUid failure: %!STATUS!", status);
        }
        tree = 0;
    }
    // The environment is passed as raw bytes, not as a converted text, and its length includes the
    // final NUL.
    const FieldBuffer environment = {r.EnvironmentLength, r.Environment};
    // F_PARENT and F_PARENT_PROCESS both carry the parent's unique id. The tty and the tree are
    // the two fields that can be null here.
    auto fields = EventFields(
        F_TIME, &r.Time, F_UPID, &ZERO_U64, F_UTID, &ZERO_U64, F_PROCESS, &uids.Process, F_PARENT,
        &uids.Parent, F_PARENT_THREAD, &ZERO_U64, F_PARENT_PROCESS, &uids.Parent, F_IMAGE_PATH,
        texts.Path.Get(), F_COMMAND_LINE, texts.CommandLine.Get(), F_ENVIRONMENT, &environment, F_PID, &r.Pid,
        F_PROCESS_GROUP, &uids.ProcessGroup, F_SESSION_ROOT, &uids.SessionRoot, F_TTY,
        r.Tty != nullptr ? texts.Tty.Get() : nullptr, F_TREE, tree != 0 ? &tree : nullptr, F_EUID, &r.Euid,
        F_UID, &r.Uid, F_SUID, &r.Suid, F_EGID, &r.Egid, F_GID, &r.Gid, F_SGID, &r.Sgid);
    return ThrowEvent(bus, EVENT_CREATE_PROCESS, fields.data(), Publish::Immediate);
}

STATUS ThrowImageHash(IEventBus *bus, const ExecRecord &r, const ExecUids &uids, ExecTexts &texts)
{
    // The record holds bare pointers to the hashes, so their sizes come from the message layout.
    const FieldBuffer md5 = {KERNEL_MESSAGE_MD5_SIZE, r.Md5};
    const FieldBuffer sha256 = {KERNEL_MESSAGE_SHA256_SIZE, r.Sha256};
    auto fields = EventFields(F_PROCESS, &uids.Process, F_IMAGE_PATH, texts.Path.Get(), F_MD5, &md5, F_SHA1,
                              &EMPTY_SHA1, F_SHA256, &sha256, F_HASH_KIND, &HASH_KIND, F_UPID, &ZERO_U64,
                              F_UTID, &ZERO_U64, F_TIME, &r.Time);
    // Routing is not asked about here, so the event is made even when nothing wants it. Its result
    // becomes the result of the whole exec message.
    return ThrowEvent(bus, EVENT_IMAGE_HASH, fields.data(), Publish::Queued, false,
                      "Could not fast populate ImageHash event: %!STATUS!");
}

// The four events of a refused exec, in order; an unrouted one is left out, any other failure
// ends the sequence.
STATUS ThrowBlockedExecEvents(IEventBus *bus, const ExecRecord &r, const ExecUids &uids, ExecTexts &texts)
{
    const FieldBuffer md5 = {KERNEL_MESSAGE_MD5_SIZE, r.Md5};
    const FieldBuffer sha256 = {KERNEL_MESSAGE_SHA256_SIZE, r.Sha256};
    // The four lists share the hash buffers and texts above, and the loop below reads them, so
    // they must all stay in this scope.
    const auto moduleBlocked = EventFields(F_PROCESS, &uids.Process, F_SHA256, &sha256, F_MD5, &md5,
                                           F_FILE_PATH, texts.Path.Get(), F_TIME, &r.Time);
    // Same fields as the list before it, plus the block reason as the pattern id.
    const auto withPattern =
        EventFields(F_PROCESS, &uids.Process, F_SHA256, &sha256, F_MD5, &md5, F_PATTERN_ID, &r.BlockReason,
                    F_FILE_PATH, texts.Path.Get(), F_TIME, &r.Time);
    // Both time fields, F_BLOCKED_TIME and F_BLOCK_TIME, get the time of the exec record.
    const auto processBlocked = EventFields(
        F_PROCESS, &uids.Process, F_PARENT, &uids.Parent, F_PARENT_THREAD, &ZERO_U64, F_PARENT_PROCESS,
        &uids.Parent, F_IMAGE_PATH, texts.Path.Get(), F_COMMAND_LINE, texts.CommandLine.Get(), F_PID, &r.Pid,
        F_PROCESS_GROUP, &uids.ProcessGroup, F_EUID, &r.Euid, F_UID, &r.Uid, F_SUID, &r.Suid, F_EGID, &r.Egid,
        F_GID, &r.Gid, F_SGID, &r.Sgid, F_MD5, &md5, F_SHA1, &EMPTY_SHA1, F_SHA256, &sha256, F_BLOCKED_TIME,
        &r.Time, F_BLOCK_TIME, &r.Time);
    const auto identify = EventFields(F_PROCESS, &uids.Process, F_PATTERN_ID, &r.BlockReason, F_BEHAVIOR_KIND,
                                      &ZERO_U32, F_BEHAVIOR_FLAGS, &BEHAVIOR_FLAGS);
    const struct {
        uint32_t EventId;
        const FieldPair *Fields;
    } events[] = {
        {EVENT_MODULE_BLOCKED, moduleBlocked.data()},
        {EVENT_MODULE_BLOCKED_WITH_PATTERN_ID, withPattern.data()},
        {EVENT_PROCESS_BLOCKED, processBlocked.data()},
        {EVENT_IDENTIFY_BEHAVIOR, identify.data()},
    };
    for (const auto &event : events) {
        STATUS status = ThrowEvent(bus, event.EventId, event.Fields, Publish::Queued);
        // STATUS_CANCELLED counts as a failure for QV_FAILED, so it has to be let through by name.
        // If all four events are unrouted, the function still returns success.
        if (QV_FAILED(status) && status != STATUS_CANCELLED) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// For the events of one exec context: the current bus, then (when the event is routed) the unique
// id of the context's process, each failure logged. 0xC0000120 when the event is not routed.
STATUS GetBusAndProcessUid(CurrentBus *bus, uint32_t eventId, uint32_t execId, UidState *uidState,
                           uint64_t *uid)
{
    // The reference goes into the caller's CurrentBus, so the bus stays usable after this returns
    // and is released when the caller ends.
    STATUS status = bus->Get();
    if (QV_FAILED(status)) {
        return status;
    }
    // Asked before the id lookup, so an unrouted event does not touch the Uid service.
    if ((*bus)->IsEventNeeded(eventId) == STATUS_QV_EVENT_NOT_ROUTED) {
        return STATUS_CANCELLED;
    }
    status = uidState->GetUidForId(F_PROCESS, eventId, execId, uid);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Couldn't get UID for %x:%x:%x: %!STATUS!", eventId,
                 unsigned(F_PROCESS), execId, status);
    }
    return status;
}
} // namespace

STATUS ThrowExecEvents(const ExecRecord &record, UidState *uidState)
{
    ExecUids uids;
    // The ids come first: if a lookup fails, its status is returned and no text has been converted
    // yet.
    STATUS status = GetExecUids(record, uidState, &uids);
    if (QV_FAILED(status)) {
        return status;
    }
    ExecTexts texts;
    // An unconvertible text affects just this message, so success is returned and the caller can
    // go on to the next one.
    if (!ConvertExecTexts(record, &texts)) {
        return STATUS_SUCCESS;
    }
    CurrentBus bus;
    status = bus.Get();
    if (QV_FAILED(status)) {
        return status;
    }
    // The record's block reason picks the set of events, not the message type, which this function
    // does not see. Zero means the exec was allowed to run: one process event, then one image hash
    // event.
    if (record.BlockReason != 0) {
        return ThrowBlockedExecEvents(bus.Bus(), record, uids, texts);
    }
    // Whether the process event went out does not matter to the message.
    (void)ThrowCreateProcess(bus.Bus(), record, uids, texts, uidState);
    return ThrowImageHash(bus.Bus(), record, uids, texts);
}

STATUS ThrowTerminateProcessEvent(const ExitRecord &record, UidState *uidState)
{
    CurrentBus bus;
    uint64_t uid = 0;
    STATUS status = GetBusAndProcessUid(&bus, EVENT_TERMINATE_PROCESS, record.ExecId, uidState, &uid);
    if (QV_FAILED(status)) {
        return status;
    }
    // The process's unique id fills both F_UPID and F_PROCESS, whereas the exec events send F_UPID
    // as zero.
    auto fields = EventFields(F_TIME, &record.Time, F_UPID, &uid, F_UTID, &ZERO_U64, F_PROCESS, &uid, F_PID,
                              &record.Pid);
    // GetBusAndProcessUid has already asked about routing, so ThrowEvent is told not to ask again.
    return ThrowEvent(bus.Bus(), EVENT_TERMINATE_PROCESS, fields.data(), Publish::Immediate, false,
                      "Could not complete PopulateEvent: %!STATUS!");
}

STATUS ThrowCriticalFileEvent(const CriticalFileRecord &record, uint32_t eventId, UidState *uidState)
{
    PathText path;
    // The path is converted before the bus is fetched, so a bad path ends the message with success
    // even when there is no bus.
    STATUS status = path.Convert(record.Path, record.PathLength);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Could not transcode filename: %!STATUS!", status);
        return STATUS_SUCCESS;
    }
    CurrentBus bus;
    uint64_t uid = 0;
    status = GetBusAndProcessUid(&bus, eventId, record.ExecId, uidState, &uid);
    if (QV_FAILED(status)) {
        return status;
    }
    // The record's Uid and Gid are published in the effective id fields, F_EUID and F_EGID.
    auto fields = EventFields(F_TIME, &record.Time, F_UPID, &uid, F_UTID, &ZERO_U64, F_FILE_PATH, path.Get(),
                              F_EUID, &record.Uid, F_EGID, &record.Gid, F_MODE, &record.Mode);
    return ThrowEvent(bus.Bus(), eventId, fields.data(), Publish::Immediate, false,
                      "Could not complete PopulateEvent: %!STATUS!");
}
