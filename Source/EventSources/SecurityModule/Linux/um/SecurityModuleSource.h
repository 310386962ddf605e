// The kernel-link event source (class 0x01000400, one per process): at creation it has the kernel
// modules loaded; started, one worker thread registers on the serviceable module's port, receives
// every kernel message, logs it raw when asked to, and publishes its events on the current bus.
// When the link fails while it is meant to run, the worker ends the agent through the main
// thread's SIGTERM.
#pragma once

#include <atomic>
#include <pthread.h>

#include "ComponentContracts.h"
#include "EventSource.h"

class INetworkPolicyManager;
class UidState;

class SecurityModuleSource : public EventSource, public ISingleton, public IReceiveInterface {
public:
    explicit SecurityModuleSource(ComponentContext *owner);

    // Loads the modules and records the outcome ("RFM"), makes the network policy manager and
    // reads the message-log flag. Always 0.
    STATUS Initialize();

    STATUS QueryInterface(uint32_t interfaceId, void **object) override;
    STATUS Start() override;
    // Returns once the worker has ended: within one receive time-out or one open retry.
    STATUS Stop() override;
    STATUS SetOwner(ComponentContext *context) override;
    // Takes only the Uid service's UidState (0x800003FD, 2000), once.
    STATUS ReceiveInterface(uint32_t classId, uint32_t interfaceId, void *pointer) override;

protected:
    ~SecurityModuleSource() override;

private:
    static void *WorkerThreadStart(void *source);
    void WorkerThreadBody();

    ComponentContext *m_Owner;
    std::atomic<uint8_t> m_Running{1};
    bool m_ThreadStarted = false;
    pthread_t m_Thread{};
    uint32_t m_Rfm = 0;
    INetworkPolicyManager *m_PolicyManager = nullptr; // held for the object's life
    std::atomic<UidState *> m_UidState{nullptr};
};

STATUS SecurityModuleSourceFactory(ComponentContext *owner, IObject **object);
