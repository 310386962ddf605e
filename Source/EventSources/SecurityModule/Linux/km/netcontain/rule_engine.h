/*
 * The containment rule engine: holds the rule set the agent last wrote to the `rules` file
 * and answers, for each packet, whether it is dropped. Allow rules are tried before block
 * rules; the first matching rule decides. Kernel-independent: it uses only the environment
 * interface (km_env.h), so the same file runs in the module and under the user-space tests.
 *
 * Calls made by the module layer:
 *   module load:        RuleEngine_Initialize
 *   module unload:      RuleEngine_Terminate (drops the active rules)
 *   containment off:    RuleEngine_FlushActiveRulesStore
 *   `rules` write:      RuleEngine_WriteRules(user buffer, length)
 *   `rules` read:       RuleEngine_ReadRules(user buffer, size), at file position 0 only;
 *                       the caller answers a read at a later position with 0 (end of file)
 *   netfilter hook:     RuleEngine_MatchPacket(packet, family, direction); non-zero drops
 *
 * A write is refused with -EPERM unless the caller holds CAP_SYS_ADMIN (KmCheckAdmin), and a
 * read likewise; a set holds at most NFRE_RULES_MAX_COUNT rules. A packet's cost does not grow
 * with the number of rules: each list carries an index built when the set is written.
 *
 * Concurrency: matchers run on every CPU, in softirq or process context, and read the active
 * rule set inside a KmRcu read section with no shared write, so the per-packet cost does not
 * grow with the number of CPUs. Writers (process context, may sleep) build a new set, swap
 * it in under a short lock, wait for the read sections that may still see the old set and
 * drop their reference to it. Readers that keep a set across a sleep (the `rules` read) take
 * a reference on it.
 */
#ifndef TAVRIN_KM_NETCONTAIN_RULE_ENGINE_H
#define TAVRIN_KM_NETCONTAIN_RULE_ENGINE_H

#include "../common/km_env.h"
#include "../common/nfre_rule.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Tag of every rule engine allocation ("NfrE"). */
#define NFRE_POOL_TAG KM_POOL_TAG('N', 'f', 'r', 'E')

/* Index of the rule list for a family and direction. */
#define NFRE_LIST_IPV4_INBOUND 0
#define NFRE_LIST_IPV6_INBOUND 1
#define NFRE_LIST_IPV4_OUTBOUND 2
#define NFRE_LIST_IPV6_OUTBOUND 3
#define NFRE_LIST_COUNT 4

struct RulesStore;

/* No active rules. Returns 0. */
int RuleEngine_Initialize(void);
void RuleEngine_Terminate(void);

/*
 * Makes `rules` (count entries, allocated with NFRE_POOL_TAG, or NULL for count 0) the
 * active rule set; the store takes ownership of the array on success only. Returns 0, or
 * -ENOMEM (the caller still owns the array). May sleep; reschedules while it builds.
 */
int RuleEngine_ProcessNewRules(NfreIpRule *rules, uint32_t count);

/* Replaces the active rule set by none. May sleep. */
void RuleEngine_FlushActiveRulesStore(void);

/* The active rule set with a reference, or NULL; PutRulesStore drops it (NULL accepted). */
struct RulesStore *RuleEngine_GetActiveRulesStore(void);
void RuleEngine_PutRulesStore(struct RulesStore *store);

/*
 * Fields of a packet descriptor that could not be read from the packet; each matches every
 * rule value. A field that was read matches only an equal rule value or a rule's 0 (any),
 * its own 0 included.
 */
#define NFRE_UNREAD_PROTOCOL \
	0x1u /* the IP header could not be read; implies the ports */
#define NFRE_UNREAD_PORTS \
	0x2u /* not TCP or UDP, a header cut short, a later fragment */

/*
 * Action of the first rule matching the packet descriptor (NfreIpRule layout: source in the
 * local fields, destination in the remote fields) with the `unread` fields (NFRE_UNREAD_*),
 * 0 when none matches or no rules are active. Never sleeps.
 */
uint32_t RuleEngine_MatchRules(const NfreIpRule *descriptor,
			       unsigned int unread);

/*
 * Fills the descriptor of a packet seen by the hook of `family` (NFRE_FAMILY_*) and
 * `direction` (NFRE_DIRECTION_*): addresses, protocol and, for TCP and UDP, ports; returns
 * the fields it could not read (NFRE_UNREAD_*), which stay zero. A fragment after the first
 * has the protocol its header names and no ports.
 */
unsigned int RuleEngine_DescribePacket(const struct KmPacket *packet,
				       uint16_t family, uint8_t direction,
				       NfreIpRule *descriptor);

/* DescribePacket and MatchRules in one: the hook's question. Never sleeps. */
uint32_t RuleEngine_MatchPacket(const struct KmPacket *packet, uint16_t family,
				uint8_t direction);

/*
 * A write of the `rules` file: an NfreIpRulesBuffer of exactly 8 + 96 x count bytes (count
 * 0 drops all rules whatever follows). Returns `length`, or -EPERM, -EINVAL, -E2BIG (more
 * than NFRE_RULES_MAX_COUNT rules), -ENOMEM, -EFAULT.
 */
ssize_t RuleEngine_WriteRules(const void KM_USER *buffer, size_t length);

/*
 * A read of the `rules` file: version 1 and the active count, followed by the rules when
 * `size` holds them all. Returns the bytes written (8 or 8 + 96 x count), -EPERM, -EINVAL for
 * a buffer below 8 bytes, or -EFAULT.
 */
ssize_t RuleEngine_ReadRules(void KM_USER *buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_NETCONTAIN_RULE_ENGINE_H */
