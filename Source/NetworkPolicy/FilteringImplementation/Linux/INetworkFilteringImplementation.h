// The filtering implementation as the policy manager drives it: the active rules change only
// through transactions of add and remove modifications, every rule is held by a reference-counted
// token, and each committed transaction puts the whole active set in force. Rules found in force
// at creation are reported back to the policy manager (EnumerateExistingRules).
#pragma once

#include <cstdint>

#include "INetworkPolicyManager.h"
#include "NfiCreation.h"
#include "ObjectBase.h"
#include "Status.h"

struct NpmRule;
struct ComponentContext;

// The policy manager hears of the rules found in force through its own interface
// (ReportExistingRule), which it hands over when it creates the implementation.
using IExistingRuleReceiver = INetworkPolicyManager;
// The interfaces a policy manager implements.
using PolicyManagerInterfaces = INetworkPolicyManager;

// Opaque to callers; compared by identity.
struct NfiRuleToken;
struct NfiTransaction;

class INetworkFilteringImplementation : public virtual IObject {
public:
    virtual STATUS BeginTransaction(NfiTransaction **transaction) = 0;
    // Consumes the transaction, whatever the outcome.
    virtual STATUS CommitTransaction(NfiTransaction *transaction) = 0;
    virtual void AbortTransaction(NfiTransaction *transaction) = 0;
    // Without a transaction the rule is committed at once. *token holds the caller's reference.
    virtual STATUS AddRule(NfiTransaction *transaction, const NpmRule *rule, const uint8_t *id,
                           NfiRuleToken **token) = 0;
    // Takes over the caller's reference on the token. Without a transaction the removal is
    // committed at once.
    virtual STATUS RemoveRule(NfiTransaction *transaction, NfiRuleToken *token) = 0;
    virtual void ReleaseToken(NfiRuleToken *token) = 0;
    virtual STATUS EnumerateExistingRules() = 0;
    virtual STATUS RegisterFirewallNotification() = 0;
    // One more reference on a token the caller holds, so it can hand one to RemoveRule and keep
    // its own until the transaction has committed.
    virtual NfiRuleToken *ReferenceToken(NfiRuleToken *token) = 0;

protected:
    ~INetworkFilteringImplementation() = default;
};

// An implementation of the interface over its own ReportExistingRules(receiver) and Initialize:
// it reports to the policy manager it was made for and has no firewall notification to register on
// this platform. `policy` is not referenced: its owner outlives the implementation.
template <class Implementation> class NfiForPolicy final : public Implementation {
public:
    NfiForPolicy(ComponentContext *owner, INetworkPolicyManager *policy)
        : ObjectBase(owner), Implementation(owner), m_Policy(policy)
    {}

    STATUS EnumerateExistingRules() override { return this->ReportExistingRules(m_Policy); }
    STATUS RegisterFirewallNotification() override { return STATUS_SUCCESS; }

private:
    INetworkPolicyManager *m_Policy;
};

// Makes and initialises such an implementation.
template <class Implementation>
STATUS CreateNfiOf(ComponentContext *owner, INetworkPolicyManager *policy,
                   INetworkFilteringImplementation **nfi)
{
    return InitializeNewNfi(new NfiForPolicy<Implementation>(owner, policy), nfi);
}

using NfiFactory = STATUS (*)(ComponentContext *owner, INetworkPolicyManager *policy,
                              INetworkFilteringImplementation **nfi);
// Creates the filtering implementation over the process's rule proxy.
extern const NfiFactory CreateFilteringImplementation;

// The token's rule (valid while the token is held).
const NpmRule *NfiTokenRule(NfiRuleToken *token);
