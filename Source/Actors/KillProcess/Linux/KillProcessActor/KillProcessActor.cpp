/*
 * Carries out a kill request and throws the outcome back on the bus that delivered it.
 * ProcessEvent checks the request and passes its target to Kill, which looks the unique id up in
 * the held UidState and signals the exec context found. ThrowReplyEvent then builds a new event
 * from Kill's status and fields taken from the request. ReceiveInterface has to supply the
 * UidState first; until it does, a well-formed request is answered with STATUS_UNSUCCESSFUL.
 */
#include "KillProcessActor.h"

#include <csignal>

#include "ContextMapping.h"
#include "HostServices.h"
#include "IEvent.h"
#include "QvFile.h"
#include "Trace.h"
#include "UidState.h"

namespace {
constexpr uint16_t EVENT_TYPE_KILL_REQUEST = 521;
constexpr uint16_t ID_CLASS_PROCESS = 2;
constexpr uint64_t INIT_EXEC_ID = 1;

// The target, pattern and request tag keep their ids from request to reply; time and status are
// filled in only for the reply.
enum KillField : uint32_t {
    F_TIME = 1,
    F_STATUS = 4,
    F_TARGET = 6,
    F_PATTERN = 74,
    F_REQUEST_TAG = 737,
};

// The reply to a request, on the bus that delivered it.
STATUS ThrowReplyEvent(IEventBus *bus, IEvent *request, STATUS outcome)
{
    IPopulateEvent *populate = nullptr;
    STATUS status =
        HostServices::CreateInstance(static_cast<ComponentContext *>(bus->GetOwner()), CLSID_PopulateEvent,
                                     IID_IPopulateEvent, reinterpret_cast<void **>(&populate));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Couldn't instantiate IPopulateEvent: %!STATUS!", status);
        return status;
    }
    IEvent *reply = nullptr;
    // EventFields is given the addresses of now and value, so both must stay in scope until the
    // SetFields calls are done.
    const Timestamp now = QvCurrentTime();
    const auto value = uint32_t(outcome);
    const auto common =
        EventFields(F_TARGET, request->GetFieldPointer(F_TARGET), F_TIME, &now, F_STATUS, &value);
    const auto local = EventFields(F_PATTERN, request->GetFieldPointer(F_PATTERN), F_REQUEST_TAG,
                                   request->GetFieldPointer(F_REQUEST_TAG));
    // Each step runs only if the one before succeeded. The first failure stays in status, and
    // every branch ends at the single Release of populate.
    if ((request->GetEventId() & 0xFFFF) != EVENT_TYPE_KILL_REQUEST) {
        status = STATUS_INVALID_PARAMETER;
    } else if (status = populate->SetEventType(EVENT_ID_LOCAL_KILL_PROCESS_REPLY, bus); QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "SetEventType failed: %!STATUS!", status);
    } else if (status = populate->SetFields(common.data()); QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Common SetFields failed: %!STATUS!", status);
    } else if (status = populate->SetFields(local.data()); QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Couldn't set Local reply fields: %!STATUS!", status);
    } else if (status = populate->EventCompleted(&reply); QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Couldn't complete fast populate event: %!STATUS!", status);
    } else {
        status = bus->QVThrow(reply);
    }
    populate->Release();
    return status;
}
} // namespace

KillProcessActor::~KillProcessActor()
{
    if (UidState *uidState = m_UidState.load(); uidState != nullptr) {
        uidState->Release();
    }
}

STATUS KillProcessActor::ReceiveInterface(uint32_t classId, uint32_t interfaceId, void *pointer)
{
    if (interfaceId != IID_UidState) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Unexpected class / interface: %I64x %I64x", uint64_t(classId),
                 uint64_t(interfaceId));
        return STATUS_INVALID_PARAMETER;
    }
    auto *offered = static_cast<UidState *>(pointer);
    // The new reference is taken before the exchange, so the pointer is already owned when other
    // threads can load it. Pushing the same object twice raises its count and then lowers it,
    // without touching zero in between.
    offered->AddRef();
    // A second push replaces the first, whose reference goes.
    if (UidState *held = m_UidState.exchange(offered); held != nullptr) {
        held->Release();
    }
    return STATUS_SUCCESS;
}

STATUS KillProcessActor::ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG)
{
    // Only the low 16 bits are compared: 0x32800209 gives 0x0209, which is 521, while the reply's
    // own id 0x3280020A gives 522 and is refused.
    if ((event->GetEventId() & 0xFFFF) != EVENT_TYPE_KILL_REQUEST) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Invalid event to KillProcessActor");
        return STATUS_SUCCESS;
    }
    if (event->GetFieldPointer(F_PATTERN) == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "LocalKillProcessRequest requires a PatternId.");
        return STATUS_SUCCESS;
    }
    const auto *target = static_cast<const uint64_t *>(event->GetFieldPointer(F_TARGET));
    if (target == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Can't get target process id");
        return STATUS_SUCCESS;
    }
    // Kill runs first, as an argument, so the signal has been tried before the reply is built. A
    // failed reply is only traced and undoes nothing.
    STATUS status = ThrowReplyEvent(dispatch->Bus, event, Kill(*target));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to send reply: %!STATUS!", status);
    }
    return STATUS_SUCCESS;
}

STATUS KillProcessActor::Kill(uint64_t targetUid)
{
    UidState *uidState = m_UidState.load();
    if (uidState == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "No UidState to find the exec id of UID %I64x", targetUid);
        return STATUS_UNSUCCESSFUL;
    }
    UidLookup lookup = {};
    STATUS status = uidState->GetIdForUid(ID_CLASS_PROCESS, targetUid, &lookup);
    if (QV_FAILED(status)) {
        // The trace keeps just the low 32 bits of the unique id: 0x0000123400056789 appears as
        // 354185.
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Can't get Id from Uid %d\n", int(targetUid));
        return status;
    }
    // The exec id now names a newer process: the target is gone, and the newer one lives.
    if (lookup.Current == 0) {
        return STATUS_QV_EXEC_CONTEXT_GONE;
    }
    // This has to come before the signal. Because it follows the check on Current, a stale lookup
    // with id 1 is reported as gone, not as critical.
    if (lookup.Id == INIT_EXEC_ID) {
        QV_TRACE(TRACE_WARNING, FAC_ACTORS, "Unable to kill critical process");
        return STATUS_QV_CRITICAL_PROCESS;
    }
    status = SendSignalToExecContext(uint32_t(lookup.Id), SIGKILL);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Can't send signal to execid %d\n", int(lookup.Id));
    }
    return status;
}
