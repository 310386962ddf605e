// A stand-in containment policy: it answers whether the host is contained as the test sets it,
// hands out numbered tokens and records every hole asked for and given back.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "INetworkPolicyManager.h"

struct NpmRule;

class TestNetworkPolicy : public Implements<INetworkPolicyManager> {
public:
    struct Hole {
        enum Kind { Dns, LocalPort } What;
        uint16_t Port;
        uint16_t Family;
        uint64_t Token;
    };

    TestNetworkPolicy() = default;

    void SetContained(bool contained);
    // Host-firewall rules in force: only IsContainedOrHbfw tells of them.
    void SetHostFirewall(bool inForce);
    void FailAllows(STATUS status);
    // Called inside AllowTcpLocalPort, before it answers.
    void OnAllowLocalPort(std::function<void(uint16_t port)> hook);
    std::vector<Hole> Holes();
    std::vector<uint64_t> Released();

    // Installs this stand-in as the source of every socket's policy until Uninstall.
    void Install();
    static void Uninstall();

    STATUS EnsureNfiReady() override { return STATUS_SUCCESS; }
    bool IsContainedOrHbfw() NPM_FIREWALL_SLOT;
    bool IsContained() override;
    STATUS AllowAllDns(uint64_t *token) override;
    STATUS AllowTcpLocalPort(uint16_t port, uint16_t family, uint64_t *token) override;
    STATUS AllowTcpRemotePort(uint16_t, uint16_t, uint64_t *) NPM_FIREWALL_SLOT
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    void ReleaseRule(uint64_t token) override;
    void RuleAddFailed(uint8_t, const uint8_t *, STATUS) NPM_FIREWALL_SLOT {}
    STATUS ReportExistingRule(const NpmRule *, uint64_t) NPM_FIREWALL_SLOT { return STATUS_NOT_IMPLEMENTED; }
    void Reserved() NPM_FIREWALL_SLOT {}
    STATUS ContainMachine() NPM_REQUEST_SLOT { return STATUS_NOT_IMPLEMENTED; }
    STATUS UncontainMachine() NPM_REQUEST_SLOT { return STATUS_NOT_IMPLEMENTED; }

protected:
    ~TestNetworkPolicy() override = default;

private:
    STATUS Allow(Hole hole, uint64_t *token);

    std::mutex m_Mutex;
    bool m_Contained = false;
    bool m_HostFirewall = false;
    STATUS m_AllowStatus = STATUS_SUCCESS;
    std::function<void(uint16_t)> m_Hook;
    uint64_t m_NextToken = 1;
    std::vector<Hole> m_Holes;
    std::vector<uint64_t> m_Released;
};
