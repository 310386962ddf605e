/*
 * Holds one process-wide source in an atomic pointer and forwards each request to it; null is
 * stored as NoPolicy, so the pointer can be called unchecked.
 */
#include "NetworkPolicySource.h"

#include <atomic>

namespace {
STATUS NoPolicy(void *, INetworkPolicyManager **policy)
{
    *policy = nullptr;
    return STATUS_SUCCESS;
}

std::atomic<NetworkPolicySource> g_Source{NoPolicy};
} // namespace

void SetNetworkPolicySource(NetworkPolicySource source)
{
    g_Source.store(source != nullptr ? source : NoPolicy, std::memory_order_release);
}

STATUS AcquireNetworkPolicyManager(void *owner, INetworkPolicyManager **policy)
{
    return g_Source.load(std::memory_order_acquire)(owner, policy);
}
