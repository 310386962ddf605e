// Intrusive circular doubly linked list: the link that lookaside chains, hash buckets and work
// queues embed at the start of their records. An empty list is a head that points at itself.
#pragma once

struct LIST_ENTRY {
    LIST_ENTRY *Flink;
    LIST_ENTRY *Blink;
};

inline void InitializeListHead(LIST_ENTRY *head)
{
    head->Flink = head;
    head->Blink = head;
}

inline bool IsListEmpty(const LIST_ENTRY *head)
{
    return head->Flink == head;
}

inline void InsertTailList(LIST_ENTRY *head, LIST_ENTRY *entry)
{
    LIST_ENTRY *last = head->Blink;
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}

// Links the entry directly behind the head (or behind any entry passed as the head).
inline void InsertHeadList(LIST_ENTRY *head, LIST_ENTRY *entry)
{
    LIST_ENTRY *first = head->Flink;
    entry->Flink = first;
    entry->Blink = head;
    first->Blink = entry;
    head->Flink = entry;
}

inline void RemoveEntryList(LIST_ENTRY *entry)
{
    LIST_ENTRY *next = entry->Flink;
    LIST_ENTRY *previous = entry->Blink;
    previous->Flink = next;
    next->Blink = previous;
}

// Unlinks and returns the first entry; the list must not be empty.
inline LIST_ENTRY *RemoveHeadList(LIST_ENTRY *head)
{
    LIST_ENTRY *first = head->Flink;
    RemoveEntryList(first);
    return first;
}
