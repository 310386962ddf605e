/*
 * Inside the rule engine: a rule set as the matcher holds it. Each of the four lists keeps
 * its rules in match order (position 0 is tried first) and an index built with the list, so
 * that a packet looks only at the rules that can match it; the first matching position
 * decides, exactly as a walk of the list in order would.
 */
#ifndef TAVRIN_KM_NETCONTAIN_RULE_SET_H
#define TAVRIN_KM_NETCONTAIN_RULE_SET_H

#include "rule_engine.h"

#define NFRE_ADDRESS_WORDS 4
#define NFRE_IPV4_WORDS 1
/* No position: nothing matched. */
#define NFRE_NO_POSITION 0xFFFFFFFFu

/*
 * A rule prepared for matching. An address matches when ((packet ^ value) & mask) == 0 word
 * by word: a rule address of zero gets mask 0 (any), a zero rule mask gets all ones over the
 * family's words (exact compare), words beyond an IPv4 address get mask 0. Values are kept
 * masked. Ports are in network order; ports and protocol 0 mean any.
 */
struct RuleEntry {
	uint32_t LocalValue[NFRE_ADDRESS_WORDS];
	uint32_t LocalMask[NFRE_ADDRESS_WORDS];
	uint32_t RemoteValue[NFRE_ADDRESS_WORDS];
	uint32_t RemoteMask[NFRE_ADDRESS_WORDS];
	uint32_t Action;
	uint16_t LocalPort;
	uint16_t RemotePort;
	uint8_t Protocol;
};

/* One side of a packet as a list sees it: the host's own side or its peer's. */
struct PacketSide {
	uint32_t Address[NFRE_ADDRESS_WORDS];
	bool AnyAddress; /* an all-zero packet address matches every rule address */
	uint16_t Port;
};

/* A packet as one list sees it. Unread: NFRE_UNREAD_* of the fields it could not read. */
struct PacketView {
	struct PacketSide Local;
	struct PacketSide Remote;
	uint8_t Protocol;
	unsigned int Unread;
};

struct RuleIndex;

struct RuleList {
	const struct RuleEntry *Entries; /* in match order */
	uint32_t Count;
	unsigned int Words; /* address words of the list's family */
	struct RuleIndex *Index; /* NULL: the list is walked */
};

/* Whether the rule at `entry` matches the packet: the definition the index must agree with. */
bool RuleEntry_Matches(const struct RuleEntry *entry,
		       const struct PacketView *packet);

/*
 * Builds the index of a list whose entries are in place; on success list->Index is set (and
 * left NULL for lists too short to need one). Returns 0 or -ENOMEM. May sleep.
 */
int RuleIndex_Build(struct RuleList *list);
void RuleIndex_Free(struct RuleIndex *index);

/* Position of the first entry of the list that matches, or NFRE_NO_POSITION. Never sleeps. */
uint32_t RuleList_FirstMatch(const struct RuleList *list,
			     const struct PacketView *packet);

#endif /* TAVRIN_KM_NETCONTAIN_RULE_SET_H */
