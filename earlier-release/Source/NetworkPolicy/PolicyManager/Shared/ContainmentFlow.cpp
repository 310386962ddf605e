// The steps of the containment flow in this release: the manager answers only the policy and
// channel interfaces (the requests reach it through the EventReceiver actor), readies the
// filtering implementation when it is made and hands it the receiver of the rules found,
// knows no host-firewall rules, commits only complete containers, and drops the old whitelist
// before it commits the new one.
#include "HostServices.h"
#include "NetworkPolicyManager.h"
#include "Trace.h"

STATUS NetworkPolicyManager::QueryInterface(uint32_t interfaceId, void **object)
{
    void *found = nullptr;
    switch (interfaceId) {
    case IID_IObject:
        return FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED);
    case IID_IChannelFileConsumer:
        found = static_cast<IChannelFileConsumer *>(this);
        break;
    case IID_INetworkPolicyManager:
        found = static_cast<INetworkPolicyManager *>(this);
        break;
    default:
        *object = nullptr;
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "QueryInterface failed: %!STATUS!", STATUS_NOT_SUPPORTED);
        return STATUS_NOT_SUPPORTED;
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
    } else if (status =
                   m_Registry->RegisterChannelNotification(WHITELIST_CHANNEL, this, &m_WhitelistRegistration);
               QV_FAILED(status)) {
        m_WhitelistRegistration = nullptr;
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Couldn't register with channel notification! %!STATUS!",
                 status);
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Could not initialize NPM: %!STATUS!", status);
        return status;
    }
    // The host may have been contained when the agent went away: its rules are taken over now.
    STATUS ready = EnsureNfiReady();
    if (QV_FAILED(ready)) {
        QV_TRACE(TRACE_WARNING, FAC_NETWORK_POLICY, "NFI wasn't ready at initialization time: %!STATUS!",
                 ready);
    }
    return STATUS_SUCCESS;
}

// The implementation keeps no link to this manager: the rules found in force are reported to the
// receiver handed to each enumeration.
STATUS NetworkPolicyManager::MakeNfi(NfiFactory factory, INetworkFilteringImplementation **nfi)
{
    STATUS status = factory(static_cast<ComponentContext *>(GetOwner()), nfi);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Could not create NFI: %!STATUS!", status);
    }
    return status;
}

STATUS NetworkPolicyManager::EnumerateFoundRules(INetworkFilteringImplementation *nfi)
{
    return nfi->EnumerateExistingRules(this);
}

// Neither a duplicate, a containment rule nor a whitelist rule: nothing this agent made.
STATUS NetworkPolicyManager::ReportOtherRule(const NpmRule *, NfiRuleToken *token)
{
    QV_TRACE(TRACE_WARNING, FAC_NETWORK_POLICY, "Unexpected rule reported");
    return RemoveKernelRule(token);
}

// The containment rules found are in force already: a complete set is kept as it is and the
// whitelist is put beside it. An incomplete one stays in force until a fresh containment replaces
// it in one transaction, so the host is never open on the way.
STATUS NetworkPolicyManager::AdoptFoundContainment()
{
    {
        WriteHold lock(&m_ContainerLock);
        if (m_Containment == nullptr || !m_ContainmentFound) {
            return STATUS_SUCCESS;
        }
        STATUS status = CheckCommittable(m_Containment);
        if (QV_SUCCESS(status)) {
            m_ContainmentFound = false;
            status = ApplyWhitelistingRules();
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed to commit whitelisting rules: %!STATUS!",
                         status);
                DropReference(&m_Containment);
            }
            return status;
        }
        QV_TRACE(TRACE_WARNING, FAC_NETWORK_POLICY, "Failed to commit containment rules: %!STATUS!", status);
    }
    return ContainMachine();
}

STATUS NetworkPolicyManager::CheckCommittable(const RuleContainer *container)
{
    if (container->Count != container->Capacity) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Attempted to commit incomplete container");
        return STATUS_INVALID_PARAMETER;
    }
    return container->Status;
}

// Container lock held. The old whitelist leaves the kernel before the new one is committed: in
// between the host is contained without it.
STATUS NetworkPolicyManager::ApplyWhitelistingRules()
{
    DropReference(&m_Whitelist);
    const uint32_t count = WhitelistRecordCount();
    if (m_Containment == nullptr || count == 0) {
        return STATUS_SUCCESS;
    }
    return CommitWhitelist(count, nullptr);
}
