// The actor that carries out the cloud's containment requests: it asks the process's policy
// manager to contain (657) or release (658) the host, logs the result and answers with the
// completion event. Other events (182 among them) change nothing. It keeps no state.
#pragma once

#include "ComponentContracts.h"
#include "IEventBus.h"

class EventReceiver : public Implements<IActor> {
public:
    explicit EventReceiver(ComponentContext *owner) : ObjectBase(owner) {}

    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;

protected:
    ~EventReceiver() override = default;
};

// Logs that the policy manager (class 1047) could not be allocated: the class table's factory of
// the manager is SingletonFactory<NetworkPolicyManager, ReportNpmNotCreated>.
void ReportNpmNotCreated(STATUS status);
