/*
 * The index of a rule list: the first matching position for a packet without walking the
 * list, so that the cost of a packet does not grow with the number of rules.
 *
 * Rules are grouped by the shape of their match: which of protocol, local port and remote
 * port they name, their local mask, and their remote mask. All rules of a group compare the
 * same bits of a packet, so the packet's bits taken the group's way are a key: one hash probe
 * finds the group's rules that match. Remote masks that are prefixes (address ranges, the
 * usual case) share a group across their lengths, which are searched by binary search over
 * the group's lengths: every prefix also leaves a marker at each shorter length the search
 * passes on its way to it, and every entry carries the lowest position among the group's
 * rules whose prefixes contain it, so a group costs about log2(lengths) + 1 probes. Groups
 * are tried in the order of their lowest position, and the search ends once no group left
 * can beat the best position found.
 *
 * Two views: packets whose ports were read meet rules that compare ports; packets without
 * ports (not TCP or UDP, cut short, a later fragment) meet every rule as if it named no port.
 * A packet whose protocol could not be read or whose own address is all zero (both make a
 * rule field match whatever it holds) is rare and walks the list; an all-zero peer address
 * has an entry of its own in each group.
 */
#include "rule_set.h"

#define VIEW_PORTS_READ 0
#define VIEW_PORTS_UNREAD 1
#define VIEW_COUNT 2

#define FIELD_PROTOCOL 0x1u
#define FIELD_LOCAL_PORT 0x2u
#define FIELD_REMOTE_PORT 0x4u
/* The group's remote masks are prefixes of several lengths (one level per length). */
#define SHAPE_PREFIX 0x100u

/* The level of the entry that an all-zero peer address finds. */
#define LEVEL_ANY_REMOTE 0xFFFFFFFFu

/* Lists this short are walked: there an index costs more than it saves. */
#define INDEX_MIN_ENTRIES 8u

/* group, protocol, ports, local address, level, remote address */
#define KEY_FIXED_WORDS 3u
#define KEY_WORDS_MAX (KEY_FIXED_WORDS + 1u + 2u * NFRE_ADDRESS_WORDS)

struct IndexGroup {
	uint32_t LocalMask[NFRE_ADDRESS_WORDS];
	uint32_t MinPosition;
	uint32_t
		LevelsStart; /* the group's remote masks in IndexView.LevelMasks */
	uint32_t LevelCount;
	uint32_t Fields;
};

struct IndexSlot {
	uint32_t Hash;
	uint32_t Group;
	uint32_t Level;
	/* The rule whose fields, taken the slot's way, are the key; NFRE_NO_POSITION: empty. */
	uint32_t Rep;
	/* Lowest position of a rule with exactly this key; none for a marker. */
	uint32_t Own;
	/* Lowest position of a rule of the group whose remote prefix contains this key. */
	uint32_t Best;
};

struct IndexView {
	const struct IndexGroup *Groups;
	const uint32_t *Order; /* group indices by lowest position */
	uint32_t GroupCount;
	const uint32_t (*LevelMasks)[NFRE_ADDRESS_WORDS];
	struct IndexSlot *Slots;
	uint32_t SlotMask;
	void *Block; /* groups, level masks and order */
};

struct RuleIndex {
	struct IndexView Views[VIEW_COUNT];
};

struct Key {
	uint32_t Words[KEY_WORDS_MAX];
	unsigned int Count;
	uint64_t FixedHash; /* of the words before the level */
};

/* Matching, one rule at a time */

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

bool RuleEntry_Matches(const struct RuleEntry *entry,
		       const struct PacketView *packet)
{
	/* Without a protocol there are no ports either. */
	bool protocolUnread = packet->Unread & NFRE_UNREAD_PROTOCOL;
	bool portsUnread =
		protocolUnread || (packet->Unread & NFRE_UNREAD_PORTS);

	if (!portsUnread &&
	    ((entry->LocalPort && entry->LocalPort != packet->Local.Port) ||
	     (entry->RemotePort && entry->RemotePort != packet->Remote.Port)))
		return false;
	if (!protocolUnread && entry->Protocol &&
	    entry->Protocol != packet->Protocol)
		return false;
	return AddressMatches(entry->LocalValue, entry->LocalMask,
			      &packet->Local) &&
	       AddressMatches(entry->RemoteValue, entry->RemoteMask,
			      &packet->Remote);
}

static uint32_t WalkList(const struct RuleList *list,
			 const struct PacketView *packet)
{
	uint32_t i;

	for (i = 0; i < list->Count; i++) {
		if (RuleEntry_Matches(&list->Entries[i], packet))
			return i;
	}
	return NFRE_NO_POSITION;
}

/* Keys */

static uint64_t Mix(uint64_t hash, uint32_t word)
{
	return (hash ^ word) * 0x9E3779B97F4A7C15ull;
}

static uint32_t Finish(uint64_t hash)
{
	return (uint32_t)(hash ^ (hash >> 29) ^ (hash >> 47));
}

static void KeyFixed(struct Key *key, unsigned int words, uint32_t group,
		     uint8_t protocol, uint16_t localPort, uint16_t remotePort,
		     const uint32_t *local, const uint32_t *localMask)
{
	uint64_t hash = 0x243F6A8885A308D3ull;
	unsigned int i;

	key->Words[0] = group;
	key->Words[1] = protocol;
	key->Words[2] = (uint32_t)localPort | (uint32_t)remotePort << 16;
	for (i = 0; i < words; i++)
		key->Words[KEY_FIXED_WORDS + i] = local[i] & localMask[i];
	key->Count = KEY_FIXED_WORDS + words;
	for (i = 0; i < key->Count; i++)
		hash = Mix(hash, key->Words[i]);
	key->FixedHash = hash;
}

/* Completes the key at `level` (NULL mask: the all-zero peer entry); returns its hash. */
static uint32_t KeyLevel(struct Key *key, unsigned int words, uint32_t level,
			 const uint32_t *remote, const uint32_t *remoteMask)
{
	unsigned int fixed = KEY_FIXED_WORDS + words, i;
	uint64_t hash = Mix(key->FixedHash, level);

	key->Words[fixed] = level;
	key->Count = fixed + 1;
	if (remoteMask) {
		for (i = 0; i < words; i++) {
			key->Words[fixed + 1 + i] = remote[i] & remoteMask[i];
			hash = Mix(hash, key->Words[fixed + 1 + i]);
		}
		key->Count += words;
	}
	return Finish(hash);
}

static const uint32_t *LevelMask(const struct IndexView *view,
				 const struct IndexGroup *group, uint32_t level)
{
	return level == LEVEL_ANY_REMOTE ?
		       NULL :
		       view->LevelMasks[group->LevelsStart + level];
}

/* The key of the rule at `position` in `group` at `level`. */
static uint32_t KeyOfEntry(const struct RuleList *list,
			   const struct IndexView *view, uint32_t groupIndex,
			   uint32_t level, uint32_t position, struct Key *key)
{
	const struct IndexGroup *group = &view->Groups[groupIndex];
	const struct RuleEntry *entry = &list->Entries[position];
	uint32_t fields = group->Fields;

	KeyFixed(key, list->Words, groupIndex,
		 (fields & FIELD_PROTOCOL) ? entry->Protocol : 0,
		 (fields & FIELD_LOCAL_PORT) ? entry->LocalPort : 0,
		 (fields & FIELD_REMOTE_PORT) ? entry->RemotePort : 0,
		 entry->LocalValue, group->LocalMask);
	return KeyLevel(key, list->Words, level, entry->RemoteValue,
			LevelMask(view, group, level));
}

static struct IndexSlot *FindSlot(const struct RuleList *list,
				  const struct IndexView *view,
				  const struct Key *key, uint32_t hash)
{
	uint32_t at = hash & view->SlotMask;

	for (;; at = (at + 1) & view->SlotMask) {
		struct IndexSlot *slot = &view->Slots[at];
		struct Key stored;

		if (slot->Rep == NFRE_NO_POSITION)
			return NULL;
		if (slot->Hash != hash || slot->Group != key->Words[0] ||
		    slot->Level != key->Words[KEY_FIXED_WORDS + list->Words])
			continue;
		KeyOfEntry(list, view, slot->Group, slot->Level, slot->Rep,
			   &stored);
		if (stored.Count == key->Count &&
		    memcmp(stored.Words, key->Words,
			   key->Count * sizeof(key->Words[0])) == 0)
			return slot;
	}
}

/* Lookup */

static uint32_t LowestMatchInGroup(const struct RuleList *list,
				   const struct IndexView *view,
				   uint32_t groupIndex,
				   const struct PacketView *packet)
{
	const struct IndexGroup *group = &view->Groups[groupIndex];
	uint32_t fields = group->Fields;
	uint32_t best = NFRE_NO_POSITION;
	const struct IndexSlot *slot;
	struct Key key;
	int low = 0, high = (int)group->LevelCount - 1;

	KeyFixed(&key, list->Words, groupIndex,
		 (fields & FIELD_PROTOCOL) ? packet->Protocol : 0,
		 (fields & FIELD_LOCAL_PORT) ? packet->Local.Port : 0,
		 (fields & FIELD_REMOTE_PORT) ? packet->Remote.Port : 0,
		 packet->Local.Address, group->LocalMask);
	if (packet->Remote.AnyAddress) {
		slot = FindSlot(list, view, &key,
				KeyLevel(&key, list->Words, LEVEL_ANY_REMOTE,
					 NULL, NULL));
		return slot ? slot->Best : NFRE_NO_POSITION;
	}
	/* A hit, prefix or marker, means that a longer prefix may match too. */
	while (low <= high) {
		int middle = (low + high) / 2;
		uint32_t hash =
			KeyLevel(&key, list->Words, (uint32_t)middle,
				 packet->Remote.Address,
				 LevelMask(view, group, (uint32_t)middle));

		slot = FindSlot(list, view, &key, hash);
		if (slot) {
			best = slot->Best;
			low = middle + 1;
		} else {
			high = middle - 1;
		}
	}
	return best;
}

uint32_t RuleList_FirstMatch(const struct RuleList *list,
			     const struct PacketView *packet)
{
	const struct IndexView *view;
	uint32_t best = NFRE_NO_POSITION, i;

	if (!list->Index || (packet->Unread & NFRE_UNREAD_PROTOCOL) ||
	    packet->Local.AnyAddress)
		return WalkList(list, packet);
	view = &list->Index->Views[(packet->Unread & NFRE_UNREAD_PORTS) ?
					   VIEW_PORTS_UNREAD :
					   VIEW_PORTS_READ];
	for (i = 0; i < view->GroupCount; i++) {
		uint32_t groupIndex = view->Order[i], position;

		if (view->Groups[groupIndex].MinPosition >= best)
			break;
		position = LowestMatchInGroup(list, view, groupIndex, packet);
		if (position < best)
			best = position;
	}
	return best;
}

/* Building */

/* The shape of a rule's match: the rules of one group share it. Compared with memcmp. */
struct Shape {
	uint32_t LocalMask[NFRE_ADDRESS_WORDS];
	uint32_t RemoteMask[NFRE_ADDRESS_WORDS]; /* zero for SHAPE_PREFIX */
	uint32_t Fields;
};

struct BuildItem {
	struct Shape Shape;
	uint32_t Length; /* remote prefix length for SHAPE_PREFIX, else 0 */
	uint32_t Position;
	uint32_t Group; /* once grouped */
	uint32_t Level;
};

struct GroupOrder {
	uint32_t MinPosition;
	uint32_t Group;
};

static int CompareItems(const void *a, const void *b)
{
	const struct BuildItem *x = a, *y = b;
	int shape = memcmp(&x->Shape, &y->Shape, sizeof(x->Shape));

	if (shape)
		return shape;
	if (x->Length != y->Length)
		return x->Length < y->Length ? -1 : 1;
	if (x->Position != y->Position)
		return x->Position < y->Position ? -1 : 1;
	return 0;
}

static int CompareGroupOrder(const void *a, const void *b)
{
	const struct GroupOrder *x = a, *y = b;

	if (x->MinPosition != y->MinPosition)
		return x->MinPosition < y->MinPosition ? -1 : 1;
	return 0;
}

/* Whether the mask's bits, read as one big-endian number, are ones then zeros. */
static bool IsPrefix(const uint32_t *mask, unsigned int words, uint32_t *length)
{
	uint32_t ones = 0;
	bool ended = false;
	unsigned int i;

	for (i = 0; i < words; i++) {
		uint32_t bits = KmNetToHost32(mask[i]);

		if (ended) {
			if (bits)
				return false;
			continue;
		}
		while (bits & 0x80000000u) {
			bits <<= 1;
			ones++;
		}
		if (bits)
			return false;
		ended = ones < 32 * (i + 1);
	}
	*length = ones;
	return true;
}

static void PrefixMask(uint32_t length, unsigned int words, uint32_t *mask)
{
	unsigned int i;

	for (i = 0; i < NFRE_ADDRESS_WORDS; i++) {
		uint32_t bits = 0;

		if (i < words && length > 32 * i) {
			uint32_t count = length - 32 * i;

			bits = count >= 32 ? 0xFFFFFFFFu :
					     ~(0xFFFFFFFFu >> count);
		}
		mask[i] = KmHostToNet32(bits);
	}
}

static void ShapeOf(const struct RuleEntry *entry, unsigned int words,
		    bool portsRead, struct BuildItem *item)
{
	memset(&item->Shape, 0, sizeof(item->Shape));
	memcpy(item->Shape.LocalMask, entry->LocalMask,
	       sizeof(item->Shape.LocalMask));
	if (entry->Protocol)
		item->Shape.Fields |= FIELD_PROTOCOL;
	if (portsRead && entry->LocalPort)
		item->Shape.Fields |= FIELD_LOCAL_PORT;
	if (portsRead && entry->RemotePort)
		item->Shape.Fields |= FIELD_REMOTE_PORT;
	item->Length = 0;
	if (IsPrefix(entry->RemoteMask, words, &item->Length))
		item->Shape.Fields |= SHAPE_PREFIX;
	else
		memcpy(item->Shape.RemoteMask, entry->RemoteMask,
		       sizeof(item->Shape.RemoteMask));
}

/*
 * The levels the search passes, and goes on to longer lengths from, on its way to `level`:
 * where a prefix at `level` leaves its markers. Writes them to `markers` when given.
 */
static uint32_t MarkerLevels(uint32_t level, uint32_t levelCount,
			     uint32_t *markers)
{
	int low = 0, high = (int)levelCount - 1;
	uint32_t count = 0;

	while (low <= high) {
		int middle = (low + high) / 2;

		if ((uint32_t)middle == level)
			break;
		if ((uint32_t)middle < level) {
			if (markers)
				markers[count] = (uint32_t)middle;
			count++;
			low = middle + 1;
		} else {
			high = middle - 1;
		}
	}
	return count;
}

/* A group has at most 129 levels (IPv6 prefix lengths 0 to 128): at most 8 markers. */
#define MARKERS_MAX 8

static uint32_t LowestOf(uint32_t a, uint32_t b)
{
	return a < b ? a : b;
}

static struct IndexSlot *FindOrAddSlot(const struct RuleList *list,
				       struct IndexView *view,
				       uint32_t groupIndex, uint32_t level,
				       uint32_t position)
{
	struct Key key;
	uint32_t hash =
		KeyOfEntry(list, view, groupIndex, level, position, &key);
	struct IndexSlot *slot = FindSlot(list, view, &key, hash);
	uint32_t at = hash & view->SlotMask;

	if (slot)
		return slot;
	while (view->Slots[at].Rep != NFRE_NO_POSITION)
		at = (at + 1) & view->SlotMask;
	slot = &view->Slots[at];
	slot->Hash = hash;
	slot->Group = groupIndex;
	slot->Level = level;
	slot->Rep = position;
	slot->Own = NFRE_NO_POSITION;
	slot->Best = NFRE_NO_POSITION;
	return slot;
}

/* The item's prefix (its lowest position), its markers, and the all-zero peer entry. */
static void AddItem(const struct RuleList *list, struct IndexView *view,
		    const struct BuildItem *item)
{
	const struct IndexGroup *group = &view->Groups[item->Group];
	uint32_t markers[MARKERS_MAX], count, i;
	struct IndexSlot *slot;

	slot = FindOrAddSlot(list, view, item->Group, item->Level,
			     item->Position);
	slot->Own = LowestOf(slot->Own, item->Position);
	count = MarkerLevels(item->Level, group->LevelCount, markers);
	for (i = 0; i < count; i++)
		FindOrAddSlot(list, view, item->Group, markers[i],
			      item->Position);
	slot = FindOrAddSlot(list, view, item->Group, LEVEL_ANY_REMOTE,
			     item->Position);
	slot->Best = LowestOf(slot->Best, item->Position);
}

/* Every prefix and marker learns the lowest position among the prefixes that contain it. */
static void SettleBest(const struct RuleList *list, struct IndexView *view)
{
	uint32_t at, level;

	for (at = 0; at <= view->SlotMask; at++) {
		struct IndexSlot *slot = &view->Slots[at];
		uint32_t best = NFRE_NO_POSITION;

		if (slot->Rep == NFRE_NO_POSITION ||
		    slot->Level == LEVEL_ANY_REMOTE)
			continue;
		for (level = 0; level <= slot->Level; level++) {
			struct Key key;
			uint32_t hash = KeyOfEntry(list, view, slot->Group,
						   level, slot->Rep, &key);
			const struct IndexSlot *shorter =
				FindSlot(list, view, &key, hash);

			if (shorter)
				best = LowestOf(best, shorter->Own);
		}
		slot->Best = best;
		KmCondResched();
	}
}

/*
 * Gives each sorted item its group (in shape order) and level, and returns the number of
 * groups, with the number of levels in *levels. With `groups` and `levelMasks` also fills
 * them.
 */
static uint32_t GroupItems(struct BuildItem *items, uint32_t count,
			   unsigned int words, struct IndexGroup *groups,
			   uint32_t (*levelMasks)[NFRE_ADDRESS_WORDS],
			   uint32_t *levels)
{
	uint32_t groupCount = 0, levelCount = 0, i;

	for (i = 0; i < count; i++) {
		struct BuildItem *item = &items[i];
		bool newGroup =
			i == 0 || memcmp(&item->Shape, &items[i - 1].Shape,
					 sizeof(item->Shape)) != 0;
		bool newLevel = newGroup || item->Length != items[i - 1].Length;
		struct IndexGroup *group;

		if (newGroup && groups) {
			group = &groups[groupCount];
			memcpy(group->LocalMask, item->Shape.LocalMask,
			       sizeof(group->LocalMask));
			group->Fields = item->Shape.Fields;
			group->MinPosition = item->Position;
			group->LevelsStart = levelCount;
			group->LevelCount = 0;
		}
		groupCount += newGroup;
		group = groups ? &groups[groupCount - 1] : NULL;
		if (newLevel && group) {
			if (item->Shape.Fields & SHAPE_PREFIX)
				PrefixMask(item->Length, words,
					   levelMasks[levelCount]);
			else
				memcpy(levelMasks[levelCount],
				       item->Shape.RemoteMask,
				       sizeof(levelMasks[levelCount]));
			group->LevelCount++;
		}
		levelCount += newLevel;
		item->Group = groupCount - 1;
		item->Level = newGroup ? 0 : items[i - 1].Level + newLevel;
		if (group)
			group->MinPosition =
				LowestOf(group->MinPosition, item->Position);
	}
	*levels = levelCount;
	return groupCount;
}

/* Slots the grouped items need at most: prefix, markers and all-zero peer entry each. */
static uint64_t SlotsNeeded(const struct BuildItem *items, uint32_t count)
{
	uint64_t slots = 0;
	uint32_t first, end, i;

	for (first = 0; first < count; first = end) {
		uint32_t levelCount;

		for (end = first;
		     end < count && items[end].Group == items[first].Group;
		     end++)
			;
		levelCount = items[end - 1].Level + 1;
		for (i = first; i < end; i++)
			slots += 2 +
				 MarkerLevels(items[i].Level, levelCount, NULL);
	}
	return slots;
}

static uint32_t TableSize(uint64_t entries)
{
	uint32_t size = 8;

	/* At most half full, so that a probe that misses stops soon. */
	while (size < 2 * entries)
		size *= 2;
	return size;
}

static struct IndexSlot *AllocateSlots(uint32_t count)
{
	struct IndexSlot *slots = AllocatePool(
		KM_POOL_PAGED, (size_t)count * sizeof(*slots), NFRE_POOL_TAG);
	uint32_t i;

	for (i = 0; slots && i < count; i++)
		slots[i].Rep = NFRE_NO_POSITION;
	return slots;
}

/*
 * Moves the slots into a table sized for the slots in use: the first table is sized for the
 * most a set can need, and markers and all-zero peer entries shared by many rules leave most
 * of it empty. Keeps the first table when the smaller one cannot be had.
 */
static void CompactSlots(struct IndexView *view)
{
	uint32_t used = 0, size, at, to;
	struct IndexSlot *slots;

	for (at = 0; at <= view->SlotMask; at++)
		used += view->Slots[at].Rep != NFRE_NO_POSITION;
	size = TableSize(used);
	if (size > view->SlotMask)
		return;
	slots = AllocateSlots(size);
	if (!slots)
		return;
	for (at = 0; at <= view->SlotMask; at++) {
		if (view->Slots[at].Rep == NFRE_NO_POSITION)
			continue;
		for (to = view->Slots[at].Hash & (size - 1);
		     slots[to].Rep != NFRE_NO_POSITION;
		     to = (to + 1) & (size - 1))
			;
		slots[to] = view->Slots[at];
	}
	FreePool(view->Slots, NFRE_POOL_TAG);
	view->Slots = slots;
	view->SlotMask = size - 1;
}

static int SortGroups(struct IndexView *view, uint32_t *order)
{
	struct GroupOrder *byPosition;
	uint32_t i;

	byPosition = AllocatePool(
		KM_POOL_PAGED, (size_t)view->GroupCount * sizeof(*byPosition),
		NFRE_POOL_TAG);
	if (!byPosition)
		return -ENOMEM;
	for (i = 0; i < view->GroupCount; i++) {
		byPosition[i].MinPosition = view->Groups[i].MinPosition;
		byPosition[i].Group = i;
	}
	KmSort(byPosition, view->GroupCount, sizeof(*byPosition),
	       CompareGroupOrder);
	for (i = 0; i < view->GroupCount; i++)
		order[i] = byPosition[i].Group;
	FreePool(byPosition, NFRE_POOL_TAG);
	view->Order = order;
	return 0;
}

static int BuildView(const struct RuleList *list, bool portsRead,
		     struct BuildItem *items, struct IndexView *view)
{
	uint32_t count = list->Count, groupCount, levelCount, slotCount, i;
	uint32_t(*levelMasks)[NFRE_ADDRESS_WORDS];
	struct IndexGroup *groups;
	uint32_t *order;
	size_t size;

	for (i = 0; i < count; i++) {
		ShapeOf(&list->Entries[i], list->Words, portsRead, &items[i]);
		items[i].Position = i;
		KmCondResched();
	}
	KmSort(items, count, sizeof(*items), CompareItems);
	groupCount =
		GroupItems(items, count, list->Words, NULL, NULL, &levelCount);
	slotCount = TableSize(SlotsNeeded(items, count));

	/* Groups, level masks and order in one block, all of 32-bit words. */
	size = (size_t)groupCount * sizeof(*groups) +
	       (size_t)levelCount * sizeof(*levelMasks) +
	       (size_t)groupCount * sizeof(*order);
	view->Block = AllocatePool(KM_POOL_PAGED, size, NFRE_POOL_TAG);
	view->Slots = AllocateSlots(slotCount);
	if (!view->Block || !view->Slots)
		return -ENOMEM;
	groups = view->Block;
	levelMasks = (uint32_t(*)[NFRE_ADDRESS_WORDS])(groups + groupCount);
	order = (uint32_t *)(levelMasks + levelCount);
	view->SlotMask = slotCount - 1;
	GroupItems(items, count, list->Words, groups, levelMasks, &levelCount);
	view->Groups = groups;
	view->GroupCount = groupCount;
	view->LevelMasks = (const uint32_t(*)[NFRE_ADDRESS_WORDS])levelMasks;
	if (SortGroups(view, order))
		return -ENOMEM;
	for (i = 0; i < count; i++) {
		AddItem(list, view, &items[i]);
		KmCondResched();
	}
	CompactSlots(view);
	SettleBest(list, view);
	return 0;
}

void RuleIndex_Free(struct RuleIndex *index)
{
	unsigned int v;

	if (!index)
		return;
	for (v = 0; v < VIEW_COUNT; v++) {
		FreePool(index->Views[v].Slots, NFRE_POOL_TAG);
		FreePool(index->Views[v].Block, NFRE_POOL_TAG);
	}
	FreePool(index, NFRE_POOL_TAG);
}

int RuleIndex_Build(struct RuleList *list)
{
	struct RuleIndex *index = NULL;
	struct BuildItem *items = NULL;
	unsigned int v;
	int err = 0;

	list->Index = NULL;
	if (list->Count < INDEX_MIN_ENTRIES)
		return 0;
	index = AllocatePool(KM_POOL_NONPAGED, sizeof(*index), NFRE_POOL_TAG);
	if (!index)
		return -ENOMEM;
	memset(index, 0, sizeof(*index));
	items = AllocatePool(KM_POOL_PAGED,
			     (size_t)list->Count * sizeof(*items),
			     NFRE_POOL_TAG);
	if (!items) {
		err = -ENOMEM;
		goto out;
	}
	for (v = 0; v < VIEW_COUNT && !err; v++)
		err = BuildView(list, v == VIEW_PORTS_READ, items,
				&index->Views[v]);
out:
	FreePool(items, NFRE_POOL_TAG);
	if (err) {
		RuleIndex_Free(index);
		return err;
	}
	list->Index = index;
	return 0;
}
