/*
 * Holds the active firewall rules as a list of reference-counted tokens and replaces that list as
 * a whole. AddRule and RemoveRule queue modifications in a transaction, or make and commit one of
 * their own when given none. A commit copies the active list, applies the modifications to the
 * copy, hands the result to the rule proxy and swaps it in if the proxy accepts it. m_CommitMutex
 * admits one commit at a time, and m_ListMutex guards m_Active for short copies and swaps. In the
 * other direction, ReportExistingRules reads the proxy's rules, matches them with the active list
 * and reports each token. Initialize must have obtained the proxy before rules can be committed or
 * refreshed.
 */
#include "NetworkFilteringImplementation.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "NpmRule.h"
#include "Trace.h"

// Tokens, transactions and the arrays here are allocated and freed under this tag. The rule array
// from the proxy has a tag of its own.
inline constexpr uint32_t NFI_POOL_TAG = PoolTag("NfiT");

// A rule's identity is the address of its token, so two tokens with equal rules are still
// different entries. The memory goes back to the pool with the last reference.
struct NfiRuleToken {
    std::atomic<int32_t> References;
    NpmRule Rule;
};

namespace {
enum ModificationKind : uint8_t {
    ModificationAdd = 1,
    ModificationRemove = 2,
};

// A queued change. It owns one reference on the token until it is taken out or the transaction is
// freed.
struct Modification {
    NfiRuleToken *Token;
    uint8_t Kind;
};
} // namespace

// The items from Taken up to Count are still to be applied and own their references. Those before
// Taken have passed theirs on. The mutex guards the array and its counters.
struct NfiTransaction {
    OwnedMutex Mutex;
    Modification *Items;
    uint32_t Count;
    uint32_t Capacity;
    uint32_t Taken;
};

namespace {
// Copies the rule, so the caller's need not outlive the call, and returns the token with one
// reference, which belongs to the caller. Null when memory runs out.
NfiRuleToken *NewToken(const NpmRule *rule)
{
    auto *token = static_cast<NfiRuleToken *>(AllocatePool(PagedPool, sizeof(NfiRuleToken), NFI_POOL_TAG));
    if (token != nullptr) {
        // Pool memory is raw, so the atomic has to be constructed in place before its first use.
        new (&token->References) std::atomic<int32_t>(1);
        std::memcpy(&token->Rule, rule, sizeof(NpmRule));
    }
    return token;
}

NfiRuleToken *Reference(NfiRuleToken *token)
{
    // Relaxed order is enough because the caller already holds a reference, so the token cannot be
    // freed meanwhile.
    token->References.fetch_add(1, std::memory_order_relaxed);
    return token;
}

void Dereference(NfiRuleToken *token)
{
    // fetch_sub returns the count before the decrement, so 1 marks the last reference. The
    // acquire-release order makes what other holders did with the token happen before it is freed.
    if (token->References.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        FreePool(token, NFI_POOL_TAG);
    }
}

// Room for `needed` entries; false when it cannot be had.
template <class T> bool Reserve(T **items, uint32_t *capacity, uint32_t needed)
{
    // A need of 0 ends here, so copying an empty list allocates nothing.
    if (needed <= *capacity) {
        return true;
    }
    // At least 16 entries, then doubling, so that repeated appends stay cheap: capacity 0 with 1
    // needed gives 16, 16 with 17 needed gives 32, and 16 with 40 needed gives 40. The sum is done
    // in 64 bits so that doubling cannot wrap.
    uint64_t grown = std::max<uint64_t>({16, uint64_t(*capacity) * 2, needed});
    // Keeps the size in bytes within 32 bits. For 8-byte pointers that allows 536870911 entries.
    if (grown > UINT32_MAX / sizeof(T)) {
        return false;
    }
    auto *bigger = static_cast<T *>(AllocatePool(PagedPool, size_t(grown) * sizeof(T), NFI_POOL_TAG));
    if (bigger == nullptr) {
        return false;
    }
    if (*items != nullptr) {
        // The count in use is not known here, so the whole old capacity is copied. When the
        // allocation fails, the old array is left as it was.
        std::memcpy(bigger, *items, size_t(*capacity) * sizeof(T));
        FreePool(*items, NFI_POOL_TAG);
    }
    *items = bigger;
    *capacity = uint32_t(grown);
    return true;
}

// On success the list takes over the caller's reference. On false the reference stays with the
// caller, who must drop it.
bool Append(NfiTokenList *list, NfiRuleToken *token)
{
    if (!Reserve(&list->Tokens, &list->Capacity, list->Count + 1)) {
        return false;
    }
    list->Tokens[list->Count++] = token;
    return true;
}

// Drops the list's references and leaves it empty. Tokens that others still hold stay alive.
void FreeList(NfiTokenList *list)
{
    for (uint32_t i = 0; i < list->Count; i++) {
        Dereference(list->Tokens[i]);
    }
    FreePool(list->Tokens, NFI_POOL_TAG);
    *list = NfiTokenList{};
}

// A copy of the list, each entry with its own reference.
bool CopyList(const NfiTokenList &from, NfiTokenList *to)
{
    *to = NfiTokenList{};
    if (!Reserve(&to->Tokens, &to->Capacity, from.Count)) {
        return false;
    }
    for (uint32_t i = 0; i < from.Count; i++) {
        to->Tokens[i] = Reference(from.Tokens[i]);
    }
    // The count is set last. When no room could be had, the copy is left empty.
    to->Count = from.Count;
    return true;
}

void FreeTransaction(NfiTransaction *transaction)
{
    // Starts at Taken because the references of earlier items now belong to whoever took them.
    // After a complete commit nothing is left to drop, and after an abort every queued item is.
    for (uint32_t i = transaction->Taken; i < transaction->Count; i++) {
        Dereference(transaction->Items[i].Token);
    }
    FreePool(transaction->Items, NFI_POOL_TAG);
    DestroyOwnedMutex(&transaction->Mutex);
    FreePool(transaction, NFI_POOL_TAG);
}

// The next modification, taken out of the transaction (its reference passes to the caller).
bool TakeModification(NfiTransaction *transaction, Modification *modification)
{
    AcquireOwnedMutex(&transaction->Mutex);
    bool taken = transaction->Taken < transaction->Count;
    if (taken) {
        *modification = transaction->Items[transaction->Taken++];
    }
    ReleaseOwnedMutex(&transaction->Mutex);
    return taken;
}

// Applies the modifications to `list` in order: adds append, removes drop the entry holding that
// very token (a token not in the list is ignored). Removes are gathered and applied in one pass
// so a large commit stays linear in the list's length.
STATUS ApplyModifications(NfiTransaction *transaction, NfiTokenList *list)
{
    NfiTokenList removed;
    Modification modification;
    STATUS status = STATUS_SUCCESS;
    while (TakeModification(transaction, &modification)) {
        // Either list takes over the modification's reference. Leaving the removes until after the
        // adds gives the same result as strict order, since AddRule queues each add with a new
        // token and no remove of it can come earlier.
        NfiTokenList *target = modification.Kind == ModificationAdd ? list : &removed;
        if (!Append(target, modification.Token)) {
            // The modification has left the transaction, so its reference must be dropped here.
            // Those not yet taken are dropped when the transaction is freed.
            Dereference(modification.Token);
            status = STATUS_INSUFFICIENT_RESOURCES;
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to allocate memory for rule entry");
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to apply rule modification mod=%d %!STATUS!",
                     int(modification.Kind), status);
            break;
        }
    }
    // After a failure the list is left half changed, which is harmless because CommitTransaction
    // works on a copy and discards it.
    if (QV_SUCCESS(status) && removed.Count != 0) {
        // Sorted by address for the binary search below.
        std::sort(removed.Tokens, removed.Tokens + removed.Count);
        uint32_t kept = 0;
        for (uint32_t i = 0; i < list->Count; i++) {
            NfiRuleToken *token = list->Tokens[i];
            if (std::binary_search(removed.Tokens, removed.Tokens + removed.Count, token)) {
                // Drops the active list's reference. The one held by the removal entry goes with
                // FreeList below, so a token queued twice for removal is still balanced.
                Dereference(token);
            } else {
                // Closes the gaps in place: from A, B, C with B removed, A stays at 0, C moves to
                // 1 and the count becomes 2. kept does not run ahead of i, so no unread entry is
                // overwritten.
                list->Tokens[kept++] = token;
            }
        }
        list->Count = kept;
    }
    FreeList(&removed);
    return status;
}
} // namespace

const NpmRule *NfiTokenRule(NfiRuleToken *token)
{
    return &token->Rule;
}

NetworkFilteringImplementation::NetworkFilteringImplementation(ComponentContext *owner) : ObjectBase(owner)
{
    InitializeOwnedMutex(&m_ListMutex);
    InitializeOwnedMutex(&m_CommitMutex);
}

NetworkFilteringImplementation::~NetworkFilteringImplementation()
{
    // The proxy is null when Initialize did not obtain one.
    if (m_Proxy != nullptr) {
        m_Proxy->Release();
    }
    FreeList(&m_Active);
    DestroyOwnedMutex(&m_CommitMutex);
    DestroyOwnedMutex(&m_ListMutex);
}

STATUS NetworkFilteringImplementation::QueryInterface(uint32_t interfaceId, void **object)
{
    STATUS status = FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "QueryInterface failed: %!STATUS!", status);
    }
    return status;
}

STATUS NetworkFilteringImplementation::Initialize()
{
    // The reference on the proxy is kept for the life of this object and released in the
    // destructor.
    STATUS status = GetNetworkRuleProxy(static_cast<ComponentContext *>(GetOwner()), &m_Proxy);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY,
                 "Failed to get Network Rule Proxies ISingleton interface: %!STATUS!", status);
    }
    return status;
}

STATUS NetworkFilteringImplementation::BeginTransaction(NfiTransaction **transaction)
{
    auto *made = static_cast<NfiTransaction *>(AllocatePool(PagedPool, sizeof(NfiTransaction), NFI_POOL_TAG));
    *transaction = made;
    if (made == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to allocate memory");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    InitializeOwnedMutex(&made->Mutex);
    // Pool memory has no defined content, so each field is set by hand. The null array and zero
    // capacity make the first append allocate.
    made->Items = nullptr;
    made->Count = made->Capacity = made->Taken = 0;
    return STATUS_SUCCESS;
}

// Queues the change with a reference of its own. The caller keeps its reference whether this
// succeeds or not.
STATUS NetworkFilteringImplementation::AppendModification(NfiTransaction *transaction, NfiRuleToken *token,
                                                          uint8_t kind)
{
    AcquireOwnedMutex(&transaction->Mutex);
    bool room = Reserve(&transaction->Items, &transaction->Capacity, transaction->Count + 1);
    if (room) {
        transaction->Items[transaction->Count++] = Modification{Reference(token), kind};
    }
    ReleaseOwnedMutex(&transaction->Mutex);
    if (!room) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to allocate memory for rule modification entry");
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY,
                 kind == ModificationAdd ? "Failed to append rule modification (add): %!STATUS!"
                                         : "Failed to append rule modification (remove): %!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// Ends a transaction that AddRule or RemoveRule began itself, and consumes it on both paths. If
// queueing had failed, it is aborted and that earlier status is returned.
STATUS NetworkFilteringImplementation::FinishOwnTransaction(NfiTransaction *own, STATUS status)
{
    if (QV_FAILED(status)) {
        AbortTransaction(own);
        return status;
    }
    status = CommitTransaction(own);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "CommitTransaction failed: %!STATUS!", status);
    }
    return status;
}

STATUS NetworkFilteringImplementation::AddRule(NfiTransaction *transaction, const NpmRule *rule,
                                               const uint8_t *, NfiRuleToken **token)
{
    *token = nullptr;
    NfiTransaction *own = nullptr;
    if (transaction == nullptr) {
        STATUS status = BeginTransaction(&own);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "BeginTransaction failed: %!STATUS!", status);
            return status;
        }
        transaction = own;
    }
    // The new token's one reference is meant for the caller. Queueing adds a second, which the
    // commit passes on to the active list.
    NfiRuleToken *made = NewToken(rule);
    STATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (made == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to allocate memory");
    } else {
        status = AppendModification(transaction, made, ModificationAdd);
        if (QV_FAILED(status)) {
            Dereference(made);
            // Cleared so that the clean-up after the transaction does not drop the same reference
            // again.
            made = nullptr;
        }
    }
    if (own != nullptr) {
        status = FinishOwnTransaction(own, status);
        // A failed commit has already dropped the transaction's reference, so this frees the token
        // and the caller gets null.
        if (QV_FAILED(status) && made != nullptr) {
            Dereference(made);
            made = nullptr;
        }
    }
    *token = made;
    return status;
}

STATUS NetworkFilteringImplementation::RemoveRule(NfiTransaction *transaction, NfiRuleToken *token)
{
    NfiTransaction *own = nullptr;
    if (transaction == nullptr) {
        STATUS status = BeginTransaction(&own);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "BeginTransaction failed: %!STATUS!", status);
            // The caller's reference is used up even when no transaction can be begun.
            ReleaseToken(token);
            return status;
        }
        transaction = own;
    }
    // A transaction passed in by the caller stays open after this error. In that case own is null,
    // which AbortTransaction accepts.
    if (token == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Received an invalid rule token (null)");
        // The transaction begun here would otherwise be lost.
        AbortTransaction(own);
        return STATUS_INVALID_PARAMETER_1;
    }
    STATUS status = AppendModification(transaction, token, ModificationRemove);
    // Must follow the queueing: the modification now has its own reference, and dropping the
    // caller's first could free the token while it is still needed. It is dropped on failure too.
    Dereference(token);
    if (own != nullptr) {
        status = FinishOwnTransaction(own, status);
    }
    return status;
}

void NetworkFilteringImplementation::ReleaseToken(NfiRuleToken *token)
{
    if (token == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Received an invalid rule token (null)");
        return;
    }
    Dereference(token);
}

NfiRuleToken *NetworkFilteringImplementation::ReferenceToken(NfiRuleToken *token)
{
    // The token must not be null, and the caller must already hold a reference on it.
    return Reference(token);
}

void NetworkFilteringImplementation::AbortTransaction(NfiTransaction *transaction)
{
    if (transaction != nullptr) {
        FreeTransaction(transaction);
    }
}

STATUS NetworkFilteringImplementation::CommitTransaction(NfiTransaction *transaction)
{
    if (transaction == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Received an invalid transaction token (null)");
        return STATUS_INVALID_PARAMETER;
    }
    // Held from the copy to the swap. Otherwise two commits could start from the same list and the
    // later swap would lose the changes of the earlier one. m_ListMutex is taken inside it, so
    // code that needs both must keep this order.
    AcquireOwnedMutex(&m_CommitMutex);
    NfiTokenList next;
    // Held for the copy alone, so snapshots need not wait while the proxy is setting the rules.
    AcquireOwnedMutex(&m_ListMutex);
    bool copied = CopyList(m_Active, &next);
    ReleaseOwnedMutex(&m_ListMutex);
    STATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (!copied) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to allocate memory for rule entry");
    } else {
        status = ApplyModifications(transaction, &next);
    }
    if (QV_SUCCESS(status)) {
        // The proxy must accept the rules before the swap. If it refuses, m_Active still holds the
        // previous set.
        status = FlushRules(next);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to flush active rules to userspace %!STATUS!",
                     status);
        } else {
            AcquireOwnedMutex(&m_ListMutex);
            // After the swap next holds the old list, whose references are dropped below once both
            // mutexes are free.
            std::swap(m_Active, next);
            ReleaseOwnedMutex(&m_ListMutex);
        }
    }
    ReleaseOwnedMutex(&m_CommitMutex);
    FreeList(&next);
    FreeTransaction(transaction);
    return status;
}

STATUS NetworkFilteringImplementation::SnapshotActiveRules(NfiTokenList *snapshot)
{
    AcquireOwnedMutex(&m_ListMutex);
    // Each entry of the snapshot has its own reference, so its rules stay valid after the mutex is
    // released, even if a commit removes them. ReleaseSnapshot must give these references back.
    bool copied = CopyList(m_Active, snapshot);
    ReleaseOwnedMutex(&m_ListMutex);
    if (!copied) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to allocate memory for Active Rules snapshot");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

void NetworkFilteringImplementation::ReleaseSnapshot(NfiTokenList *snapshot)
{
    FreeList(snapshot);
}

STATUS NetworkFilteringImplementation::FlushRules(const NfiTokenList &list)
{
    if (m_Proxy == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to retrieve NetworkRuleProxy");
        return STATUS_UNSUCCESSFUL;
    }
    const NpmRule **rules = nullptr;
    // An empty list is passed on as count 0 with a null array, so removing the last rule also
    // reaches the proxy.
    if (list.Count != 0) {
        rules = static_cast<const NpmRule **>(
            AllocatePool(PagedPool, size_t(list.Count) * sizeof(NpmRule *), NFI_POOL_TAG));
        if (rules == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY,
                     "Failed to allocate memory for rule modification entry");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        for (uint32_t i = 0; i < list.Count; i++) {
            // Points into the tokens without copying. The list's references keep the rules alive
            // during the call.
            rules[i] = &list.Tokens[i]->Rule;
        }
    }
    STATUS status = m_Proxy->SetRules(list.Count, rules);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "NetworkRuleProxy failed to set the rules: %!STATUS!",
                 status);
    }
    FreePool(rules, NFI_POOL_TAG);
    return status;
}

// Replaces the active list with the proxy's rules, compared position by position. With A, B active
// and A, C reported, A keeps its token, B is dropped with a warning and C gets a new token.
STATUS NetworkFilteringImplementation::UpdateActiveRules(const NpmRule *rules, uint32_t count)
{
    AcquireOwnedMutex(&m_ListMutex);
    // The first fill of an empty list is expected, so its additions are not logged as surprises.
    const bool wasEmpty = m_Active.Count == 0;
    NfiTokenList next;
    STATUS status = STATUS_SUCCESS;
    uint32_t current = 0;
    for (uint32_t i = 0; i < count && QV_SUCCESS(status); i++) {
        // An equal rule keeps its existing token, so tokens that callers already hold still name
        // entries of the active list.
        if (current < m_Active.Count && NpmRuleEqual(&m_Active.Tokens[current]->Rule, &rules[i])) {
            status = Append(&next, Reference(m_Active.Tokens[current])) ? STATUS_SUCCESS
                                                                        : STATUS_INSUFFICIENT_RESOURCES;
            current++;
            continue;
        }
        if (current < m_Active.Count) {
            QV_TRACE(TRACE_WARNING, FAC_NETWORK_POLICY, "Unexpected active rule removal from PF");
            current++;
        }
        if (!wasEmpty) {
            QV_TRACE(TRACE_WARNING, FAC_NETWORK_POLICY, "Unexpected active rule addition from PF");
        }
        NfiRuleToken *token = NewToken(&rules[i]);
        if (token == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to allocate memory");
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else if (!Append(&next, token)) {
            Dereference(token);
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to allocate memory for rule entry");
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (QV_SUCCESS(status)) {
        // Active rules beyond the end of the reported ones are gone too. They are only logged
        // here, since the new list does not contain them.
        for (; current < m_Active.Count; current++) {
            QV_TRACE(TRACE_WARNING, FAC_NETWORK_POLICY, "Unexpected active rule removal from PF");
        }
        std::swap(m_Active, next);
    }
    ReleaseOwnedMutex(&m_ListMutex);
    // Frees the old list after the swap or, after a failure, the unfinished new one. In the latter
    // case m_Active is unchanged.
    FreeList(&next);
    return status;
}

STATUS NetworkFilteringImplementation::RefreshActiveRules()
{
    if (m_Proxy == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to retrieve NetworkRuleProxy");
        return STATUS_UNSUCCESSFUL;
    }
    NpmRule *rules = nullptr;
    uint32_t count = 0;
    STATUS status = m_Proxy->GetRules(&rules, &count);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_WARNING, FAC_NETWORK_POLICY, "Failed to fetch network containment rules: %!STATUS!",
                 status);
        return status;
    }
    status = UpdateActiveRules(rules, count);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to update active rules: %!STATUS!", status);
    }
    // The tokens hold copies of the rules, so the proxy's array can go whether or not the update
    // succeeded. It must be freed under the proxy's tag.
    FreePool(rules, NETWORK_RULE_PROXY_POOL_TAG);
    return status;
}

STATUS NetworkFilteringImplementation::ReportExistingRules(IExistingRuleReceiver *receiver)
{
    STATUS status = RefreshActiveRules();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to refresh active rules from userspace");
        return status;
    }
    NfiTokenList snapshot;
    // The receiver is called on a snapshot, so no mutex of this object is held during its calls.
    status = SnapshotActiveRules(&snapshot);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to snapshot active rules");
        return status;
    }
    for (uint32_t i = 0; i < snapshot.Count; i++) {
        // A reference apart from the snapshot's, which ReleaseSnapshot drops below. It keeps the
        // token valid for the receiver, which gets its address as a number.
        NfiRuleToken *token = Reference(snapshot.Tokens[i]);
        status = receiver->ReportExistingRule(&token->Rule, reinterpret_cast<uint64_t>(token));
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failure while reporting rule %lu: %!STATUS!",
                     static_cast<unsigned long>(i), status);
            // The first failure ends the reporting, and its status is returned.
            break;
        }
    }
    ReleaseSnapshot(&snapshot);
    return status;
}

const NfiFactory CreateFilteringImplementation = CreateNfiOf<NetworkFilteringImplementation>;
