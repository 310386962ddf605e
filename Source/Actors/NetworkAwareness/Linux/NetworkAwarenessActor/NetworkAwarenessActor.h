// The network-awareness actor (class 0x0400042C, one per configuration): turns the address source's
// raw address events (0x308002E3) into the events the cloud receives when an address was added to
// or removed from an Ethernet interface, with the interface's name and hardware address looked up
// by interface index. Loopback is silent; other kinds of interface are skipped with a line.
#pragma once

#include "ComponentModel.h"
#include "IEventBus.h"

inline constexpr uint32_t EVENT_ID_IPV4_ADDRESS_ADDED = 0x308002E5;
inline constexpr uint32_t EVENT_ID_IPV6_ADDRESS_ADDED = 0x308002E6;
inline constexpr uint32_t EVENT_ID_IPV4_ADDRESS_REMOVED = 0x308002E8;
inline constexpr uint32_t EVENT_ID_IPV6_ADDRESS_REMOVED = 0x308002E9;

class NetworkAwarenessActor : public Implements<IActor> {
public:
    explicit NetworkAwarenessActor(ComponentContext *owner) : ObjectBase(owner) {}

    // Opens the socket of the interface queries; without one (logged) the actor ignores every
    // event. Always 0.
    STATUS Initialize();

    // Always 0.
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;

protected:
    ~NetworkAwarenessActor() override;

private:
    void ProcessAddressEvent(IEventBus *bus, IEvent *event);

    int m_Socket = -1;
};
