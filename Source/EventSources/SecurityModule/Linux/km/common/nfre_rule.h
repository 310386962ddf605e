/*
 * The containment rule record and the rules buffer, shared byte for byte by the containment
 * module (its `rules` /proc file), the agent that writes those rules and the rule store file that
 * keeps them across reboots. Plain C so the kernel, the agent (C++) and the tests include the
 * same definition.
 *
 * Multi-byte fields are little-endian (host order on x86-64) except addresses and ports, which
 * are in network byte order.
 */
#ifndef TAVRIN_KM_COMMON_NFRE_RULE_H
#define TAVRIN_KM_COMMON_NFRE_RULE_H

#ifdef __KERNEL__
#include <linux/stddef.h>
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
#define NFRE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define NFRE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define NFRE_RULE_SIZE 96u
#define NFRE_RULES_HEADER_SIZE 8u
#define NFRE_RULES_BUFFER_VERSION 1u
/* The most rules a set may hold; the largest whitelist with containment needs about 8,200. */
#define NFRE_RULES_MAX_COUNT 65536u

#define NFRE_FAMILY_IPV4 2u
#define NFRE_FAMILY_IPV6 10u

#define NFRE_DIRECTION_INBOUND 0u /* received by the host */
#define NFRE_DIRECTION_OUTBOUND 1u /* sent by the host */

/* Any action other than allow drops; the agent writes block, or invalid for a policy action it
 * could not translate (so that a bad policy fails closed). */
#define NFRE_ACTION_ALLOW 0u
#define NFRE_ACTION_BLOCK 1u
#define NFRE_ACTION_INVALID 255u

#define NFRE_ADDRESS_SIZE 16u

/*
 * One rule. A zero address matches any address; a zero mask asks for an exact compare. IPv4
 * addresses use the first 4 bytes. Ports and protocol 0 mean any. Rules whose family or direction
 * is none of the values above stay in the set (and are read back) but never match.
 *
 * The matcher describes a packet in the same layout: its source address and port in the local
 * fields, its destination in the remote fields, masks and action zero.
 */
typedef struct NfreIpRule {
	uint8_t Reserved[16]; /* ignored when written, zero when read back */
	uint8_t LocalAddress[NFRE_ADDRESS_SIZE];
	uint8_t LocalMask[NFRE_ADDRESS_SIZE];
	uint8_t RemoteAddress[NFRE_ADDRESS_SIZE];
	uint8_t RemoteMask[NFRE_ADDRESS_SIZE];
	uint32_t Action;
	uint16_t LocalPort; /* network byte order */
	uint16_t RemotePort; /* network byte order */
	uint16_t Family;
	uint8_t Protocol;
	uint8_t Direction;
	uint8_t Reserved2[4];
} NfreIpRule;

/* The content of the `rules` file and the body of the rule store. */
typedef struct NfreIpRulesBuffer {
	uint32_t Version; /* NFRE_RULES_BUFFER_VERSION; ignored when written */
	uint32_t Count;
	NfreIpRule Rules[];
} NfreIpRulesBuffer;

NFRE_STATIC_ASSERT(sizeof(NfreIpRule) == NFRE_RULE_SIZE,
		   "NfreIpRule is 96 bytes");
NFRE_STATIC_ASSERT(offsetof(NfreIpRule, LocalAddress) == 16,
		   "local address at 16");
NFRE_STATIC_ASSERT(offsetof(NfreIpRule, LocalMask) == 32, "local mask at 32");
NFRE_STATIC_ASSERT(offsetof(NfreIpRule, RemoteAddress) == 48,
		   "remote address at 48");
NFRE_STATIC_ASSERT(offsetof(NfreIpRule, RemoteMask) == 64, "remote mask at 64");
NFRE_STATIC_ASSERT(offsetof(NfreIpRule, Action) == 80, "action at 80");
NFRE_STATIC_ASSERT(offsetof(NfreIpRule, LocalPort) == 84, "local port at 84");
NFRE_STATIC_ASSERT(offsetof(NfreIpRule, RemotePort) == 86, "remote port at 86");
NFRE_STATIC_ASSERT(offsetof(NfreIpRule, Family) == 88, "family at 88");
NFRE_STATIC_ASSERT(offsetof(NfreIpRule, Protocol) == 90, "protocol at 90");
NFRE_STATIC_ASSERT(offsetof(NfreIpRule, Direction) == 91, "direction at 91");
NFRE_STATIC_ASSERT(offsetof(NfreIpRulesBuffer, Rules) == NFRE_RULES_HEADER_SIZE,
		   "rules follow the 8-byte header");

/*
 * Size in bytes of a rules buffer holding `count` rules. Computed in 64 bits: with 32-bit
 * arithmetic a crafted count wraps to a small size and a short buffer would pass the check.
 */
static inline uint64_t NfreRulesBufferSize(uint32_t count)
{
	return (uint64_t)NFRE_RULES_HEADER_SIZE +
	       (uint64_t)NFRE_RULE_SIZE * (uint64_t)count;
}

#endif /* TAVRIN_KM_COMMON_NFRE_RULE_H */
