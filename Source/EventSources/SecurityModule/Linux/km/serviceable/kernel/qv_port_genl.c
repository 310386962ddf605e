/*
 * The port's generic-netlink side: the family VELDMARK_NL, the agent's registration (its one
 * command), the messages that carry KernelMessages and their delivery.
 *
 * The family lives in the initial network namespace only (netnsok off): the registered agent
 * is a socket there, never one in a namespace that may go away. Registering takes
 * CAP_NET_ADMIN (the family's admin flag) and CAP_SYS_ADMIN, both in the initial user
 * namespace.
 *
 * Messages are queued on the registered socket itself (the socket that sent the request),
 * not sent to its port id: a released socket gives its port id back before the kernel
 * announces the release, and in between any socket may bind the id. A socket marked dead
 * (the first thing after its id is given back) receives nothing; the release notifier
 * forgets it, before the socket can be freed (which waits for a grace period after the
 * notifier has run).
 *
 * The agent's registration request carries a 32-byte text in attribute 1, which the policy
 * declares u64: the command is validated leniently (the kernel accepts the request and says
 * so in a rate-limited line), which requires the family's strict validation to start only
 * after it.
 */
#include <linux/netlink.h>
#include <linux/notifier.h>
#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>

#include "kernel_message.h"
#include "km_log.h"
#include "km_privilege.h"
#include "km_task.h"
#include "serviceable_kernel.h"

/* The message id, the length and the buffer attribute headers, with room to spare. */
#define PORT_MESSAGE_OVERHEAD 36u

static const struct nla_policy s_Policy[PORT_ATTR_MAX + 1] = {
	[PORT_ATTR_CODE] = { .type = NLA_U64 },
	[PORT_ATTR_TEXT] = { .type = NLA_STRING },
	[PORT_ATTR_MESSAGE_ID] = { .type = NLA_U64 },
	[PORT_ATTR_MESSAGE_LENGTH] = { .type = NLA_U32 },
	[PORT_ATTR_MESSAGE_BUFFER] = { .type = NLA_UNSPEC },
};

static int generic_netlink_doit(struct sk_buff *request,
				struct genl_info *info);

static const struct genl_small_ops s_Operations[] = {
	{
		.cmd = PORT_CMD_MESSAGE,
		.flags = GENL_ADMIN_PERM,
		.validate = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP,
		.doit = generic_netlink_doit,
	},
};

static struct genl_family veldmark_genl_family = {
	.name = PORT_FAMILY_NAME,
	.hdrsize = 0,
	.version = PORT_FAMILY_VERSION,
	.maxattr = PORT_ATTR_MAX,
	.policy = s_Policy,
	.netnsok = false,
	.module = THIS_MODULE,
	.small_ops = s_Operations,
	.n_small_ops = ARRAY_SIZE(s_Operations),
	.resv_start_op = PORT_CMD_MESSAGE + 1,
};

#define GenetlinkError(fmt, ...)                                               \
	KmLogErrorRawRateLimited(" genetlink [%d]: " fmt, KmTask_CurrentPid(), \
				 ##__VA_ARGS__)

/* The reply: code 0 and the greeting, with the request's sequence number plus one. */
static int Reply(struct genl_info *info)
{
	static const char text[] = PORT_REGISTRATION_REPLY_TEXT;
	const u64 code = 0;
	struct sk_buff *reply;
	void *header;
	int error;

	reply = genlmsg_new(GENLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!reply) {
		GenetlinkError("could not allocate memory");
		return -ENOMEM;
	}
	header = genlmsg_put(reply, 0, info->snd_seq + 1, &veldmark_genl_family,
			     0, PORT_CMD_MESSAGE);
	if (!header) {
		GenetlinkError("could not create headers");
		error = -ENOMEM;
		goto free_reply;
	}
	error = nla_put(reply, PORT_ATTR_CODE, sizeof(code), &code);
	if (error) {
		GenetlinkError("could not add attribute: %d", error);
		goto free_reply;
	}
	error = nla_put(reply, PORT_ATTR_TEXT, sizeof(text), text);
	if (error) {
		GenetlinkError("could not add string: %d", error);
		goto free_reply;
	}
	genlmsg_end(reply, header);
	error = genlmsg_unicast(genl_info_net(info), reply, info->snd_portid);
	if (error < 0)
		GenetlinkError("could not send message: %d", error);
	return error < 0 ? error : 0;

free_reply:
	nlmsg_free(reply);
	return error;
}

/* The agent's registration; the greeting text of its request is not read. */
static int generic_netlink_doit(struct sk_buff *request, struct genl_info *info)
{
	int error;

	if (!info) {
		GenetlinkError("no info");
		error = -EINVAL;
	} else if (KmCheckAdmin("registration")) {
		GenetlinkError("operation not permitted");
		error = -EPERM;
	} else {
		error = Reply(info);
	}
	if (error) {
		GenetlinkError("an error occurred");
		return error;
	}
	/* The sender's socket: it is in its sendmsg call now, bound and alive. */
	QvPort_RegisterAgent(NETLINK_CB(request).sk, info->snd_portid);
	return 0;
}

static int OnNetlinkEvent(struct notifier_block *block, unsigned long event,
			  void *data)
{
	struct netlink_notify *released = data;

	if (event == NETLINK_URELEASE &&
	    released->protocol == NETLINK_GENERIC &&
	    net_eq(released->net, &init_net))
		QvPort_ForgetAgent(released->portid);
	return NOTIFY_DONE;
}

static struct notifier_block s_NetlinkNotifier = {
	.notifier_call = OnNetlinkEvent,
};

/* The notifier comes before the family: no registered socket may go unnoticed. */
static int RegisterFamily(void)
{
	int error = netlink_register_notifier(&s_NetlinkNotifier);

	if (error) {
		KmLogError("netlink_register_notifier failed: %d", error);
		return error;
	}
	error = genl_register_family(&veldmark_genl_family);
	if (error) {
		KmLogError("Register ops: %i", error);
		KmLogError(
			"An error occured while registering the generic netlink family");
		netlink_unregister_notifier(&s_NetlinkNotifier);
		return error;
	}
	KmLogInfo("generic netlink registered family %d",
		  veldmark_genl_family.id);
	return 0;
}

/* Called at the module's exit, when nothing sends any more. */
static void UnregisterFamily(void)
{
	int error;

	KmLogInfo("generic netlink unregister family %d",
		  veldmark_genl_family.id);
	error = genl_unregister_family(&veldmark_genl_family);
	if (error)
		KmLogError("error: unregister family %i", error);
	netlink_unregister_notifier(&s_NetlinkNotifier);
}

static void *BuildMessage(uint32_t sequence, uint64_t messageId,
			  const void *payload, uint32_t length, bool maySleep)
{
	size_t size = (size_t)length + PORT_MESSAGE_OVERHEAD;
	struct sk_buff *message;
	void *header;

	message = genlmsg_new(size, (maySleep ? GFP_KERNEL : GFP_ATOMIC) |
					    __GFP_NOWARN);
	if (!message) {
		KmLogErrorRateLimited("error: failed to allocate %zu bytes.",
				      size);
		return NULL;
	}
	header = genlmsg_put(message, 0, sequence, &veldmark_genl_family, 0,
			     PORT_CMD_MESSAGE);
	if (!header) {
		KmLogErrorRateLimited(
			"error: failed to create genlmsg headers.");
		goto free_message;
	}
	if (nla_put(message, PORT_ATTR_MESSAGE_ID, sizeof(messageId),
		    &messageId)) {
		KmLogErrorRateLimited("error: failed to add message id.");
		goto free_message;
	}
	if (nla_put_u32(message, PORT_ATTR_MESSAGE_LENGTH, length)) {
		KmLogErrorRateLimited("error: failed to add message length.");
		goto free_message;
	}
	if (nla_put(message, PORT_ATTR_MESSAGE_BUFFER, length, payload)) {
		KmLogErrorRateLimited(
			"error: failed to add message buffer of length %d.",
			(int)length);
		goto free_message;
	}
	genlmsg_end(message, header);
	return message;

free_message:
	nlmsg_free(message);
	return NULL;
}

/*
 * The kernel's own queueing on a socket, as netlink's unicast ends: the receiver's filter, its
 * receive buffer's limit (a full one refuses), the wake-up of a reader.
 */
static int Deliver(void *message, void *agent)
{
	int error = sock_queue_rcv_skb(agent, message);

	if (error)
		kfree_skb(message);
	return error;
}

static void FreeMessage(void *message)
{
	nlmsg_free(message);
}

static bool AgentClosed(void *agent)
{
	return sock_flag((struct sock *)agent, SOCK_DEAD);
}

const struct QvPortOps QvPortGenlOps = {
	.RegisterFamily = RegisterFamily,
	.UnregisterFamily = UnregisterFamily,
	.BuildMessage = BuildMessage,
	.Deliver = Deliver,
	.FreeMessage = FreeMessage,
	.AgentClosed = AgentClosed,
};
