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
#include "MetadataFetch.h"
#include "QvRwLock.h"
#include "RtlTypes.h"

// The event types (low 16 bits of the id) the actor handles: the cloud connection report and the
// collection request, whose route value is the repeat limit.
inline constexpr uint32_t INSTANCE_METADATA_TYPE_CONNECTED = 313;
inline constexpr uint32_t INSTANCE_METADATA_TYPE_COLLECTION = 970;

inline constexpr uint32_t EVENT_ID_INSTANCE_METADATA_REQUEST = 0x310003CA;
inline constexpr uint32_t EVENT_ID_INSTANCE_METADATA = 0x308003CB;
inline constexpr uint32_t EVENT_ID_BILLING_UPDATED = 0x3080053E;
inline constexpr uint32_t EVENT_ID_BILLING_METRICS = 0x3080055F;

enum InstanceMetadataFieldId : uint32_t {
    METADATA_FIELD_PROVIDER_ID = 1172,
    METADATA_FIELD_PROVIDER_NAME = 1173,
    METADATA_FIELD_METADATA = 1174,
    METADATA_FIELD_SIGNATURE = 1190, // only when the provider signs
    BILLING_FIELD_TYPE = 1794,
    BILLING_FIELD_STORED_VALUE = 1795, // only for a stored value that is no known type
    BILLING_FIELD_PROCESSORS = 1835,
    BILLING_FIELD_TOTAL_MEMORY = 1626,
};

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
    // Whether this result equals the cached one and is held back this time.
    bool HoldBack(PCUNICODE_STRING metadata, PCUNICODE_STRING signature) const;

    // Touched by the collection only; collections never overlap.
    UNICODE_STRING m_CachedMetadata = {};
    UNICODE_STRING m_CachedSignature = {};
    uint32_t m_RepeatCount = 0;
    bool m_QuietConnect = false;
    const InstanceMetadataProvider *m_Chosen = nullptr;

    // Set by each collection request on a dispatch thread.
    std::atomic<uint32_t> m_RepeatLimit{0};
    IWorkQueue *m_WorkQueue = nullptr;
    QvRwLock m_Lock;
    bool m_InProgress = false;
};

// The billing events of a cloud connection report, thrown on the bus.
void ThrowBillingUpdated(IEventBus *bus);
void ThrowBillingMetrics(IEventBus *bus);
