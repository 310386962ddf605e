#include "qv_port.h"
#include "km_atomic.h"
#include "km_lock.h"
#include "serviceable_env.h"

/* What a send finds: no agent yet, the agent's socket, or only a closed agent's trace. */
enum QvPortAgentState {
	QV_PORT_NO_AGENT = 0,
	QV_PORT_AGENT = 1,
	QV_PORT_AGENT_GONE = 2,
};

uint32_t g_UsermodePort;
const int64_t g_QvPortReserved = -1;

static const struct QvPortOps *s_Ops;
static KmAtomic s_Sequence;
static KmAtomic64 s_MessageId;
static KmAtomic64 s_Drops;
static KmAtomic s_LastSendError;

/*
 * The registration. Senders hold the lock shared while they queue on the agent's socket, so
 * the registration handler, the release notifier and the port's close, which hold it
 * exclusive, never let a socket go while a send uses it. The state and the port id are
 * written under it and read without it.
 */
static KmRwLock s_AgentLock;
static void *s_AgentSocket;
static KmAtomic s_AgentState;
static KmAtomic s_AgentPortId;

void QvPort_SetOps(const struct QvPortOps *ops)
{
	s_Ops = ops;
}

static void SetAgent(void *agent, uint32_t portId, int32_t state)
{
	KmRwLock_AcquireExclusive(&s_AgentLock);
	s_AgentSocket = agent;
	KmAtomic_Set(&s_AgentPortId, (int32_t)portId);
	KmAtomic_Set(&s_AgentState, state);
	KmRwLock_ReleaseExclusive(&s_AgentLock);
}

int32_t QvPortOpen(uint32_t *port, uint32_t handleValue)
{
	KmRwLock_Init(&s_AgentLock);
	SetAgent(NULL, 0, QV_PORT_NO_AGENT);
	if (s_Ops->RegisterFamily() != 0) {
		KmRwLock_Destroy(&s_AgentLock);
		*port = 0;
		return SV_STATUS_UNSUCCESSFUL;
	}
	*port = handleValue;
	KmAtomic_Set(&s_LastSendError, 0);
	KmAtomic64_Set(&s_Drops, 0);
	return SV_STATUS_SUCCESS;
}

int32_t QvPortClose(uint32_t port)
{
	if ((int32_t)port > 0) {
		/* No registration can come once the family is gone. */
		s_Ops->UnregisterFamily();
		SetAgent(NULL, 0, QV_PORT_NO_AGENT);
		KmRwLock_Destroy(&s_AgentLock);
	}
	return SV_STATUS_SUCCESS;
}

static int32_t Dropped(int error)
{
	KmAtomic_Set(&s_LastSendError, error);
	KmAtomic64_AddReturn(&s_Drops, 1);
	return SV_STATUS_UNSUCCESSFUL;
}

/* Queues the message on the agent's socket unless it closed meanwhile; consumes it. */
static int DeliverToAgent(void *message)
{
	int result = -ECONNREFUSED;

	KmRwLock_AcquireShared(&s_AgentLock);
	if (s_AgentSocket && !s_Ops->AgentClosed(s_AgentSocket))
		result = s_Ops->Deliver(message, s_AgentSocket);
	else
		s_Ops->FreeMessage(message);
	KmRwLock_ReleaseShared(&s_AgentLock);
	return result;
}

int32_t QvPortSendMessage(uint32_t port, const void *payload, uint32_t length,
			  bool maySleep, const int64_t *reserved)
{
	uint32_t sequence = (uint32_t)KmAtomic_AddReturn(&s_Sequence, 1);
	uint64_t messageId = (uint64_t)KmAtomic64_AddReturn(&s_MessageId, 1);
	void *message;
	int result;

	(void)port;
	(void)reserved;
	switch (KmAtomic_Read(&s_AgentState)) {
	case QV_PORT_NO_AGENT:
		return SV_STATUS_UNSUCCESSFUL;
	case QV_PORT_AGENT_GONE:
		return Dropped(-ECONNREFUSED);
	default:
		break;
	}
	/* Built outside the lock: building may sleep. */
	message = s_Ops->BuildMessage(sequence, messageId, payload, length,
				      maySleep);
	if (!message)
		return SV_STATUS_UNSUCCESSFUL;
	result = DeliverToAgent(message);
	if (result < 0)
		return Dropped(result);
	KmAtomic_Set(&s_LastSendError, 0);
	return SV_STATUS_SUCCESS;
}

int32_t QvPortGetDrops(uint32_t port, uint64_t *drops)
{
	(void)port;
	*drops = (uint64_t)KmAtomic64_Read(&s_Drops);
	return SV_STATUS_SUCCESS;
}

int32_t QvPortGetUserDaemonPid(uint32_t port, uint32_t *portId)
{
	(void)port;
	*portId = (uint32_t)KmAtomic_Read(&s_AgentPortId);
	return SV_STATUS_SUCCESS;
}

void QvPort_RegisterAgent(void *agent, uint32_t portId)
{
	SetAgent(agent, portId, QV_PORT_AGENT);
}

void QvPort_ForgetAgent(uint32_t portId)
{
	KmRwLock_AcquireExclusive(&s_AgentLock);
	/*
	 * Another socket bound to the id while the agent's was being released may go first: the
	 * agent's own socket is closed by the time its release is announced.
	 */
	if (s_AgentSocket && portId != 0 &&
	    (uint32_t)KmAtomic_Read(&s_AgentPortId) == portId &&
	    s_Ops->AgentClosed(s_AgentSocket)) {
		s_AgentSocket = NULL;
		KmAtomic_Set(&s_AgentPortId, 0);
		KmAtomic_Set(&s_AgentState, QV_PORT_AGENT_GONE);
	}
	KmRwLock_ReleaseExclusive(&s_AgentLock);
}

int32_t QvPort_LastSendError(void)
{
	return KmAtomic_Read(&s_LastSendError);
}
