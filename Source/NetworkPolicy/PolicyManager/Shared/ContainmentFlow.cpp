// The steps of the containment flow that differ between the agent's releases: the interfaces the
// manager answers, its initialisation, how it makes its filtering implementation, how it sorts
// the rules found in the kernel at start, what a container must be to be committed, and how the
// whitelist rules are put in force.
#include "HostServices.h"
#include "NetworkPolicyManager.h"
#include "Trace.h"

STATUS NetworkPolicyManager::QueryInterface(uint32_t interfaceId, void **object)
{
    void *found = nullptr;
    switch (interfaceId) {
    case IID_IActor:
        found = static_cast<IActor *>(this);
        break;
    case IID_IReceiveInterface:
        found = static_cast<IReceiveInterface *>(this);
        break;
    case IID_IChannelFileConsumer:
        found = static_cast<IChannelFileConsumer *>(this);
        break;
    case IID_INetworkPolicyManager:
        found = static_cast<INetworkPolicyManager *>(this);
        break;
    default:
        return FindInterface(interfaceId, object, STATUS_NOINTERFACE);
    }
    AddRef();
    *object = found;
    return STATUS_SUCCESS;
}

STATUS NetworkPolicyManager::Initialize()
{
    auto *owner = static_cast<ComponentContext *>(GetOwner());
    STATUS status = HostServices::CreateInstance(owner, CLSID_ChannelProcessor, IID_ChannelNotificationReg,
                                                 reinterpret_cast<void **>(&m_Registry));
    if (QV_FAILED(status)) {
        m_Registry = nullptr;
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Couldn't get ChannelNotificationReg interface: %!STATUS!",
                 status);
        return status;
    }
    status = m_Registry->RegisterChannelNotification(WHITELIST_CHANNEL, this, &m_WhitelistRegistration);
    if (QV_FAILED(status)) {
        m_WhitelistRegistration = nullptr;
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY,
                 "Couldn't register for Whitelist channel notification! %!STATUS!", status);
        return status;
    }
    status = m_Registry->RegisterChannelNotification(HBFW_CHANNEL, this, &m_HbfwRegistration);
    if (QV_FAILED(status)) {
        m_HbfwRegistration = nullptr;
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY,
                 "Couldn't register for HBFW channel notification! %!STATUS!", status);
    }
    return status;
}

// The implementation reports the rules found in force to this manager, which it is made for; its
// firewall notification is registered before it is used.
STATUS NetworkPolicyManager::MakeNfi(NfiFactory factory, INetworkFilteringImplementation **nfi)
{
    STATUS status = factory(static_cast<ComponentContext *>(GetOwner()), this, nfi);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Could not create NFI: %!STATUS!", status);
        return status;
    }
    status = (*nfi)->RegisterFirewallNotification();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "RegisterFirewallNotification failed: %!STATUS!", status);
        (*nfi)->Release();
        *nfi = nullptr;
    }
    return status;
}

STATUS NetworkPolicyManager::EnumerateFoundRules(INetworkFilteringImplementation *nfi)
{
    return nfi->EnumerateExistingRules();
}

// Neither a duplicate, a containment rule nor a whitelist rule: a host-firewall rule is kept.
STATUS NetworkPolicyManager::ReportOtherRule(const NpmRule *rule, NfiRuleToken *token)
{
    if (rule->Class == NPM_RULE_CLASS_HBFW) {
        if (m_Hbfw == nullptr) {
            m_Hbfw = CreateRuleContainer(RuleContainerLongLived, 16);
            if (m_Hbfw == nullptr) {
                QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to allocate HBFW rule container");
                m_Nfi.load()->ReleaseToken(token);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            InsertTailList(&m_Committed, &m_Hbfw->Link);
            m_Hbfw->Committed = true;
        }
        STATUS status = AddRuleToContainerAndResize(rule, token, &m_Hbfw);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to clone container: %!STATUS!", status);
            RemoveKernelRule(token);
        }
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_WARNING, FAC_NETWORK_POLICY, "Unexpected rule reported");
    return RemoveKernelRule(token);
}

// Contains the host afresh with the current whitelist; the containment replaces the rules found in
// the same transaction, so the host is never open on the way.
STATUS NetworkPolicyManager::AdoptFoundContainment()
{
    return ContainMachine();
}

STATUS NetworkPolicyManager::CheckCommittable(const RuleContainer *container)
{
    if (QV_FAILED(container->Status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failing commit due to rule add failure: %!STATUS!",
                 container->Status);
    }
    return container->Status;
}

// Container lock held. The new whitelist replaces the old one in one transaction.
STATUS NetworkPolicyManager::ApplyWhitelistingRules()
{
    if (m_Containment == nullptr) {
        return STATUS_SUCCESS;
    }
    const uint32_t count = WhitelistRecordCount();
    if (count == 0) {
        DropReference(&m_Whitelist);
        return STATUS_SUCCESS;
    }
    return CommitWhitelist(count, m_Whitelist);
}
