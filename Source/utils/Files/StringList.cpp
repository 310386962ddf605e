/*
 * Keeps copies of counted strings in a list whose head belongs to the caller. Adding allocates one
 * node and links it at the tail, lookup walks from the head until it comes back to it, and freeing
 * unlinks and releases nodes until none is left.
 */
#include "StringList.h"

#include <cstring>

#include "Pool.h"
#include "Rtl.h"
#include "Trace.h"

namespace {

constexpr uint32_t POOL_TAG_STRING_LIST = PoolTag("QVsl");

// One allocation: the link, the header and the text behind them.
struct StringListNode {
    // Must stay the first member, because NodeOf takes a link's address for the node's.
    LIST_ENTRY Link;
    UNICODE_STRING String;
    WCHAR Text[1];
};

StringListNode *NodeOf(const LIST_ENTRY *link)
{
    return reinterpret_cast<StringListNode *>(const_cast<LIST_ENTRY *>(link));
}

} // namespace

STATUS UnicodeStringListAdd(UNICODE_STRING_LIST *list, PCUNICODE_STRING string)
{
    // Length counts bytes: "ab" needs 4 for the text and 2 for the terminator behind the header.
    size_t bytes = offsetof(StringListNode, Text) + string->Length + sizeof(WCHAR);
    auto *node = static_cast<StringListNode *>(AllocatePool(PagedPool, bytes, POOL_TAG_STRING_LIST));
    if (node == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't allocate a unicode string list node");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (string->Length != 0) {
        std::memcpy(node->Text, string->Buffer, string->Length);
    }
    node->Text[string->Length / sizeof(WCHAR)] = 0;
    node->String = UNICODE_STRING{string->Length, USHORT(string->Length + sizeof(WCHAR)), node->Text};
    InsertTailList(list, &node->Link);
    return STATUS_SUCCESS;
}

bool UnicodeStringListContains(const UNICODE_STRING_LIST *list, PCUNICODE_STRING string, bool caseInsensitive)
{
    for (const LIST_ENTRY *link = list->Flink; link != list; link = link->Flink) {
        if (RtlEqualUnicodeString(&NodeOf(link)->String, string, caseInsensitive)) {
            return true;
        }
    }
    return false;
}

void UnicodeStringListFree(UNICODE_STRING_LIST *list)
{
    while (!IsListEmpty(list)) {
        FreePool(NodeOf(RemoveHeadList(list)), POOL_TAG_STRING_LIST);
    }
}
