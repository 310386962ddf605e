/*
 * Containment rule engine: rule sets, per-packet matching, packet descriptors and the
 * `rules` file. See rule_engine.h for who calls what and the locking model.
 */
#include "rule_engine.h"

#define NFRE_ADDRESS_WORDS 4
#define NFRE_IPV4_WORDS 1

#define IPPROTO_NUMBER_TCP 6
#define IPPROTO_NUMBER_UDP 17
#define TCP_HEADER_SIZE 20
#define UDP_HEADER_SIZE 8

#define IPV4_HEADER_SIZE 20
#define IPV4_PROTOCOL_OFFSET 9
#define IPV4_SOURCE_OFFSET 12
#define IPV4_DESTINATION_OFFSET 16
#define IPV4_ADDRESS_SIZE 4

#define IPV6_HEADER_SIZE 40
#define IPV6_NEXT_HEADER_OFFSET 6
#define IPV6_SOURCE_OFFSET 8
#define IPV6_DESTINATION_OFFSET 24

#define IPV6_EXT_HOP_BY_HOP 0
#define IPV6_EXT_ROUTING 43
#define IPV6_EXT_FRAGMENT 44
#define IPV6_EXT_AUTH 51
#define IPV6_EXT_NONE 59
#define IPV6_EXT_DESTINATION 60
#define IPV6_FRAGMENT_OFFSET_MASK 0xFFF8

#define ETH_P_IP_NUMBER 0x0800

/*
 * A rule prepared for matching. Addresses are compared as ((packet ^ value) & mask) == 0
 * word by word: a rule address of zero gets mask 0 (any), a zero rule mask gets all ones
 * over the family's words (exact compare), words beyond an IPv4 address get mask 0.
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

struct RuleList {
	const struct RuleEntry *Entries;
	uint32_t Count;
};

struct RulesStore {
	struct RuleList Lists[NFRE_LIST_COUNT];
	NfreIpRule *Rules; /* as written, for reading back */
	uint32_t Count;
	KmRefCount References;
	struct RuleEntry Entries[]; /* the four lists, one after the other */
};

/* Written under s_ActiveStoreLock, read in KmRcu read sections. */
static struct RulesStore KM_RCU *s_ActiveStore;
static KmSpinLock s_ActiveStoreLock;

static bool FamilyIsKnown(uint16_t family)
{
	return family == NFRE_FAMILY_IPV4 || family == NFRE_FAMILY_IPV6;
}

static bool DirectionIsKnown(uint8_t direction)
{
	return direction == NFRE_DIRECTION_INBOUND ||
	       direction == NFRE_DIRECTION_OUTBOUND;
}

static unsigned int ListIndex(uint16_t family, uint8_t direction)
{
	BUILD_BUG_ON(NFRE_LIST_IPV6_INBOUND != NFRE_LIST_IPV4_INBOUND + 1);
	BUILD_BUG_ON(NFRE_LIST_IPV4_OUTBOUND != NFRE_LIST_IPV4_INBOUND + 2);
	BUILD_BUG_ON(NFRE_LIST_IPV6_OUTBOUND != NFRE_LIST_IPV4_OUTBOUND + 1);
	return (direction == NFRE_DIRECTION_OUTBOUND ? NFRE_LIST_IPV4_OUTBOUND :
						       NFRE_LIST_IPV4_INBOUND) +
	       (family == NFRE_FAMILY_IPV6 ? 1 : 0);
}

static unsigned int AddressWords(uint16_t family)
{
	return family == NFRE_FAMILY_IPV6 ? NFRE_ADDRESS_WORDS :
					    NFRE_IPV4_WORDS;
}

static bool WordsAreZero(const uint32_t *words, unsigned int count)
{
	uint32_t any = 0;
	unsigned int i;

	for (i = 0; i < count; i++)
		any |= words[i];
	return any == 0;
}

static void PrepareAddress(const uint8_t *address, const uint8_t *mask,
			   unsigned int words, uint32_t *value,
			   uint32_t *effectiveMask)
{
	uint32_t ruleMask[NFRE_ADDRESS_WORDS];
	bool anyAddress, exact;
	unsigned int i;

	memcpy(value, address, NFRE_ADDRESS_SIZE);
	memcpy(ruleMask, mask, NFRE_ADDRESS_SIZE);
	anyAddress = WordsAreZero(value, words);
	exact = WordsAreZero(ruleMask, words);
	for (i = 0; i < NFRE_ADDRESS_WORDS; i++) {
		if (anyAddress || i >= words)
			effectiveMask[i] = 0;
		else
			effectiveMask[i] = exact ? 0xFFFFFFFFu : ruleMask[i];
	}
}

static void PrepareEntry(const NfreIpRule *rule, struct RuleEntry *entry)
{
	unsigned int words = AddressWords(rule->Family);

	PrepareAddress(rule->LocalAddress, rule->LocalMask, words,
		       entry->LocalValue, entry->LocalMask);
	PrepareAddress(rule->RemoteAddress, rule->RemoteMask, words,
		       entry->RemoteValue, entry->RemoteMask);
	entry->Action = rule->Action;
	entry->LocalPort = rule->LocalPort;
	entry->RemotePort = rule->RemotePort;
	entry->Protocol = rule->Protocol;
}

static bool RuleTakesPart(const NfreIpRule *rule)
{
	return FamilyIsKnown(rule->Family) && DirectionIsKnown(rule->Direction);
}

/*
 * Builds a store over `rules`. Each list holds its allow rules first, in reverse array
 * order, then its other rules in array order; rules of unknown family or direction join
 * no list but stay in the array.
 */
static struct RulesStore *CreateRulesStore(NfreIpRule *rules, uint32_t count)
{
	uint32_t allows[NFRE_LIST_COUNT] = { 0 };
	uint32_t sizes[NFRE_LIST_COUNT] = { 0 };
	uint32_t nextAllow[NFRE_LIST_COUNT], nextBlock[NFRE_LIST_COUNT];
	uint32_t members = 0, start = 0, i;
	struct RulesStore *store;

	for (i = 0; i < count; i++) {
		unsigned int list;

		if (!RuleTakesPart(&rules[i]))
			continue;
		list = ListIndex(rules[i].Family, rules[i].Direction);
		sizes[list]++;
		if (rules[i].Action == NFRE_ACTION_ALLOW)
			allows[list]++;
		members++;
	}

	store = AllocatePool(KM_POOL_PAGED,
			     sizeof(*store) +
				     (size_t)members * sizeof(struct RuleEntry),
			     NFRE_POOL_TAG);
	if (!store)
		return NULL;
	for (i = 0; i < NFRE_LIST_COUNT; i++) {
		store->Lists[i].Entries = &store->Entries[start];
		store->Lists[i].Count = sizes[i];
		/* Allow rules fill their part from its end backwards. */
		nextAllow[i] = start + allows[i];
		nextBlock[i] = start + allows[i];
		start += sizes[i];
	}
	for (i = 0; i < count; i++) {
		unsigned int list;
		uint32_t slot;

		memset(rules[i].Reserved, 0, sizeof(rules[i].Reserved));
		if (!RuleTakesPart(&rules[i]))
			continue;
		list = ListIndex(rules[i].Family, rules[i].Direction);
		if (rules[i].Action == NFRE_ACTION_ALLOW)
			slot = --nextAllow[list];
		else
			slot = nextBlock[list]++;
		PrepareEntry(&rules[i], &store->Entries[slot]);
	}
	store->Rules = rules;
	store->Count = count;
	KmRefCount_Set(&store->References, 1);
	return store;
}

static void SwapActiveStore(struct RulesStore *store)
{
	struct RulesStore *old;

	KmSpinLock_Acquire(&s_ActiveStoreLock);
	old = KM_RCU_DEREFERENCE_WRITER(s_ActiveStore);
	KM_RCU_ASSIGN_POINTER(s_ActiveStore, store);
	KmSpinLock_Release(&s_ActiveStoreLock);
	if (!old)
		return;
	/* No matcher can still be walking it after this; file readers hold references. */
	KmRcu_Synchronize();
	RuleEngine_PutRulesStore(old);
}

int RuleEngine_Initialize(void)
{
	KmSpinLock_Init(&s_ActiveStoreLock);
	KM_RCU_ASSIGN_POINTER(s_ActiveStore, NULL);
	return 0;
}

void RuleEngine_Terminate(void)
{
	RuleEngine_FlushActiveRulesStore();
	KmSpinLock_Destroy(&s_ActiveStoreLock);
}

int RuleEngine_ProcessNewRules(NfreIpRule *rules, uint32_t count)
{
	struct RulesStore *store = NULL;

	if (count) {
		store = CreateRulesStore(rules, count);
		/* -ENOMEM, not a bare -1, which would reach the writer as EPERM. */
		if (!store)
			return -ENOMEM;
	}
	SwapActiveStore(store);
	return 0;
}

void RuleEngine_FlushActiveRulesStore(void)
{
	SwapActiveStore(NULL);
}

struct RulesStore *RuleEngine_GetActiveRulesStore(void)
{
	struct RulesStore *store;

	KmRcu_ReadLock();
	store = KM_RCU_DEREFERENCE(s_ActiveStore);
	if (store)
		KmRefCount_Inc(&store->References);
	KmRcu_ReadUnlock();
	return store;
}

void RuleEngine_PutRulesStore(struct RulesStore *store)
{
	if (!store || !KmRefCount_DecAndTest(&store->References))
		return;
	FreePool(store->Rules, NFRE_POOL_TAG);
	FreePool(store, NFRE_POOL_TAG);
}

/* Matching */

/* One side of a packet as the rules see it: the host's own side or its peer's. */
struct PacketSide {
	uint32_t Address[NFRE_ADDRESS_WORDS];
	bool AnyAddress; /* an all-zero packet address matches every rule address */
	uint16_t Port;
};

static void LoadSide(const uint8_t *address, uint16_t port, unsigned int words,
		     struct PacketSide *side)
{
	memcpy(side->Address, address, NFRE_ADDRESS_SIZE);
	side->AnyAddress = WordsAreZero(side->Address, words);
	side->Port = port;
}

static bool PortMatches(uint16_t rulePort, uint16_t packetPort)
{
	return rulePort == 0 || packetPort == 0 || rulePort == packetPort;
}

static bool AddressMatches(const uint32_t *value, const uint32_t *mask,
			   const struct PacketSide *side)
{
	const uint32_t *address = side->Address;

	if (side->AnyAddress)
		return true;
	return (((address[0] ^ value[0]) & mask[0]) |
		((address[1] ^ value[1]) & mask[1]) |
		((address[2] ^ value[2]) & mask[2]) |
		((address[3] ^ value[3]) & mask[3])) == 0;
}

static uint32_t MatchList(const struct RuleList *list,
			  const struct PacketSide *local,
			  const struct PacketSide *remote, uint8_t protocol)
{
	const struct RuleEntry *entry = list->Entries;
	const struct RuleEntry *end = entry + list->Count;

	for (; entry < end; entry++) {
		if (!PortMatches(entry->LocalPort, local->Port) ||
		    !PortMatches(entry->RemotePort, remote->Port))
			continue;
		if (entry->Protocol && protocol && entry->Protocol != protocol)
			continue;
		if (AddressMatches(entry->LocalValue, entry->LocalMask,
				   local) &&
		    AddressMatches(entry->RemoteValue, entry->RemoteMask,
				   remote))
			return entry->Action;
	}
	return NFRE_ACTION_ALLOW;
}

uint32_t RuleEngine_MatchRules(const NfreIpRule *descriptor)
{
	struct PacketSide source, destination;
	const struct PacketSide *local, *remote;
	const struct RulesStore *store;
	unsigned int words;
	uint32_t action = NFRE_ACTION_ALLOW;

	if (!FamilyIsKnown(descriptor->Family) ||
	    !DirectionIsKnown(descriptor->Direction))
		return NFRE_ACTION_ALLOW;

	words = AddressWords(descriptor->Family);
	LoadSide(descriptor->LocalAddress, descriptor->LocalPort, words,
		 &source);
	LoadSide(descriptor->RemoteAddress, descriptor->RemotePort, words,
		 &destination);
	/*
	 * A rule's local side is the host: the source of what it sends, the
	 * destination of what it receives.
	 */
	if (descriptor->Direction == NFRE_DIRECTION_OUTBOUND) {
		local = &source;
		remote = &destination;
	} else {
		local = &destination;
		remote = &source;
	}

	KmRcu_ReadLock();
	store = KM_RCU_DEREFERENCE(s_ActiveStore);
	if (store)
		action = MatchList(
			&store->Lists[ListIndex(descriptor->Family,
						descriptor->Direction)],
			local, remote, descriptor->Protocol);
	KmRcu_ReadUnlock();
	return action;
}

/* Packet descriptors */

/*
 * Skips the IPv6 extension headers from `offset`, updating *nextHeader. Returns the offset
 * of the first header that is not an extension header (or of the fragment header of a
 * fragment other than the first, whose payload holds no transport header), or -1 when the
 * chain cannot be read or ends in "no next header".
 */
static int64_t SkipIpv6ExtensionHeaders(const struct KmPacket *packet,
					uint32_t offset, uint8_t *nextHeader)
{
	uint8_t next = *nextHeader;

	for (;;) {
		uint8_t buffer[4];
		const uint8_t *header;
		uint32_t length;

		switch (next) {
		case IPV6_EXT_HOP_BY_HOP:
		case IPV6_EXT_ROUTING:
		case IPV6_EXT_FRAGMENT:
		case IPV6_EXT_AUTH:
		case IPV6_EXT_DESTINATION:
			break;
		case IPV6_EXT_NONE:
			return -1;
		default:
			*nextHeader = next;
			return offset;
		}
		header = KmPacket_HeaderPointer(packet, offset, sizeof(buffer),
						buffer);
		if (!header)
			return -1;
		if (next == IPV6_EXT_FRAGMENT) {
			uint16_t fragmentOffset;

			memcpy(&fragmentOffset, header + 2,
			       sizeof(fragmentOffset));
			if (KmNetToHost16(fragmentOffset) &
			    IPV6_FRAGMENT_OFFSET_MASK) {
				*nextHeader = next;
				return offset;
			}
			length = 8;
		} else if (next == IPV6_EXT_AUTH) {
			length = ((uint32_t)header[1] + 2) * 4;
		} else {
			length = ((uint32_t)header[1] + 1) * 8;
		}
		next = header[0];
		offset += length;
	}
}

static void ReadPorts(const struct KmPacket *packet, uint32_t offset,
		      NfreIpRule *descriptor)
{
	uint8_t buffer[TCP_HEADER_SIZE];
	const uint8_t *header;
	uint32_t size;

	if (descriptor->Protocol == IPPROTO_NUMBER_TCP)
		size = TCP_HEADER_SIZE;
	else if (descriptor->Protocol == IPPROTO_NUMBER_UDP)
		size = UDP_HEADER_SIZE;
	else
		return;
	header = KmPacket_HeaderPointer(packet, offset, size, buffer);
	if (!header)
		return;
	memcpy(&descriptor->LocalPort, header, sizeof(uint16_t));
	memcpy(&descriptor->RemotePort, header + 2, sizeof(uint16_t));
}

static void DescribeIpv4(const struct KmPacket *packet, NfreIpRule *descriptor)
{
	uint8_t buffer[IPV4_HEADER_SIZE];
	const uint8_t *header;
	uint32_t headerLength;

	header = KmPacket_HeaderPointer(packet, 0, sizeof(buffer), buffer);
	if (!header)
		return;
	memcpy(descriptor->LocalAddress, header + IPV4_SOURCE_OFFSET,
	       IPV4_ADDRESS_SIZE);
	memcpy(descriptor->RemoteAddress, header + IPV4_DESTINATION_OFFSET,
	       IPV4_ADDRESS_SIZE);
	descriptor->Protocol = header[IPV4_PROTOCOL_OFFSET];
	headerLength = (uint32_t)(header[0] & 0x0F) * 4;
	/* A header length below the minimum would point the ports into the IP header. */
	if (headerLength >= IPV4_HEADER_SIZE)
		ReadPorts(packet, headerLength, descriptor);
}

static void DescribeIpv6(const struct KmPacket *packet, NfreIpRule *descriptor)
{
	uint8_t buffer[IPV6_HEADER_SIZE];
	const uint8_t *header;
	uint8_t next;
	int64_t offset;

	if (KmPacket_Protocol(packet) == ETH_P_IP_NUMBER)
		return;
	header = KmPacket_HeaderPointer(packet, 0, sizeof(buffer), buffer);
	if (!header)
		return;
	memcpy(descriptor->LocalAddress, header + IPV6_SOURCE_OFFSET,
	       NFRE_ADDRESS_SIZE);
	memcpy(descriptor->RemoteAddress, header + IPV6_DESTINATION_OFFSET,
	       NFRE_ADDRESS_SIZE);
	next = header[IPV6_NEXT_HEADER_OFFSET];
	offset = SkipIpv6ExtensionHeaders(packet, IPV6_HEADER_SIZE, &next);
	descriptor->Protocol = next;
	if (offset >= 0)
		ReadPorts(packet, (uint32_t)offset, descriptor);
}

void RuleEngine_DescribePacket(const struct KmPacket *packet, uint16_t family,
			       uint8_t direction, NfreIpRule *descriptor)
{
	memset(descriptor, 0, sizeof(*descriptor));
	descriptor->Family = family;
	descriptor->Direction = direction;
	if (family == NFRE_FAMILY_IPV4)
		DescribeIpv4(packet, descriptor);
	else if (family == NFRE_FAMILY_IPV6)
		DescribeIpv6(packet, descriptor);
}

uint32_t RuleEngine_MatchPacket(const struct KmPacket *packet, uint16_t family,
				uint8_t direction)
{
	NfreIpRule descriptor;

	RuleEngine_DescribePacket(packet, family, direction, &descriptor);
	return RuleEngine_MatchRules(&descriptor);
}

/* The `rules` file */

ssize_t RuleEngine_WriteRules(const void KM_USER *buffer, size_t length)
{
	NfreIpRulesBuffer header;
	NfreIpRule *rules;
	size_t rulesSize;
	int err;

	if (length < NFRE_RULES_HEADER_SIZE)
		return -EINVAL;
	err = KmCopyFromUser(&header, buffer, NFRE_RULES_HEADER_SIZE);
	if (err)
		return err;
	if (header.Count == 0) {
		RuleEngine_ProcessNewRules(NULL, 0);
		return (ssize_t)length;
	}
	/* 64-bit size: a count that wraps 32-bit arithmetic must not pass with a short write. */
	if ((uint64_t)length != NfreRulesBufferSize(header.Count))
		return -EINVAL;

	rulesSize = length - NFRE_RULES_HEADER_SIZE;
	rules = AllocatePool(KM_POOL_PAGED, rulesSize, NFRE_POOL_TAG);
	if (!rules)
		return -ENOMEM;
	err = KmCopyFromUser(
		rules, (const uint8_t KM_USER *)buffer + NFRE_RULES_HEADER_SIZE,
		rulesSize);
	if (!err)
		err = RuleEngine_ProcessNewRules(rules, header.Count);
	if (err) {
		FreePool(rules, NFRE_POOL_TAG);
		return err;
	}
	return (ssize_t)length;
}

ssize_t RuleEngine_ReadRules(void KM_USER *buffer, size_t size)
{
	NfreIpRulesBuffer header;
	struct RulesStore *store;
	ssize_t result = NFRE_RULES_HEADER_SIZE;
	int err;

	if (size < NFRE_RULES_HEADER_SIZE)
		return -EINVAL;
	store = RuleEngine_GetActiveRulesStore();
	header.Version = NFRE_RULES_BUFFER_VERSION;
	header.Count = store ? store->Count : 0;
	err = KmCopyToUser(buffer, &header, NFRE_RULES_HEADER_SIZE);
	if (!err && header.Count &&
	    (uint64_t)size >= NfreRulesBufferSize(header.Count)) {
		err = KmCopyToUser(
			(uint8_t KM_USER *)buffer + NFRE_RULES_HEADER_SIZE,
			store->Rules, (size_t)header.Count * NFRE_RULE_SIZE);
		result = (ssize_t)NfreRulesBufferSize(header.Count);
	}
	RuleEngine_PutRulesStore(store);
	return err ? err : result;
}
