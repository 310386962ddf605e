// The containment policy: decides which network rules the host enforces. On the cloud's command it
// contains the host (block everything but DHCP and loopback, plus the customer's IP whitelist) and
// releases it; while contained, other components open narrow holes (DNS, one TCP port) that they
// give back by token. Rules live in reference-counted containers, each committed to the filtering
// implementation as one transaction. One instance per process (class 1047).
//
// Locks: the NFI lock, then the container lock; the filtering implementation takes its own inside.
#pragma once

#include <atomic>

#include "ComponentContracts.h"
#include "EventSource.h"
#include "IChannelNotification.h"
#include "IEventBus.h"
#include "INetworkFilteringImplementation.h"
#include "INetworkPolicyManager.h"
#include "NpmRule.h"
#include "QvRundown.h"
#include "QvRwLock.h"
#include "RuleContainer.h"
#include "UidState.h"

inline constexpr uint32_t WHITELIST_CHANNEL = 12;
inline constexpr uint32_t HBFW_CHANNEL = 60;
// The dummy token of a hole that was not needed.
inline constexpr uint64_t NPM_DUMMY_TOKEN = 1;

class NetworkPolicyManager : public EventSource,
                             public IActor,
                             public IReceiveInterface,
                             public IChannelFileConsumer,
                             public PolicyManagerInterfaces {
public:
    explicit NetworkPolicyManager(ComponentContext *owner);

    STATUS QueryInterface(uint32_t interfaceId, void **object) override;
    STATUS Initialize();

    // IEventSource
    STATUS Start() override;
    STATUS Stop() override;
    // IActor: events 657 (contain), 658 and 182 (release).
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;
    // IReceiveInterface: the Uid service's UidState.
    STATUS ReceiveInterface(uint32_t classId, uint32_t interfaceId, void *pointer) override;
    // IChannelFileConsumer: channel 12, the IP whitelist.
    STATUS ProcessingChannelFile(IEventBus *bus, uint32_t channel, const void *data, size_t size) override;
    STATUS ChannelUpToDate(IEventBus *bus, uint32_t channel, uint32_t version) override;

    // INetworkPolicyManager (NPM_*_SLOT: the operations of one release's interface only)
    STATUS EnsureNfiReady() override;
    bool IsContainedOrHbfw() NPM_FIREWALL_SLOT;
    bool IsContained() override;
    STATUS AllowAllDns(uint64_t *token) override;
    STATUS AllowTcpLocalPort(uint16_t port, uint16_t family, uint64_t *token) override;
    STATUS AllowTcpRemotePort(uint16_t port, uint16_t family, uint64_t *token) NPM_FIREWALL_SLOT;
    void ReleaseRule(uint64_t token) override;
    void RuleAddFailed(uint8_t, const uint8_t *, STATUS) NPM_FIREWALL_SLOT {}
    void Reserved() NPM_FIREWALL_SLOT {}
    STATUS ContainMachine() NPM_REQUEST_SLOT;
    STATUS UncontainMachine() NPM_REQUEST_SLOT;
    // Each rule found in force when the filtering implementation is made.
    STATUS ReportExistingRule(const NpmRule *rule, uint64_t token) override;
    STATUS ProcessWhitelistChannel(const void *data, size_t size);

    static void SetNfiFactory(NfiFactory factory);

    // The built-in rules.
    static const NpmRule *ContainmentRules(); // block all, DHCP, IPv4 and IPv6 loopback
    static const NpmRule *DnsRules();         // over TCP, over UDP

protected:
    ~NetworkPolicyManager() override;

private:
    // Holds a rundown reference for one public operation; false once Stop has run it down.
    class Operation {
    public:
        explicit Operation(NetworkPolicyManager *manager)
            : m_Rundown(&manager->m_Rundown), m_Held(QvAcquireRundown(m_Rundown))
        {}
        ~Operation()
        {
            if (m_Held) {
                QvReleaseRundown(m_Rundown);
            }
        }
        explicit operator bool() const { return m_Held; }
        Operation(const Operation &) = delete;
        Operation &operator=(const Operation &) = delete;

    private:
        QvRundownRef *m_Rundown;
        bool m_Held;
    };

    STATUS CreateNfi();
    // The steps of creating the filtering implementation that differ by release: making it (and
    // registering its firewall notification) and having it report the rules found in force.
    STATUS MakeNfi(NfiFactory factory, INetworkFilteringImplementation **nfi);
    STATUS EnumerateFoundRules(INetworkFilteringImplementation *nfi);
    // EnsureNfiReady, its failure logged.
    STATUS ReadyNfi();
    STATUS ContainMachineLocked(bool *replaced);
    STATUS AllowHole(const NpmRule *rules, uint32_t count, uint64_t *token);
    STATUS ApplyWhitelistingRules();
    // The whitelist's records as the rules of one new container (null when it cannot be had).
    uint32_t WhitelistRecordCount() const;
    RuleContainer *BuildWhitelistContainer(uint32_t count);
    // Commits the whitelist's records in place of `replaced` (none: as a new container).
    STATUS CommitWhitelist(uint32_t count, RuleContainer *replaced);
    // The host was found contained at start (both locks free).
    STATUS AdoptFoundContainment();

    // Container work, with the container lock held for writing.
    void AddRuleToContainer(const NpmRule *rule, NfiRuleToken *token, RuleContainer *container);
    STATUS AddRuleToContainerAndResize(const NpmRule *rule, NfiRuleToken *token, RuleContainer **container);
    STATUS CommitContainer(RuleContainer *container, RuleContainer *replaced, RuleContainer **committed);
    // Whether the container may be committed (the refusal logged).
    STATUS CheckCommittable(const RuleContainer *container);
    static bool IsContainmentRule(const NpmRule *rule);
    // Takes a containment rule found in the kernel, with its token, into the containment container.
    STATUS AdoptContainmentRule(const NpmRule *rule, NfiRuleToken *token);
    // A rule found in the kernel that is no duplicate, containment or whitelist rule.
    STATUS ReportOtherRule(const NpmRule *rule, NfiRuleToken *token);
    RuleContainer *FindContainerWithRule(const NpmRule *rule, RuleContainer *except);
    // Removes (or, kept, only lets go of) the container's rules and frees the copies; what could
    // not be removed moves to the stale set, which the next transaction removes.
    STATUS CleanupContainerRules(RuleContainer *container, bool keep);
    STATUS RemoveContainerRules(RuleContainer *container, uint8_t action);
    STATUS FreeRuleContainer(RuleContainer *container);
    STATUS DropReference(RuleContainer **container);
    void MoveToStale(RuleContainer *container);
    STATUS AddStaleRemovals(NfiTransaction *transaction, bool *added);
    void ReleaseStale();
    STATUS FlushStale();
    // Removes a rule found in the kernel: with the enumeration's others when one is running.
    STATUS RemoveKernelRule(NfiRuleToken *token);
    RuleContainer *NewContainerWith(uint8_t kind, const NpmRule *rules, uint32_t count);

    std::atomic<INetworkFilteringImplementation *> m_Nfi{nullptr};
    QvRwLock m_NfiLock;
    QvRwLock m_ContainerLock;
    LIST_ENTRY m_Committed;
    RuleContainer *m_Containment = nullptr;
    RuleContainer *m_Whitelist = nullptr;
    RuleContainer *m_Hbfw = nullptr;
    // Rules still in force whose release failed.
    RuleContainer *m_Stale = nullptr;
    // The containment container was found in the kernel at start: the next containment replaces it.
    bool m_ContainmentFound = false;
    // While the rules in the kernel are enumerated: the removals of the rules found unwanted.
    NfiTransaction *m_FoundRemovals = nullptr;
    uint32_t m_FoundRemovalCount = 0;
    uint8_t *m_WhitelistData = nullptr;
    size_t m_WhitelistSize = 0;
    bool m_ShuttingDown = false;
    std::atomic<bool> m_Started{false};
    QvRundownRef m_Rundown;
    // Start and Stop are serialised by the event source's count.
    bool m_RanDown = false;
    IChannelNotificationReg *m_Registry = nullptr;
    ChannelRegistration *m_WhitelistRegistration = nullptr;
    ChannelRegistration *m_HbfwRegistration = nullptr;
    UidState *m_UidState = nullptr;
};
