// The containment policy's interface as the network code uses it: while the host is contained,
// a socket asks for narrow holes for its own traffic (all DNS while it resolves a name, its TCP
// local port while it talks to the cloud) and gives each back by its token. The operations are
// in the interface's slot order.
#pragma once

#include <cstdint>

#include "ObjectBase.h"
#include "ObjectIds.h"
#include "Status.h"

struct NpmRule;

// Implementations declare with these the operations that only one release's form of this
// interface has: where the interface has no slot for one, it is the implementation's own.
// IsContainedOrHbfw, AllowTcpRemotePort, RuleAddFailed, ReportExistingRule and Reserved:
#define NPM_FIREWALL_SLOT override
// ContainMachine and UncontainMachine:
#define NPM_REQUEST_SLOT

class INetworkPolicyManager : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_INetworkPolicyManager;

    virtual STATUS EnsureNfiReady() = 0;
    // True while containment or host-firewall rules are in force.
    virtual bool IsContainedOrHbfw() = 0;
    virtual bool IsContained() = 0;
    virtual STATUS AllowAllDns(uint64_t *token) = 0;
    // Port in host order; family AF_INET or AF_INET6.
    virtual STATUS AllowTcpLocalPort(uint16_t port, uint16_t family, uint64_t *token) = 0;
    virtual STATUS AllowTcpRemotePort(uint16_t port, uint16_t family, uint64_t *token) = 0;
    virtual void ReleaseRule(uint64_t token) = 0;
    virtual void RuleAddFailed(uint8_t action, const uint8_t *containerId, STATUS status) = 0;
    virtual STATUS ReportExistingRule(const NpmRule *rule, uint64_t token) = 0;
    virtual void Reserved() = 0;

protected:
    ~INetworkPolicyManager() = default;
};
