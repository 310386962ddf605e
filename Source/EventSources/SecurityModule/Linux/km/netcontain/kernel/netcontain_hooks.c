/*
 * Netfilter hooks of containment. The LOCAL_IN and LOCAL_OUT hooks ask the rule engine about
 * each packet the host receives or sends and drop it on a non-zero action. The FORWARD hooks
 * drop every packet the host would route for others (containers, virtual machines, a NAT):
 * a contained host forwards nothing, whatever the rules allow for its own traffic. All run
 * first (priority INT_MIN), in softirq or process context, inside the RCU read section that
 * nf_hook() holds, and only while the host is contained; the rule engine's own read side
 * writes no shared cache line.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6.h>
#include <linux/netdevice.h>
#include <net/net_namespace.h>

#include "km_log.h"
#include "kernel/km_packet_kernel.h"
#include "../rule_engine.h"
#include "netcontain_hooks.h"

static unsigned int NetContainHook(void *priv, struct sk_buff *skb,
				   const struct nf_hook_state *state)
{
	uint8_t direction = state->hook == NF_INET_LOCAL_OUT ?
				    NFRE_DIRECTION_OUTBOUND :
				    NFRE_DIRECTION_INBOUND;

	(void)priv;
	if (RuleEngine_MatchPacket(KmPacket_FromSkb(skb), state->pf, direction))
		return NF_DROP;
	return NF_ACCEPT;
}

static unsigned int NetContainForwardHook(void *priv, struct sk_buff *skb,
					  const struct nf_hook_state *state)
{
	(void)priv;
	(void)skb;
	(void)state;
	return NF_DROP;
}

static const struct nf_hook_ops s_HookOps[] = {
	{ .hook = NetContainHook,
	  .pf = NFPROTO_IPV4,
	  .hooknum = NF_INET_LOCAL_IN,
	  .priority = INT_MIN },
	{ .hook = NetContainHook,
	  .pf = NFPROTO_IPV4,
	  .hooknum = NF_INET_LOCAL_OUT,
	  .priority = INT_MIN },
	{ .hook = NetContainHook,
	  .pf = NFPROTO_IPV6,
	  .hooknum = NF_INET_LOCAL_IN,
	  .priority = INT_MIN },
	{ .hook = NetContainHook,
	  .pf = NFPROTO_IPV6,
	  .hooknum = NF_INET_LOCAL_OUT,
	  .priority = INT_MIN },
	{ .hook = NetContainForwardHook,
	  .pf = NFPROTO_IPV4,
	  .hooknum = NF_INET_FORWARD,
	  .priority = INT_MIN },
	{ .hook = NetContainForwardHook,
	  .pf = NFPROTO_IPV6,
	  .hooknum = NF_INET_FORWARD,
	  .priority = INT_MIN },
};

/* Serialises registration; s_Registered tells whether the hooks are in place. */
static DEFINE_MUTEX(s_HooksLock);
static bool s_Registered;

int qvhook_netfilter_enable(void)
{
	int err = 0;

	/* The hook hands the netfilter family straight to the engine. */
	BUILD_BUG_ON(NFPROTO_IPV4 != NFRE_FAMILY_IPV4);
	BUILD_BUG_ON(NFPROTO_IPV6 != NFRE_FAMILY_IPV6);

	mutex_lock(&s_HooksLock);
	if (s_Registered)
		goto unlock;
	err = nf_register_net_hooks(&init_net, s_HookOps,
				    ARRAY_SIZE(s_HookOps));
	if (err) {
		KmLogError("Failed to register netfilter hooks. error %d", err);
		goto unlock;
	}
	s_Registered = true;
unlock:
	mutex_unlock(&s_HooksLock);
	return err;
}
/* Exported so the pinned module can find this module and hold a reference on it. */
EXPORT_SYMBOL_GPL(qvhook_netfilter_enable);

static void UnregisterHooks(void)
{
	mutex_lock(&s_HooksLock);
	if (s_Registered) {
		nf_unregister_net_hooks(&init_net, s_HookOps,
					ARRAY_SIZE(s_HookOps));
		/*
		 * Unregistering does not wait for hooks already running on
		 * other CPUs: wait for them here, before the rules they read
		 * are dropped or the module's code goes.
		 */
		synchronize_net();
		s_Registered = false;
	}
	mutex_unlock(&s_HooksLock);
}

int qvhook_netfilter_disable(void)
{
	UnregisterHooks();
	RuleEngine_FlushActiveRulesStore();
	return 0;
}

void NetContainHooks_Exit(void)
{
	UnregisterHooks();
}
