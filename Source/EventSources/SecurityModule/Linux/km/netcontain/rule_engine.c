/*
 * Containment rule engine: rule sets, the match of a packet and the `rules` file. See
 * rule_engine.h for who calls what and the locking model, rule_index.c for how a list is
 * searched and rule_packet.c for what a packet is seen as.
 */
#include "rule_set.h"

/*
 * A rule set. Its four lists (NFRE_LIST_*) hold, one after the other in Entries, the allow
 * rules in reverse array order and then the other rules in array order.
 */
struct RulesStore {
	struct RuleList Lists[NFRE_LIST_COUNT];
	NfreIpRule *Rules; /* as written, for reading back */
	uint32_t Count;
	KmRefCount References;
	struct RuleEntry Entries[];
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
		value[i] &= effectiveMask[i];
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

static void FreeRulesStore(struct RulesStore *store)
{
	unsigned int i;

	for (i = 0; i < NFRE_LIST_COUNT; i++)
		RuleIndex_Free(store->Lists[i].Index);
	FreePool(store, NFRE_POOL_TAG);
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
		store->Lists[i].Words = AddressWords(
			i == NFRE_LIST_IPV6_INBOUND ||
					i == NFRE_LIST_IPV6_OUTBOUND ?
				NFRE_FAMILY_IPV6 :
				NFRE_FAMILY_IPV4);
		store->Lists[i].Index = NULL;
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
		KmCondResched();
	}
	for (i = 0; i < NFRE_LIST_COUNT; i++) {
		if (RuleIndex_Build(&store->Lists[i])) {
			FreeRulesStore(store);
			return NULL;
		}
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
	FreeRulesStore(store);
}

/* Matching */

static void LoadSide(const uint8_t *address, uint16_t port, unsigned int words,
		     struct PacketSide *side)
{
	memcpy(side->Address, address, NFRE_ADDRESS_SIZE);
	side->AnyAddress = WordsAreZero(side->Address, words);
	side->Port = port;
}

uint32_t RuleEngine_MatchRules(const NfreIpRule *descriptor,
			       unsigned int unread)
{
	struct PacketView packet;
	const struct RulesStore *store;
	const struct RuleList *list;
	unsigned int words;
	uint32_t action = NFRE_ACTION_ALLOW, position;

	if (!FamilyIsKnown(descriptor->Family) ||
	    !DirectionIsKnown(descriptor->Direction))
		return NFRE_ACTION_ALLOW;

	/*
	 * A rule's local side is the host: the source of what it sends, the
	 * destination of what it receives.
	 */
	words = AddressWords(descriptor->Family);
	if (descriptor->Direction == NFRE_DIRECTION_OUTBOUND) {
		LoadSide(descriptor->LocalAddress, descriptor->LocalPort, words,
			 &packet.Local);
		LoadSide(descriptor->RemoteAddress, descriptor->RemotePort,
			 words, &packet.Remote);
	} else {
		LoadSide(descriptor->RemoteAddress, descriptor->RemotePort,
			 words, &packet.Local);
		LoadSide(descriptor->LocalAddress, descriptor->LocalPort, words,
			 &packet.Remote);
	}
	packet.Protocol = descriptor->Protocol;
	packet.Unread = unread;

	KmRcu_ReadLock();
	store = KM_RCU_DEREFERENCE(s_ActiveStore);
	if (store) {
		list = &store->Lists[ListIndex(descriptor->Family,
					       descriptor->Direction)];
		position = RuleList_FirstMatch(list, &packet);
		if (position != NFRE_NO_POSITION)
			action = list->Entries[position].Action;
	}
	KmRcu_ReadUnlock();
	return action;
}

/* The `rules` file */

ssize_t RuleEngine_WriteRules(const void KM_USER *buffer, size_t length)
{
	NfreIpRulesBuffer header;
	NfreIpRule *rules;
	size_t rulesSize;
	int err;

	err = KmCheckAdmin("rules write");
	if (err)
		return err;
	if (length < NFRE_RULES_HEADER_SIZE)
		return -EINVAL;
	err = KmCopyFromUser(&header, buffer, NFRE_RULES_HEADER_SIZE);
	if (err)
		return err;
	if (header.Count == 0) {
		RuleEngine_ProcessNewRules(NULL, 0);
		return (ssize_t)length;
	}
	/* The count sizes every allocation of the set: bound it before anything else. */
	if (header.Count > NFRE_RULES_MAX_COUNT) {
		KmLogWarningRateLimited(
			"rule set of %u rules refused: at most %u are allowed",
			header.Count, NFRE_RULES_MAX_COUNT);
		return -E2BIG;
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

	err = KmCheckAdmin("rules read");
	if (err)
		return err;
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
