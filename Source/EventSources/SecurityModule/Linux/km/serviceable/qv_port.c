#include "qv_port.h"
#include "km_atomic.h"
#include "serviceable_env.h"

uint32_t g_UsermodePort;
const int64_t g_QvPortReserved = -1;

static const struct QvPortOps *s_Ops;
static KmAtomic s_Sequence;
static KmAtomic64 s_MessageId;
static KmAtomic64 s_Drops;
static KmAtomic s_LastSendError;
static KmAtomic s_AgentPortId;

void QvPort_SetOps(const struct QvPortOps *ops)
{
	s_Ops = ops;
}

int32_t QvPortOpen(uint32_t *port, uint32_t handleValue)
{
	if (s_Ops->RegisterFamily() != 0) {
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
	if ((int32_t)port > 0)
		s_Ops->UnregisterFamily();
	return SV_STATUS_SUCCESS;
}

int32_t QvPortSendMessage(uint32_t port, const void *payload, uint32_t length,
			  bool maySleep, const int64_t *reserved)
{
	uint32_t sequence = (uint32_t)KmAtomic_AddReturn(&s_Sequence, 1);
	uint64_t messageId = (uint64_t)KmAtomic64_AddReturn(&s_MessageId, 1);
	uint32_t agent = (uint32_t)KmAtomic_Read(&s_AgentPortId);
	void *message;
	int result;

	(void)port;
	(void)reserved;
	if (agent == 0)
		return SV_STATUS_UNSUCCESSFUL;
	message = s_Ops->BuildMessage(sequence, messageId, payload, length,
				      maySleep);
	if (!message)
		return SV_STATUS_UNSUCCESSFUL;
	result = s_Ops->Deliver(message, agent);
	if (result >= 0) {
		KmAtomic_Set(&s_LastSendError, 0);
		return SV_STATUS_SUCCESS;
	}
	KmAtomic_Set(&s_LastSendError, result);
	KmAtomic64_AddReturn(&s_Drops, 1);
	return SV_STATUS_UNSUCCESSFUL;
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

void QvPort_RegisterAgent(uint32_t portId)
{
	KmAtomic_Set(&s_AgentPortId, (int32_t)portId);
}

void QvPort_ForgetAgent(uint32_t portId)
{
	if (portId != 0)
		KmAtomic_CompareExchange(&s_AgentPortId, (int32_t)portId, 0);
}

int32_t QvPort_LastSendError(void)
{
	return KmAtomic_Read(&s_LastSendError);
}
