/*
 * Keeps the host's network rules in reference-counted containers and puts them in force through
 * transactions of the filtering implementation. A change builds a container; CommitContainer adds
 * its rules, takes out those of the container it replaces and links it into m_Committed.
 * DropReference ends a container's life, and CleanupContainerRules then takes its rules out of the
 * kernel or just lets go of their tokens. The first use creates the implementation and sorts the
 * rules already in force. m_ContainerLock guards the containers and the whitelist data; where both
 * locks are held, m_NfiLock is taken first.
 */
#include "NetworkPolicyManager.h"

#include <cstring>

#include "HostServices.h"
#include "PolicyRules.h"
#include "Trace.h"
#include "ValidateIpWhitelistChannelFileData.h"

namespace {
// Read at each attempt to create the implementation, so a change has no effect on one that already
// exists.
std::atomic<NfiFactory> g_NfiFactory{CreateFilteringImplementation};

inline constexpr uint32_t WHITELIST_POOL_TAG = PoolTag("NpmW");
} // namespace

void NetworkPolicyManager::SetNfiFactory(NfiFactory factory)
{
    g_NfiFactory.store(factory != nullptr ? factory : CreateFilteringImplementation);
}

NetworkPolicyManager::NetworkPolicyManager(ComponentContext *owner) : ObjectBase(owner)
{
    QvInitializeRwLock(&m_NfiLock);
    QvInitializeRwLock(&m_ContainerLock);
    InitializeListHead(&m_Committed);
    QvInitializeRundown(&m_Rundown);
}

NetworkPolicyManager::~NetworkPolicyManager()
{
    // Long-lived containers now only let go of their tokens: the host stays contained across a
    // restart of the agent, and the next start finds the rules in the kernel.
    m_ShuttingDown = true;
    if (m_Registry != nullptr) {
        if (m_WhitelistRegistration != nullptr) {
            m_Registry->UnregisterChannelNotification(m_WhitelistRegistration);
        }
        if (m_HbfwRegistration != nullptr) {
            m_Registry->UnregisterChannelNotification(m_HbfwRegistration);
        }
    }
    {
        // The hold ends with this block, before the lock itself is destroyed. Dropping the last
        // reference to a long-lived container leaves the kernel alone, because m_ShuttingDown is
        // already set; a container with references left stays listed and goes in the loop.
        WriteHold lock(&m_ContainerLock);
        DropReference(&m_Containment);
        DropReference(&m_Whitelist);
        DropReference(&m_Hbfw);
        ReleaseStale();
        // Holes nobody gave back stay in the kernel like the rest; the next start removes them.
        while (!IsListEmpty(&m_Committed)) {
            RuleContainer *container = ContainerOfLink(RemoveHeadList(&m_Committed));
            CleanupContainerRules(container, true);
            DeleteRuleContainer(container);
        }
    }
    FreePool(m_WhitelistData, WHITELIST_POOL_TAG);
    // Released after the containers, since CleanupContainerRules gives their tokens back through
    // m_Nfi.
    if (INetworkFilteringImplementation *nfi = m_Nfi.load()) {
        nfi->Release();
    }
    if (m_UidState != nullptr) {
        m_UidState->Release();
    }
    if (m_Registry != nullptr) {
        m_Registry->Release();
    }
    QvDestroyRwLock(&m_ContainerLock);
    QvDestroyRwLock(&m_NfiLock);
}

STATUS NetworkPolicyManager::Start()
{
    // A rundown that Stop has waited for is set up again before it is used.
    if (m_RanDown) {
        QvInitializeRundown(&m_Rundown);
        m_RanDown = false;
    }
    m_Started.store(true);
    // A failure here isn't final: ReadyNfi tries again at the next request, so Start still
    // succeeds.
    STATUS status = EnsureNfiReady();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_WARNING, FAC_NETWORK_POLICY, "NFI wasn't ready at start time: %!STATUS!", status);
    }
    return STATUS_SUCCESS;
}

STATUS NetworkPolicyManager::Stop()
{
    m_Started.store(false);
    if (!m_RanDown) {
        QvWaitForRundown(&m_Rundown);
        m_RanDown = true;
    }
    return STATUS_SUCCESS;
}

STATUS NetworkPolicyManager::ReceiveInterface(uint32_t classId, uint32_t interfaceId, void *pointer)
{
    if (classId != CLSID_Uid || interfaceId != IID_UidState) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Bad class / interface ID in ReceiveInterface: %08x %08x",
                 classId, interfaceId);
        return STATUS_INVALID_PARAMETER;
    }
    auto *state = static_cast<UidState *>(pointer);
    // The new reference is taken before the old one is given back, so receiving the same object
    // twice can't drop its last reference in between. A null pointer clears the state.
    if (state != nullptr) {
        state->AddRef();
    }
    UidState *old;
    {
        WriteHold lock(&m_ContainerLock);
        old = m_UidState;
        m_UidState = state;
    }
    if (old != nullptr) {
        old->Release();
    }
    return STATUS_SUCCESS;
}

// ---- The filtering implementation ----

STATUS NetworkPolicyManager::EnsureNfiReady()
{
    Operation operation(this);
    if (!operation) {
        return STATUS_UNSUCCESSFUL;
    }
    // CreateNfi stores m_Nfi before it has sorted the rules found. Taking the lock shared makes a
    // caller wait for that to finish, where a bare load could show an implementation that is later
    // withdrawn.
    QvAcquireRwLockShared(&m_NfiLock);
    const bool ready = m_Nfi.load() != nullptr;
    QvReleaseRwLock(&m_NfiLock);
    if (ready) {
        return STATUS_SUCCESS;
    }
    STATUS status = STATUS_SUCCESS;
    bool found = false;
    {
        WriteHold lock(&m_NfiLock);
        if (m_Nfi.load() == nullptr) {
            status = CreateNfi();
            found = QV_SUCCESS(status) && m_ContainmentFound;
        }
    }
    // The host was contained when the agent started.
    if (found) {
        // Called after m_NfiLock is released: ContainMachine comes back through EnsureNfiReady,
        // which takes that lock shared, sees m_Nfi set and returns. The result of the containment
        // does not change the status returned here.
        AdoptFoundContainment();
    }
    return status;
}

// Called with m_NfiLock held for writing. While the implementation reports the rules in force to
// ReportExistingRule, those to go are queued in m_FoundRemovals and those to keep are claimed in a
// container. A failure undoes the claims and clears m_Nfi, so that the next call starts over.
STATUS NetworkPolicyManager::CreateNfi()
{
    INetworkFilteringImplementation *nfi = nullptr;
    STATUS status = MakeNfi(g_NfiFactory.load(), &nfi);
    if (QV_FAILED(status)) {
        return status;
    }
    // Must be set before the enumeration, since RemoveKernelRule and the container functions reach
    // the implementation through m_Nfi.
    m_Nfi.store(nfi);
    WriteHold lock(&m_ContainerLock);
    // The rules found to go are removed together at the end: one write of the kernel's rules,
    // however many there are, where a transaction each would rewrite the whole set per rule.
    status = nfi->BeginTransaction(&m_FoundRemovals);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to begin transaction: %!STATUS!", status);
    } else {
        status = EnumerateFoundRules(nfi);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Could not enumerate existing rules: %!STATUS!",
                     status);
        }
        if (m_FoundRemovalCount == 0) {
            nfi->AbortTransaction(m_FoundRemovals);
        } else if (STATUS removed = nfi->CommitTransaction(m_FoundRemovals); QV_FAILED(removed)) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to remove rule: %!STATUS!", removed);
            status = QV_SUCCESS(status) ? removed : status;
        }
    }
    m_FoundRemovals = nullptr;
    m_FoundRemovalCount = 0;
    if (QV_FAILED(status)) {
        // What was claimed stays in the kernel; the next attempt finds it again.
        for (RuleContainer **found : {&m_Containment, &m_Hbfw}) {
            if (*found != nullptr) {
                // Unlinked before the delete, or m_Committed would keep a link into freed memory.
                if ((*found)->Committed) {
                    RemoveEntryList(&(*found)->Link);
                    (*found)->Committed = false;
                }
                CleanupContainerRules(*found, true);
                DeleteRuleContainer(*found);
                *found = nullptr;
            }
        }
        m_ContainmentFound = false;
        m_Nfi.store(nullptr);
        nfi->Release();
    }
    return status;
}

// While the found rules are sorted, this queues the removal and counts it; at other times
// m_FoundRemovals is null and the call passes no transaction. The count tells CreateNfi whether
// there is something to commit.
STATUS NetworkPolicyManager::RemoveKernelRule(NfiRuleToken *token)
{
    STATUS status = m_Nfi.load()->RemoveRule(m_FoundRemovals, token);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to remove rule: %!STATUS!", status);
    } else if (m_FoundRemovals != nullptr) {
        m_FoundRemovalCount++;
    }
    return status;
}

bool NetworkPolicyManager::IsContainmentRule(const NpmRule *rule)
{
    for (uint32_t i = 0; i < 4; i++) {
        if (NpmRuleEqual(rule, &ContainmentRules()[i])) {
            return true;
        }
    }
    return false;
}

// Four places are enough: the container is listed in m_Committed from the start, so
// ReportExistingRule finds a second copy of a rule there and treats it as a duplicate. A set with
// only some of the four rules still counts as a found containment, and ContainMachine replaces it
// with the whole set.
STATUS NetworkPolicyManager::AdoptContainmentRule(const NpmRule *rule, NfiRuleToken *token)
{
    if (m_Containment == nullptr) {
        m_Containment = CreateRuleContainer(RuleContainerLongLived, 4);
        if (m_Containment == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to allocate containment rule container");
            m_Nfi.load()->ReleaseToken(token);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        InsertTailList(&m_Committed, &m_Containment->Link);
        m_Containment->Committed = true;
        m_ContainmentFound = true;
    }
    AddRuleToContainer(rule, token, m_Containment);
    return STATUS_SUCCESS;
}

// Takes over the token in value and runs under m_ContainerLock, which CreateNfi holds. Duplicates
// are tested first, so that a second copy is removed rather than claimed again.
STATUS NetworkPolicyManager::ReportExistingRule(const NpmRule *rule, uint64_t value)
{
    auto *token = reinterpret_cast<NfiRuleToken *>(static_cast<uintptr_t>(value));
    if (FindContainerWithRule(rule, nullptr) != nullptr) {
        QV_TRACE(TRACE_WARNING, FAC_NETWORK_POLICY, "Received duplicate rule");
        return RemoveKernelRule(token);
    }
    if (IsContainmentRule(rule)) {
        return AdoptContainmentRule(rule, token);
    }
    if (IsWhitelistRule(*rule)) {
        // Rebuilt at the next containment.
        return RemoveKernelRule(token);
    }
    return ReportOtherRule(rule, token);
}

// ---- Containers ----

void NetworkPolicyManager::AddRuleToContainer(const NpmRule *rule, NfiRuleToken *token,
                                              RuleContainer *container)
{
    // Status is sticky: after one failed add the later ones are refused too, and CheckCommittable
    // turns the container down. The method returns nothing, so Status is how a caller learns of
    // the failure.
    if (QV_FAILED(container->Status)) {
        QV_TRACE(TRACE_WARNING, FAC_NETWORK_POLICY, "Earlier rule add failed: %!STATUS!", container->Status);
    } else if (container->Count == container->Capacity) {
        // The caller sized the container; a rule beyond it fails the commit rather than overrun it.
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Rule container is full");
        container->Status = STATUS_UNSUCCESSFUL;
    } else {
        auto *copy =
            static_cast<NpmRule *>(AllocatePool(PagedPool, sizeof(NpmRule), RULE_CONTAINER_POOL_TAG));
        if (copy != nullptr) {
            std::memcpy(copy, rule, sizeof(NpmRule));
            container->Entries[container->Count++] = RuleContainerEntry{copy, token, token != nullptr};
            return;
        }
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to allocate rule");
        container->Status = STATUS_INSUFFICIENT_RESOURCES;
    }
    // A token the container did not take must not be left without an owner, so its rule is taken
    // out of the kernel.
    if (token != nullptr) {
        RemoveKernelRule(token);
    }
}

STATUS NetworkPolicyManager::AddRuleToContainerAndResize(const NpmRule *rule, NfiRuleToken *token,
                                                         RuleContainer **container)
{
    // Grows just when full: with a capacity of 16, the seventeenth rule brings in the clone. The
    // caller's pointer moves to the clone, so it must be passed by address. When cloning fails,
    // the token stays with the caller.
    if ((*container)->Count == (*container)->Capacity) {
        RuleContainer *bigger = CloneRuleContainer(*container);
        if (bigger == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        *container = bigger;
    }
    AddRuleToContainer(rule, token, *container);
    return STATUS_SUCCESS;
}

// A null return means the container itself couldn't be made. A rule that couldn't be copied shows
// up later, as a failed commit.
RuleContainer *NetworkPolicyManager::NewContainerWith(uint8_t kind, const NpmRule *rules, uint32_t count)
{
    RuleContainer *container = CreateRuleContainer(kind, count);
    if (container == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to allocate rule container");
        return nullptr;
    }
    for (uint32_t i = 0; i < count; i++) {
        AddRuleToContainer(&rules[i], nullptr, container);
    }
    return container;
}

// Searches just the committed containers, so one that is still being built does not find itself.
// Needs m_ContainerLock.
RuleContainer *NetworkPolicyManager::FindContainerWithRule(const NpmRule *rule, RuleContainer *except)
{
    for (LIST_ENTRY *link = m_Committed.Flink; link != &m_Committed; link = link->Flink) {
        RuleContainer *container = ContainerOfLink(link);
        if (container == except) {
            continue;
        }
        for (uint32_t i = 0; i < container->Count; i++) {
            if (container->Entries[i].Rule != nullptr && NpmRuleEqual(container->Entries[i].Rule, rule)) {
                return container;
            }
        }
    }
    return nullptr;
}

// Needs m_ContainerLock and consumes the container in every case: it is listed as committed, freed
// in favour of one that already holds its rules, or deleted on failure. *committed then holds what
// is in force for the caller, which after a failure is the replaced container or null.
STATUS NetworkPolicyManager::CommitContainer(RuleContainer *container, RuleContainer *replaced,
                                             RuleContainer **committed)
{
    *committed = replaced;
    INetworkFilteringImplementation *nfi = m_Nfi.load();
    STATUS status = CheckCommittable(container);
    NfiTransaction *transaction = nullptr;
    // A replacement skips this search, because its rules may equal those it replaces:
    // ContainMachine puts the four containment rules in place of the same four found at start.
    // Reading Entries[0] needs a Count above zero.
    if (QV_SUCCESS(status) && replaced == nullptr && container->Count != 0) {
        // Identical holes share one committed container.
        RuleContainer *first = FindContainerWithRule(container->Entries[0].Rule, nullptr);
        // Stays true when all rules lie in one container, or when none is in force. A two-rule set
        // with one rule in force and one new gives a container and null, so it is refused with
        // STATUS_INVALID_PARAMETER.
        bool same = true;
        for (uint32_t i = 1; i < container->Count && same; i++) {
            same = FindContainerWithRule(container->Entries[i].Rule, nullptr) == first;
        }
        if (same && first != nullptr) {
            FreeRuleContainer(container);
            // One more reference, so the shared rules stay until each holder has dropped its own.
            first->References++;
            *committed = first;
            return STATUS_SUCCESS;
        }
        if (!same) {
            status = STATUS_INVALID_PARAMETER;
        }
    }
    if (QV_SUCCESS(status)) {
        status = nfi->BeginTransaction(&transaction);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to begin transaction: %!STATUS!", status);
            transaction = nullptr;
        }
    }
    // The transaction pointer doubles as the sign that work is still going: a failure aborts it
    // and sets it to null, which skips the remaining loops and the commit.
    for (uint32_t i = 0; transaction != nullptr && i < container->Count; i++) {
        RuleContainerEntry &entry = container->Entries[i];
        if (entry.HasToken) {
            continue;
        }
        status = nfi->AddRule(transaction, entry.Rule, container->Id, &entry.Token);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to add rule: %!STATUS!", status);
            RuleAddFailed(entry.Rule->Action, container->Id, status);
            nfi->AbortTransaction(transaction);
            transaction = nullptr;
            break;
        }
        entry.HasToken = true;
    }
    // The replaced container keeps its own references until the commit is through.
    for (uint32_t i = 0; transaction != nullptr && replaced != nullptr && i < replaced->Count; i++) {
        RuleContainerEntry &entry = replaced->Entries[i];
        if (!entry.HasToken) {
            continue;
        }
        status = nfi->RemoveRule(transaction, nfi->ReferenceToken(entry.Token));
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to remove rule: %!STATUS!", status);
            nfi->AbortTransaction(transaction);
            transaction = nullptr;
        }
    }
    // Leftovers of earlier failed removals go out in the same commit; m_Stale is let go only once
    // that commit has succeeded.
    bool staleAdded = false;
    if (transaction != nullptr) {
        status = AddStaleRemovals(transaction, &staleAdded);
        if (QV_FAILED(status)) {
            nfi->AbortTransaction(transaction);
            transaction = nullptr;
        }
    }
    if (transaction != nullptr) {
        status = nfi->CommitTransaction(transaction);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to commit transaction: %!STATUS!", status);
        }
    }
    if (QV_SUCCESS(status) && staleAdded) {
        ReleaseStale();
    }
    if (QV_FAILED(status)) {
        // Nothing of the new container reached the kernel.
        CleanupContainerRules(container, true);
        DeleteRuleContainer(container);
        return status;
    }
    InsertTailList(&m_Committed, &container->Link);
    container->Committed = true;
    *committed = container;
    if (replaced != nullptr) {
        // The rules are out of the kernel by now. Clearing HasToken keeps DropReference from
        // opening a transaction to remove them a second time.
        for (uint32_t i = 0; i < replaced->Count; i++) {
            RuleContainerEntry &entry = replaced->Entries[i];
            if (entry.HasToken) {
                nfi->ReleaseToken(entry.Token);
                entry.HasToken = false;
            }
        }
        DropReference(&replaced);
    }
    return STATUS_SUCCESS;
}

// The added flag tells the caller to run ReleaseStale after its commit and not before: until then
// m_Stale is the record of what still has to go.
STATUS NetworkPolicyManager::AddStaleRemovals(NfiTransaction *transaction, bool *added)
{
    *added = false;
    INetworkFilteringImplementation *nfi = m_Nfi.load();
    for (uint32_t i = 0; m_Stale != nullptr && i < m_Stale->Count; i++) {
        RuleContainerEntry &entry = m_Stale->Entries[i];
        STATUS status = nfi->RemoveRule(transaction, nfi->ReferenceToken(entry.Token));
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to remove rule: %!STATUS!", status);
            return status;
        }
        *added = true;
    }
    return STATUS_SUCCESS;
}

void NetworkPolicyManager::ReleaseStale()
{
    if (m_Stale != nullptr) {
        CleanupContainerRules(m_Stale, true);
        DeleteRuleContainer(m_Stale);
        m_Stale = nullptr;
    }
}

// Hands the tokens left in the container to m_Stale, which keeps copies of their rules. HasToken
// is cleared here, or the last loop of CleanupContainerRules would release a token that has
// changed owner.
void NetworkPolicyManager::MoveToStale(RuleContainer *container)
{
    for (uint32_t i = 0; i < container->Count; i++) {
        RuleContainerEntry &entry = container->Entries[i];
        if (!entry.HasToken) {
            continue;
        }
        entry.HasToken = false;
        if (m_Stale == nullptr) {
            m_Stale = CreateRuleContainer(RuleContainerTemporary, 4);
        }
        if (m_Stale == nullptr || QV_FAILED(AddRuleToContainerAndResize(entry.Rule, entry.Token, &m_Stale))) {
            m_Nfi.load()->ReleaseToken(entry.Token);
        }
    }
}

// Removes the leftovers in a transaction of their own. A failure keeps m_Stale as it is, so a
// later transaction can try again.
STATUS NetworkPolicyManager::FlushStale()
{
    if (m_Stale == nullptr) {
        return STATUS_SUCCESS;
    }
    INetworkFilteringImplementation *nfi = m_Nfi.load();
    NfiTransaction *transaction = nullptr;
    STATUS status = nfi->BeginTransaction(&transaction);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to begin transaction: %!STATUS!", status);
        return status;
    }
    bool added;
    status = AddStaleRemovals(transaction, &added);
    if (QV_FAILED(status)) {
        nfi->AbortTransaction(transaction);
        return status;
    }
    status = nfi->CommitTransaction(transaction);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to commit transaction: %!STATUS!", status);
        return status;
    }
    ReleaseStale();
    return STATUS_SUCCESS;
}

STATUS NetworkPolicyManager::RemoveContainerRules(RuleContainer *container, uint8_t action)
{
    INetworkFilteringImplementation *nfi = m_Nfi.load();
    NfiTransaction *transaction = nullptr;
    STATUS status = nfi->BeginTransaction(&transaction);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to begin transaction: %!STATUS!", status);
        transaction = nullptr;
    }
    bool staleAdded = false;
    if (transaction != nullptr) {
        status = AddStaleRemovals(transaction, &staleAdded);
    }
    STATUS result = STATUS_SUCCESS;
    for (uint32_t i = 0; i < container->Count && QV_SUCCESS(status); i++) {
        RuleContainerEntry &entry = container->Entries[i];
        // Compares whether each side is a block, so the allow pass takes everything that isn't
        // one: a rule with action 2 goes in the block pass, one with action 1 or 7 in the allow
        // pass.
        if (!entry.HasToken || (entry.Rule->Action == NpmActionBlock) != (action == NpmActionBlock)) {
            continue;
        }
        // Each entry keeps its own reference until its removal is in force.
        STATUS removed = nfi->RemoveRule(transaction, nfi->ReferenceToken(entry.Token));
        if (QV_FAILED(removed)) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to remove rule: %!STATUS!", removed);
            result = removed;
            if (transaction != nullptr) {
                status = removed;
            }
        } else if (transaction == nullptr) {
            nfi->ReleaseToken(entry.Token);
            entry.HasToken = false;
        }
    }
    if (transaction == nullptr) {
        return result;
    }
    if (QV_FAILED(status)) {
        nfi->AbortTransaction(transaction);
        return status;
    }
    status = nfi->CommitTransaction(transaction);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to commit transaction: %!STATUS!", status);
        return status;
    }
    // Tokens are let go only after the commit, so after a failed one MoveToStale still finds them
    // in place.
    for (uint32_t i = 0; i < container->Count; i++) {
        RuleContainerEntry &entry = container->Entries[i];
        if (entry.HasToken && (entry.Rule->Action == NpmActionBlock) == (action == NpmActionBlock)) {
            nfi->ReleaseToken(entry.Token);
            entry.HasToken = false;
        }
    }
    // Without this, the allow pass would queue the same leftovers again.
    if (staleAdded) {
        ReleaseStale();
    }
    return STATUS_SUCCESS;
}

// Empties the container and frees its rule copies. With keep set, the rules stay in the kernel and
// just the tokens are released; m_ShuttingDown has the same effect, but for long-lived containers
// only.
STATUS NetworkPolicyManager::CleanupContainerRules(RuleContainer *container, bool keep)
{
    bool holdsTokens = false;
    for (uint32_t i = 0; i < container->Count; i++) {
        holdsTokens = holdsTokens || container->Entries[i].HasToken;
    }
    const bool remove =
        holdsTokens && !keep && !(m_ShuttingDown && container->Kind == RuleContainerLongLived);
    STATUS status = STATUS_SUCCESS;
    if (remove) {
        // Block rules first, then allow rules, each set in one transaction.
        status = RemoveContainerRules(container, NpmActionBlock);
        if (QV_SUCCESS(status)) {
            status = RemoveContainerRules(container, NpmActionAllow);
        }
        // What could not be removed stays in force; the next transaction removes it.
        if (QV_FAILED(status)) {
            MoveToStale(container);
        }
    }
    for (uint32_t i = 0; i < container->Count; i++) {
        RuleContainerEntry &entry = container->Entries[i];
        if (entry.HasToken) {
            m_Nfi.load()->ReleaseToken(entry.Token);
            entry.HasToken = false;
        }
        FreePool(entry.Rule, RULE_CONTAINER_POOL_TAG);
        entry.Rule = nullptr;
    }
    container->Count = 0;
    return status;
}

// Unlinked first, so later searches can't find it. The container is deleted whatever the status
// returned.
STATUS NetworkPolicyManager::FreeRuleContainer(RuleContainer *container)
{
    if (container->Committed) {
        RemoveEntryList(&container->Link);
        container->Committed = false;
    }
    STATUS status = CleanupContainerRules(container, false);
    DeleteRuleContainer(container);
    return status;
}

// The caller's pointer becomes null even when other holders keep the container alive, so a
// reference can't be dropped twice through it. Only the last reference leads to a removal.
STATUS NetworkPolicyManager::DropReference(RuleContainer **container)
{
    STATUS status = STATUS_SUCCESS;
    if (*container != nullptr && --(*container)->References == 0) {
        status = FreeRuleContainer(*container);
    }
    *container = nullptr;
    return status;
}

// ---- Containment ----

STATUS NetworkPolicyManager::ReadyNfi()
{
    STATUS status = EnsureNfiReady();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_WARNING, FAC_NETWORK_POLICY, "NFI wasn't ready: %!STATUS!", status);
    }
    return status;
}

STATUS NetworkPolicyManager::ContainMachine()
{
    STATUS status = ReadyNfi();
    if (QV_FAILED(status)) {
        return status;
    }
    WriteHold lock(&m_ContainerLock);
    // Being contained already is a success that changes nothing. A containment found at start is
    // the exception: it is rebuilt once, and m_ContainmentFound is cleared after the commit.
    if (m_Containment != nullptr && !m_ContainmentFound) {
        return STATUS_SUCCESS;
    }
    RuleContainer *container = NewContainerWith(RuleContainerLongLived, ContainmentRules(), 4);
    if (container == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Rules found in the kernel at start are replaced in the same transaction: the host is never
    // open on the way, and they stay when the commit fails.
    RuleContainer *committed = nullptr;
    status = CommitContainer(container, m_ContainmentFound ? m_Containment : nullptr, &committed);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to commit container rules: %!STATUS!", status);
        return status;
    }
    // Must be set before the whitelist is applied, since ApplyWhitelistingRules does nothing while
    // m_Containment is null.
    m_Containment = committed;
    m_ContainmentFound = false;
    status = ApplyWhitelistingRules();
    if (QV_FAILED(status)) {
        // Containment without its whitelist isn't kept: the reference to the rules just committed
        // is dropped again and the caller gets the error.
        DropReference(&m_Containment);
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to apply whitelisting rules: %!STATUS!", status);
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to commit container rules: %!STATUS!", status);
    }
    return status;
}

// All three steps run whatever the others return, so one failure doesn't hold up the rest. The
// first error is returned, in the order leftovers, containment, whitelist.
STATUS NetworkPolicyManager::UncontainMachine()
{
    STATUS status = ReadyNfi();
    if (QV_FAILED(status)) {
        return status;
    }
    WriteHold lock(&m_ContainerLock);
    m_ContainmentFound = false;
    // Rules a failed release left in force go first.
    status = FlushStale();
    STATUS containment = DropReference(&m_Containment);
    STATUS whitelist = DropReference(&m_Whitelist);
    if (QV_FAILED(status)) {
        return status;
    }
    return QV_FAILED(containment) ? containment : whitelist;
}

bool NetworkPolicyManager::IsContainedOrHbfw()
{
    QvAcquireRwLockShared(&m_ContainerLock);
    bool answer = m_Containment != nullptr || m_Hbfw != nullptr;
    QvReleaseRwLock(&m_ContainerLock);
    return answer;
}

bool NetworkPolicyManager::IsContained()
{
    QvAcquireRwLockShared(&m_ContainerLock);
    bool answer = m_Containment != nullptr;
    QvReleaseRwLock(&m_ContainerLock);
    return answer;
}

// ---- The whitelist ----

uint32_t NetworkPolicyManager::WhitelistRecordCount() const
{
    uint32_t count = 0;
    if (m_WhitelistData != nullptr) {
        std::memcpy(&count, m_WhitelistData + IP_WHITELIST_COUNT_OFFSET, sizeof(count));
    }
    return count;
}

RuleContainer *NetworkPolicyManager::BuildWhitelistContainer(uint32_t count)
{
    RuleContainer *container = CreateRuleContainer(RuleContainerLongLived, count);
    if (container == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to allocate rule container");
        return nullptr;
    }
    // The data passed validation: every record is whole and of a known type.
    size_t offset = IP_WHITELIST_HEADER_SIZE;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *record = m_WhitelistData + offset;
        const uint16_t size = WhitelistRecordSize(record);
        offset += size;
        if (WhitelistRecordType(record) == IP_WHITELIST_RECORD_IPV4) {
            uint32_t number;
            std::memcpy(&number, record + 4, sizeof(number));
            // The number is in host order, so its high byte goes first: 0xC0000201 becomes 192, 0,
            // 2, 1, the network order a rule keeps. The prefix is byte 8 of the record. An IPv6
            // record holds the address in bytes 4 to 19 as it is, and the prefix in byte 20.
            const uint8_t address[4] = {uint8_t(number >> 24), uint8_t(number >> 16), uint8_t(number >> 8),
                                        uint8_t(number)};
            NpmRule rule = WhitelistRule(NPM_FAMILY_IPV4, address, record[8]);
            AddRuleToContainer(&rule, nullptr, container);
        } else {
            NpmRule rule = WhitelistRule(NPM_FAMILY_IPV6, record + 4, record[20]);
            AddRuleToContainer(&rule, nullptr, container);
        }
    }
    return container;
}

STATUS NetworkPolicyManager::CommitWhitelist(uint32_t count, RuleContainer *replaced)
{
    RuleContainer *container = BuildWhitelistContainer(count);
    if (container == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RuleContainer *committed = nullptr;
    STATUS status = CommitContainer(container, replaced, &committed);
    // Right on failure too: committed is then the replaced container, and the old whitelist stays
    // in force.
    m_Whitelist = committed;
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to commit whitelisting container: %!STATUS!",
                 status);
    }
    return status;
}

// Stores the data only; the rules change when ChannelUpToDate or the next containment applies it.
// An empty whitelist has a success code of its own and leaves copy null, so WhitelistRecordCount
// gives 0 and the whitelist container is dropped.
STATUS NetworkPolicyManager::ProcessWhitelistChannel(const void *data, size_t size)
{
    STATUS status = ValidateIpWhitelistChannelFileData(data, size);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY,
                 "Failed to validate IP whitelisting channel file: %!STATUS!", status);
        return status;
    }
    uint8_t *copy = nullptr;
    size_t copySize = 0;
    if (status != STATUS_QV_WHITELIST_EMPTY) {
        copy = static_cast<uint8_t *>(AllocatePool(PagedPool, size, WHITELIST_POOL_TAG));
        if (copy == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to allocate %Iu bytes for whitelisting data",
                     size);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memcpy(copy, data, size);
        copySize = size;
    }
    {
        WriteHold lock(&m_ContainerLock);
        // After the swap, copy holds the old data, which is freed once the lock is released.
        std::swap(copy, m_WhitelistData);
        m_WhitelistSize = copySize;
    }
    FreePool(copy, WHITELIST_POOL_TAG);
    return STATUS_SUCCESS;
}

STATUS NetworkPolicyManager::ProcessingChannelFile(IEventBus *, uint32_t channel, const void *data,
                                                   size_t size)
{
    Operation operation(this);
    if (!operation || channel != WHITELIST_CHANNEL) {
        return STATUS_SUCCESS;
    }
    STATUS status = ProcessWhitelistChannel(data, size);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to process IP whitelisting channel file: %!STATUS!",
                 status);
    }
    return status;
}

// Applies what ProcessingChannelFile stored. On a host that is not contained nothing changes, and
// the data waits for ContainMachine.
STATUS NetworkPolicyManager::ChannelUpToDate(IEventBus *, uint32_t channel, uint32_t)
{
    Operation operation(this);
    if (!operation || channel != WHITELIST_CHANNEL) {
        return STATUS_SUCCESS;
    }
    STATUS status = ReadyNfi();
    if (QV_FAILED(status)) {
        return status;
    }
    WriteHold lock(&m_ContainerLock);
    return ApplyWhitelistingRules();
}

// ---- Holes ----

STATUS NetworkPolicyManager::AllowHole(const NpmRule *rules, uint32_t count, uint64_t *token)
{
    *token = 0;
    Operation operation(this);
    if (!operation) {
        return STATUS_UNSUCCESSFUL;
    }
    STATUS status = ReadyNfi();
    if (QV_FAILED(status)) {
        return status;
    }
    WriteHold lock(&m_ContainerLock);
    // With no containment or host-firewall rules there is nothing to open; the dummy token is a
    // success that ReleaseRule ignores.
    if (m_Containment == nullptr && m_Hbfw == nullptr) {
        *token = NPM_DUMMY_TOKEN;
        return STATUS_SUCCESS;
    }
    RuleContainer *container = NewContainerWith(RuleContainerTemporary, rules, count);
    if (container == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RuleContainer *committed = nullptr;
    status = CommitContainer(container, nullptr, &committed);
    // The token is the address of the committed container, and each success is to be matched by
    // one ReleaseRule. Two calls with the same rules get the same token and a reference each, so
    // the rules stay until the second release.
    if (QV_SUCCESS(status)) {
        *token = reinterpret_cast<uintptr_t>(committed);
    }
    return status;
}

STATUS NetworkPolicyManager::AllowAllDns(uint64_t *token)
{
    return AllowHole(DnsRules(), 2, token);
}

STATUS NetworkPolicyManager::AllowTcpLocalPort(uint16_t port, uint16_t family, uint64_t *token)
{
    NpmRule rule = TcpPortRule(true, port, family);
    return AllowHole(&rule, 1, token);
}

STATUS NetworkPolicyManager::AllowTcpRemotePort(uint16_t port, uint16_t family, uint64_t *token)
{
    NpmRule rule = TcpPortRule(false, port, family);
    return AllowHole(&rule, 1, token);
}

// The token must come from AllowHole and still stand for a reference, as it is turned straight
// back into the container's pointer.
void NetworkPolicyManager::ReleaseRule(uint64_t token)
{
    if (token == 0 || token == NPM_DUMMY_TOKEN) {
        return;
    }
    auto *container = reinterpret_cast<RuleContainer *>(static_cast<uintptr_t>(token));
    WriteHold lock(&m_ContainerLock);
    DropReference(&container);
}
