// The filtering implementation as the policy manager drives it: the active rules change only
// through transactions of add and remove modifications, every rule is held by a reference-counted
// token, and each committed transaction puts the whole active set in force. Rules found in force
// are reported to the receiver that EnumerateExistingRules is given.
#pragma once

#include <cstdint>

#include "INetworkPolicyManager.h"
#include "NfiCreation.h"
#include "ObjectBase.h"
#include "Status.h"

struct NpmRule;
struct ComponentContext;

// Opaque to callers; compared by identity.
struct NfiRuleToken;
struct NfiTransaction;

// The policy manager's interface that takes the rules found in force.
class IExistingRuleReceiver : public virtual IObject {
public:
    // `token` is an NfiRuleToken with a reference for the receiver.
    virtual STATUS ReportExistingRule(const NpmRule *rule, uint64_t token) = 0;

protected:
    ~IExistingRuleReceiver() = default;
};

// The interfaces a policy manager implements: the network code's and the receiver of the rules
// found in force.
class PolicyManagerInterfaces : public INetworkPolicyManager, public IExistingRuleReceiver {
protected:
    ~PolicyManagerInterfaces() = default;
};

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
    // One more reference on a token the caller holds, so it can hand one to RemoveRule and keep
    // its own until the transaction has committed.
    virtual NfiRuleToken *ReferenceToken(NfiRuleToken *token) = 0;
    virtual STATUS EnumerateExistingRules(IExistingRuleReceiver *receiver) = 0;

protected:
    ~INetworkFilteringImplementation() = default;
};

// An implementation of the interface over its own ReportExistingRules(receiver) and Initialize.
template <class Implementation> class NfiForPolicy final : public Implementation {
public:
    explicit NfiForPolicy(ComponentContext *owner) : ObjectBase(owner), Implementation(owner) {}

    STATUS EnumerateExistingRules(IExistingRuleReceiver *receiver) override
    {
        return this->ReportExistingRules(receiver);
    }
};

// Makes and initialises such an implementation.
template <class Implementation>
STATUS CreateNfiOf(ComponentContext *owner, INetworkFilteringImplementation **nfi)
{
    return InitializeNewNfi(new NfiForPolicy<Implementation>(owner), nfi);
}

using NfiFactory = STATUS (*)(ComponentContext *owner, INetworkFilteringImplementation **nfi);
// Creates the filtering implementation over the process's rule proxy.
extern const NfiFactory CreateFilteringImplementation;

// The token's rule (valid while the token is held).
const NpmRule *NfiTokenRule(NfiRuleToken *token);
