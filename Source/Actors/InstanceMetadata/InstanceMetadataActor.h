// The instance-metadata actor tells the cloud what kind of cloud machine the host is. A
// collection request queues a collection on the shared work queue: it asks the providers'
// metadata services over plain HTTP (MetadataProviders.h), keeps the first provider that answers
// for the actor's life and throws InstanceMetadata with the provider's document and, where the
// provider offers one, its signed form. Unchanged results are sent again only on every N-th
// collection, N being the request's route value. Each cloud connection report also brings the
// host's billing type (settings key "BT") and size (processors online, total memory).
#pragma once

#include <atomic>
#include <cstdint>

#include "ComponentModel.h"
#include "IEventBus.h"
#include "IWorkQueue.h"
#include "InstanceMetadataEvents.h"
#include "MetadataFetch.h"
#include "MetadataReport.h"
#include "QvRwLock.h"
#include "RtlTypes.h"

class InstanceMetadataActor : public Implements<IActor> {
public:
    explicit InstanceMetadataActor(ComponentContext *owner);

    // Creates the work queue under the owner's context.
    STATUS Initialize();
    // 313 throws the billing events, 970 queues a collection; always succeeds.
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;

protected:
    ~InstanceMetadataActor() override;

private:
    static void CollectMetadataWorkerCb(void *context);
    void CollectAndThrowInstanceMetadata();

    // Touched by the collection only; collections never overlap.
    MetadataCache m_Cache = {};
    bool m_QuietConnect = false;
    const InstanceMetadataProvider *m_Chosen = nullptr;

    // Set by each collection request on a dispatch thread.
    std::atomic<uint32_t> m_RepeatLimit{0};
    IWorkQueue *m_WorkQueue = nullptr;
    QvRwLock m_Lock;
    bool m_InProgress = false;
};

// The class table's factory: a new actor with its work queue.
STATUS InstanceMetadataActorFactory(ComponentContext *owner, IObject **object);

// The billing events of a cloud connection report, thrown on the bus.
void ThrowBillingUpdated(IEventBus *bus);
void ThrowBillingMetrics(IEventBus *bus);
