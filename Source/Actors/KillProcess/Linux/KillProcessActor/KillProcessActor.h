// The kill-process actor (class 0x04000414, one per configuration): carries out the cloud's
// request to kill a process lineage (LocalKillProcessRequest, type 521). It finds the exec
// context of the target process through the Uid service, asks the serviceable module to send
// SIGKILL to that context, and answers with LocalKillProcessReply (0x3280020A) carrying the
// outcome. Malformed requests get no answer; the host's init (exec id 1) is never signalled.
#pragma once

#include <atomic>

#include "ComponentContracts.h"
#include "IEventBus.h"

class UidState;

inline constexpr uint32_t EVENT_ID_LOCAL_KILL_PROCESS_REPLY = 0x3280020A;
// The target is the host's init, which is never signalled.
inline constexpr STATUS STATUS_QV_CRITICAL_PROCESS = MakeStatus(0xE00E0028);

class KillProcessActor : public Implements<IActor, IReceiveInterface> {
public:
    explicit KillProcessActor(ComponentContext *owner) : ObjectBase(owner) {}

    // Always 0: every outcome travels in the reply.
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;
    // Takes interface 2000 as the UidState (whatever the class), releasing one held before.
    STATUS ReceiveInterface(uint32_t classId, uint32_t interfaceId, void *pointer) override;

protected:
    ~KillProcessActor() override;

private:
    STATUS Kill(uint64_t targetUid);

    std::atomic<UidState *> m_UidState{nullptr};
};
