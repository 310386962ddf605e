/*
 * Serves scripted answers through the policy interface and records what callers ask of it. Install
 * publishes one object in a process-wide slot and registers FromInstalled, through which callers
 * obtain that object; Uninstall undoes both. Setters, queries and policy calls share m_Mutex, so a
 * test can change answers while other threads use the policy.
 */
#include "TestNetworkPolicy.h"

#include <atomic>

#include "NetworkPolicySource.h"

namespace {
std::atomic<TestNetworkPolicy *> g_Installed{nullptr};

// Hands out the installed object with a reference added for the caller. With nothing installed it
// still succeeds, but sets the policy to null.
STATUS FromInstalled(void *, INetworkPolicyManager **policy)
{
    TestNetworkPolicy *installed = g_Installed.load();
    if (installed != nullptr) {
        installed->AddRef();
    }
    *policy = installed;
    return STATUS_SUCCESS;
}
} // namespace

void TestNetworkPolicy::SetContained(bool contained)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Contained = contained;
}

void TestNetworkPolicy::SetHostFirewall(bool inForce)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_HostFirewall = inForce;
}

void TestNetworkPolicy::FailAllows(STATUS status)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_AllowStatus = status;
}

void TestNetworkPolicy::OnAllowLocalPort(std::function<void(uint16_t)> hook)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Hook = std::move(hook);
}

std::vector<TestNetworkPolicy::Hole> TestNetworkPolicy::Holes()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Holes;
}

std::vector<uint64_t> TestNetworkPolicy::Released()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Released;
}

// The pointer is stored before the source is registered, so the callback finds this object from
// its first call; Uninstall goes in reverse. The slot takes no reference of its own.
void TestNetworkPolicy::Install()
{
    g_Installed.store(this);
    SetNetworkPolicySource(FromInstalled);
}

void TestNetworkPolicy::Uninstall()
{
    SetNetworkPolicySource(nullptr);
    g_Installed.store(nullptr);
}

bool TestNetworkPolicy::IsContainedOrHbfw()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Contained || m_HostFirewall;
}

bool TestNetworkPolicy::IsContained()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Contained;
}

// Tokens count up from 1. A failing status set by FailAllows returns early: no hole is recorded,
// no number is used and the caller's token is left unwritten.
STATUS TestNetworkPolicy::Allow(Hole hole, uint64_t *token)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (QV_FAILED(m_AllowStatus)) {
        return m_AllowStatus;
    }
    hole.Token = m_NextToken++;
    m_Holes.push_back(hole);
    *token = hole.Token;
    return STATUS_SUCCESS;
}

STATUS TestNetworkPolicy::AllowAllDns(uint64_t *token)
{
    return Allow(Hole{Hole::Dns, 0, 0, 0}, token);
}

STATUS TestNetworkPolicy::AllowTcpLocalPort(uint16_t port, uint16_t family, uint64_t *token)
{
    std::function<void(uint16_t)> hook;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        hook = m_Hook;
    }
    // Runs on a copy with m_Mutex released, so the hook may call SetContained or FailAllows
    // without deadlock, and Allow then sees the change.
    if (hook) {
        hook(port);
    }
    return Allow(Hole{Hole::LocalPort, port, family, 0}, token);
}

// Only notes the token; the matching entry stays in Holes, and unknown or repeated tokens are
// recorded too.
void TestNetworkPolicy::ReleaseRule(uint64_t token)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Released.push_back(token);
}
