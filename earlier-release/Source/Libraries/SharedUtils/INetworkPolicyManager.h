// The containment policy's interface as the network code and the containment requests use it:
// while the host is contained, a socket asks for narrow holes for its own traffic (all DNS while
// it resolves a name, its TCP local port while it talks to the cloud) and gives each back by its
// token; the request actor contains and releases the host. The operations are in the interface's
// slot order.
#pragma once

#include <cstdint>

#include "ObjectBase.h"
#include "ObjectIds.h"
#include "Status.h"

// Implementations declare with these the operations that only one release's form of this
// interface has: where the interface has no slot for one, it is the implementation's own.
// IsContainedOrHbfw, AllowTcpRemotePort, RuleAddFailed, ReportExistingRule and Reserved:
#define NPM_FIREWALL_SLOT
// ContainMachine and UncontainMachine:
#define NPM_REQUEST_SLOT override

class INetworkPolicyManager : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_INetworkPolicyManager;

    virtual STATUS EnsureNfiReady() = 0;
    virtual bool IsContained() = 0;
    virtual STATUS AllowAllDns(uint64_t *token) = 0;
    // Port in host order; family AF_INET or AF_INET6.
    virtual STATUS AllowTcpLocalPort(uint16_t port, uint16_t family, uint64_t *token) = 0;
    virtual void ReleaseRule(uint64_t token) = 0;
    virtual STATUS ContainMachine() = 0;
    virtual STATUS UncontainMachine() = 0;

protected:
    ~INetworkPolicyManager() = default;
};
