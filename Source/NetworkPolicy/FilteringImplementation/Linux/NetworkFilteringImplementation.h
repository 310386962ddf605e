// The filtering implementation over the containment module: the active rule list in insertion
// order, transactions of modifications, and after every commit the whole list written through the
// rule proxy. A commit works on a copy of the list and swaps it in only after the kernel took the
// copy, so a failed commit leaves both the list and the kernel as they were.
#pragma once

#include "INetworkFilteringImplementation.h"
#include "NetworkRuleProxy.h"
#include "OwnedMutex.h"

// A growable pool array of token pointers; each entry holds one reference.
struct NfiTokenList {
    NfiRuleToken **Tokens = nullptr;
    uint32_t Count = 0;
    uint32_t Capacity = 0;
};

// Made through CreateNfiOf, which adds the interface's reporting of the rules found in force.
class NetworkFilteringImplementation : public Implements<INetworkFilteringImplementation> {
public:
    explicit NetworkFilteringImplementation(ComponentContext *owner);

    STATUS QueryInterface(uint32_t interfaceId, void **object) override;
    STATUS Initialize();

    STATUS BeginTransaction(NfiTransaction **transaction) override;
    STATUS CommitTransaction(NfiTransaction *transaction) override;
    void AbortTransaction(NfiTransaction *transaction) override;
    STATUS AddRule(NfiTransaction *transaction, const NpmRule *rule, const uint8_t *id,
                   NfiRuleToken **token) override;
    STATUS RemoveRule(NfiTransaction *transaction, NfiRuleToken *token) override;
    void ReleaseToken(NfiRuleToken *token) override;
    NfiRuleToken *ReferenceToken(NfiRuleToken *token) override;
    // Reads the kernel's rules and hands the receiver each with a token reference of its own.
    STATUS ReportExistingRules(IExistingRuleReceiver *receiver);

    // The active list with a reference on each token, in order; ReleaseSnapshot frees it.
    STATUS SnapshotActiveRules(NfiTokenList *snapshot);
    static void ReleaseSnapshot(NfiTokenList *snapshot);
    // Reads the kernel's rules into the active list.
    STATUS RefreshActiveRules();
    STATUS UpdateActiveRules(const NpmRule *rules, uint32_t count);

protected:
    ~NetworkFilteringImplementation() override;

private:
    STATUS AppendModification(NfiTransaction *transaction, NfiRuleToken *token, uint8_t kind);
    STATUS FlushRules(const NfiTokenList &list);
    // Aborts a transaction begun by this call's own operation after a failure, else commits it.
    STATUS FinishOwnTransaction(NfiTransaction *own, STATUS status);

    NetworkRuleProxy *m_Proxy = nullptr;
    OwnedMutex m_ListMutex;
    // Serialises commits: each builds on the list the previous one left.
    OwnedMutex m_CommitMutex;
    NfiTokenList m_Active;
};
