#include "PolicySource.h"
#include "HostServices.h"
#include "NetworkPolicySource.h"

namespace {
// The policy manager is one per process: every socket gets the same one.
STATUS PolicyManagerOfProcess(void *owner, INetworkPolicyManager **policy)
{
    STATUS status =
        HostServices::CreateInstance(static_cast<ComponentContext *>(owner), CLSID_NetworkPolicyManager,
                                     IID_INetworkPolicyManager, reinterpret_cast<void **>(policy));
    if (QV_FAILED(status)) {
        *policy = nullptr;
    }
    return status;
}
} // namespace

void InstallNetworkPolicySource()
{
    SetNetworkPolicySource(PolicyManagerOfProcess);
}

void RemoveNetworkPolicySource()
{
    SetNetworkPolicySource(nullptr);
}
