/*
 * Intrusive doubly linked lists for the module cores: hash chains, pending lists, member
 * lists. A list head and an entry are the same structure; an empty list (or an entry that is
 * on no list, after KmList_Init or KmList_RemoveInit) points to itself, so membership can be
 * asked of an entry.
 *
 * Kernel: the kernel's own list_head and its helpers (with their list debugging where the
 * kernel has it). User space: the same operations on a structure of the same shape.
 */
#ifndef TAVRIN_KM_COMMON_KM_LIST_H
#define TAVRIN_KM_COMMON_KM_LIST_H

#include "km_types.h"

#ifdef __KERNEL__
#include <linux/list.h>

typedef struct list_head KmListEntry;

static inline void KmList_Init(KmListEntry *entry)
{
	INIT_LIST_HEAD(entry);
}

static inline void KmList_AddHead(KmListEntry *head, KmListEntry *entry)
{
	list_add(entry, head);
}

static inline void KmList_AddTail(KmListEntry *head, KmListEntry *entry)
{
	list_add_tail(entry, head);
}

static inline void KmList_RemoveInit(KmListEntry *entry)
{
	list_del_init(entry);
}

static inline bool KmList_IsEmpty(const KmListEntry *head)
{
	return list_empty(head);
}
#else
typedef struct KmListEntry {
	struct KmListEntry *next;
	struct KmListEntry *prev;
} KmListEntry;

static inline void KmList_Init(KmListEntry *entry)
{
	entry->next = entry;
	entry->prev = entry;
}

static inline void KmList_Insert(KmListEntry *entry, KmListEntry *prev,
				 KmListEntry *next)
{
	next->prev = entry;
	entry->next = next;
	entry->prev = prev;
	prev->next = entry;
}

static inline void KmList_AddHead(KmListEntry *head, KmListEntry *entry)
{
	KmList_Insert(entry, head, head->next);
}

static inline void KmList_AddTail(KmListEntry *head, KmListEntry *entry)
{
	KmList_Insert(entry, head->prev, head);
}

static inline void KmList_RemoveInit(KmListEntry *entry)
{
	entry->prev->next = entry->next;
	entry->next->prev = entry->prev;
	KmList_Init(entry);
}

static inline bool KmList_IsEmpty(const KmListEntry *head)
{
	return head->next == head;
}
#endif

/* The structure of `type` whose `member` is `entry`. */
#define KM_CONTAINER_OF(entry, type, member) \
	((type *)((char *)(entry)-offsetof(type, member)))

/* Every entry of the list at `head`; the loop body must not remove `entry`. */
#define KM_LIST_FOR_EACH(entry, head) \
	for ((entry) = (head)->next; (entry) != (head); (entry) = (entry)->next)

/* Every entry, where the body may remove `entry` (`next` is kept ahead of it). */
#define KM_LIST_FOR_EACH_SAFE(entry, next, head)             \
	for ((entry) = (head)->next, (next) = (entry)->next; \
	     (entry) != (head); (entry) = (next), (next) = (entry)->next)

#endif /* TAVRIN_KM_COMMON_KM_LIST_H */
