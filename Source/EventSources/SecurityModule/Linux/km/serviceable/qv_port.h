/*
 * The module's message port to the agent over the generic-netlink family VELDMARK_NL (the
 * "qv port" subsystem): the registered agent, and the send path with its counters. The
 * netlink work itself (family, messages, delivery) is the kernel's, reached through struct
 * QvPortOps, so the send path runs under the unit tests.
 *
 * One agent at a time is registered: the socket that sent the registration, with its netlink
 * port id in the initial network namespace (the only one the family is visible in). Messages
 * are queued on that socket itself, never looked up by the port id, so no socket that binds
 * the same id once the agent's is released can receive them; a later registration replaces
 * the agent, and the agent's socket is forgotten when it is released. Every send consumes a
 * sequence number and a message id, also when no agent is registered. A send the kernel
 * refuses to deliver counts as a drop, and so does every send after the agent's socket was
 * closed, until an agent registers again; sends before any registration count none.
 */
#ifndef TAVRIN_KM_SERVICEABLE_QV_PORT_H
#define TAVRIN_KM_SERVICEABLE_QV_PORT_H

#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct QvPortOps {
	/* Registers the family: 0 or a negative errno (logged). */
	int (*RegisterFamily)(void);
	void (*UnregisterFamily)(void);
	/*
	 * A netlink message of the family carrying the payload after its id and length, or
	 * NULL (logged) when it cannot be built. Without `maySleep` it is built without sleeping.
	 */
	void *(*BuildMessage)(uint32_t sequence, uint64_t messageId,
			      const void *payload, uint32_t length,
			      bool maySleep);
	/* Queues the message on the agent's socket without waiting; consumes it. 0 or more when
	 * it was accepted for delivery, else the refusal's negative errno. */
	int (*Deliver)(void *message, void *agent);
	/* Frees a message that is not delivered. */
	void (*FreeMessage)(void *message);
	/* Whether the agent's socket is closed (released, or being released). */
	bool (*AgentClosed)(void *agent);
};

/* Installed before the port opens. */
void QvPort_SetOps(const struct QvPortOps *ops);

/* The port handle: 1 while the family is registered, 0 otherwise. */
extern uint32_t g_UsermodePort;

/*
 * Registers the family. On success stores `handleValue` in *port, clears the last send error
 * and the drop counter and returns 0; on failure stores 0 and returns SV_STATUS_UNSUCCESSFUL.
 */
int32_t QvPortOpen(uint32_t *port, uint32_t handleValue);
/* Unregisters the family when `port` is positive; 0. */
int32_t QvPortClose(uint32_t port);
/*
 * Sends one KernelMessage to the registered agent: 0 when the kernel accepted it for
 * delivery, SV_STATUS_UNSUCCESSFUL otherwise (no agent, no message buffer, the agent's socket
 * closed, or refused: the last two count a drop). `reserved` is ignored. The caller keeps the
 * payload.
 */
int32_t QvPortSendMessage(uint32_t port, const void *payload, uint32_t length,
			  bool maySleep, const int64_t *reserved);
int32_t QvPortGetDrops(uint32_t port, uint64_t *drops);
/* The registered agent's port id, 0 while none is registered. */
int32_t QvPortGetUserDaemonPid(uint32_t port, uint32_t *portId);

/*
 * The registration handler's record: the socket `agent`, bound to `portId`, receives the
 * messages from now. The socket must stay valid until QvPort_ForgetAgent forgets it, a later
 * registration replaces it or the port closes; none of them returns while a send still uses
 * it.
 */
void QvPort_RegisterAgent(void *agent, uint32_t portId);
/*
 * A netlink socket bound to `portId` was released: when the agent's socket has that id and is
 * closed, it is forgotten, and later sends count as drops until an agent registers again.
 */
void QvPort_ForgetAgent(uint32_t portId);
/* The error of the last refused delivery, 0 after a delivered one. */
int32_t QvPort_LastSendError(void);

/* Every caller's `reserved` argument. */
extern const int64_t g_QvPortReserved;

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_SERVICEABLE_QV_PORT_H */
