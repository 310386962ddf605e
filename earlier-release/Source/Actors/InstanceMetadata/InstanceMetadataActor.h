// The instance-metadata actor tells the cloud what kind of cloud machine the host is. It knows one
// metadata service, the link-local endpoint's document and its signed form (row 1 of
// MetadataProviders.h), and asks it on the bus thread that brings the collection request, then
// throws InstanceMetadata. Unchanged results are sent again only on every N-th collection, N
// being the request's route value. The last result sent, the collections since and whether the
// last connect failed belong to the process, not to one actor.
#pragma once

#include "ComponentModel.h"
#include "IEventBus.h"
#include "InstanceMetadataEvents.h"

class InstanceMetadataActor : public Implements<IActor> {
public:
    explicit InstanceMetadataActor(ComponentContext *owner);

    // 970 collects and throws InstanceMetadata on the dispatch context's bus; any other type is
    // refused by name. Always succeeds.
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;

protected:
    ~InstanceMetadataActor() override = default;

private:
    void CollectAndThrowInstanceMetadata(IEventBus *bus, uint32_t repeatLimit);
};

// The class table's factory: constructs the actor, which has nothing to set up.
STATUS InstanceMetadataActorFactory(ComponentContext *owner, IObject **object);
