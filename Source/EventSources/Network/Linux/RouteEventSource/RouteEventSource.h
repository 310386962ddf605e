// The address-change event source (class 0x01000401, one per process): started, one worker thread
// listens on an rtnetlink socket subscribed to IPv4 and IPv6 address changes, asks the kernel for
// a dump of every address, and publishes one address event (0x308002E3) per address message of
// the dump and of every later change. Only the kernel is listened to: a message from another port
// is dropped. When the kernel had to drop notifications (ENOBUFS), the addresses are dumped again
// once the dump in progress, if any, has ended, so no change is lost.
#pragma once

#include <pthread.h>

#include "ComponentContracts.h"
#include "EventSource.h"

inline constexpr uint32_t EVENT_ID_ADDRESS_CHANGE = 0x308002E3;

class RouteEventSource : public EventSource, public ISingleton, public IReceiveInterface {
public:
    explicit RouteEventSource(ComponentContext *owner);

    STATUS QueryInterface(uint32_t interfaceId, void **object) override;
    STATUS Start() override;
    // Returns at once: the worker waits on the stop event beside the socket.
    STATUS Stop() override;
    STATUS SetOwner(ComponentContext *context) override;
    // Takes the Uid service's UidState (0x800003FD, 2000) without keeping it.
    STATUS ReceiveInterface(uint32_t classId, uint32_t interfaceId, void *pointer) override;

protected:
    ~RouteEventSource() override;

private:
    static void *WorkerThreadStart(void *source);
    void WorkerThreadBody();
    void CloseDescriptors();

    ComponentContext *m_Owner;
    int m_Socket = -1;
    int m_StopFd = -1;
    bool m_ThreadStarted = false;
    pthread_t m_Thread{};
};

// Test seam: called by the worker before each wait, so a test can hold it there.
typedef void (*RouteWorkerHook)(void *context);
void SetRouteWorkerHook(RouteWorkerHook hook, void *context);
