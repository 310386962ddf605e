/*
 * Answers cloud connection reports with billing events at once, on the calling thread, and hands
 * metadata collection to a work queue, so slow HTTP requests do not hold up event dispatch. The
 * worker callback admits one collection at a time through m_InProgress; that is why the cache and
 * the chosen provider are used without holding m_Lock. Initialize has to succeed before the first
 * collection request, since ProcessEvent uses the queue unchecked.
 */
#include "InstanceMetadataActor.h"

#include <cstring>

#include "ComponentFactory.h"
#include "EventThrow.h"
#include "HostServices.h"
#include "Rtl.h"
#include "StrHelp.h"
#include "Trace.h"

namespace {
constexpr ThrowMessages METADATA_THROW_MESSAGES = {FAC_ACTORS, "Could not create PopulateEvent: %!STATUS!",
                                                   "Could not fast populate InstanceMetadata: %!STATUS!"};
} // namespace

STATUS InstanceMetadataActorFactory(ComponentContext *owner, IObject **object)
{
    return InitializingFactory<InstanceMetadataActor>(owner, object);
}

InstanceMetadataActor::InstanceMetadataActor(ComponentContext *owner) : ObjectBase(owner)
{
    // Done here rather than in Initialize, so the destructor may destroy the lock even when
    // Initialize failed.
    QvInitializeRwLock(&m_Lock);
}

STATUS InstanceMetadataActor::Initialize()
{
    STATUS status = HostServices::CreateInstance(static_cast<ComponentContext *>(GetOwner()), CLSID_WorkQueue,
                                                 IID_IWorkQueue, reinterpret_cast<void **>(&m_WorkQueue));
    if (QV_FAILED(status)) {
        // Tells the destructor that there is no queue to drain or release.
        m_WorkQueue = nullptr;
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Cannot create work queue: %!STATUS!", status);
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to Initialize: %!STATUS!", status);
    }
    return status;
}

InstanceMetadataActor::~InstanceMetadataActor()
{
    if (m_WorkQueue != nullptr) {
        // Returns once no collection of this actor is queued or running.
        m_WorkQueue->ReleaseWorkItems(reinterpret_cast<uintptr_t>(this));
        m_WorkQueue->Release();
    }
    // Only after the work items are gone: a running collection uses both the cache and the lock.
    ReleaseMetadataCache(&m_Cache);
    QvDestroyRwLock(&m_Lock);
}

STATUS InstanceMetadataActor::ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route)
{
    const uint32_t type = event->GetEventId() & 0xFFFF;
    switch (type) {
    case INSTANCE_METADATA_TYPE_CONNECTED:
        ThrowBillingUpdated(dispatch->Bus);
        ThrowBillingMetrics(dispatch->Bus);
        break;
    case INSTANCE_METADATA_TYPE_COLLECTION: {
        // Stored before the item is queued, so its collection sees this limit or a newer one. A
        // collection already running also picks it up if it has not reached its repeat check yet.
        m_RepeatLimit.store(uint32_t(route));
        // The actor is passed twice: as the callback's context and as the tag by which the
        // destructor finds its items.
        STATUS status = m_WorkQueue->CreateAndActivateWorkItem(CollectMetadataWorkerCb, nullptr, this,
                                                               reinterpret_cast<uintptr_t>(this), 0);
        // The request is then lost; the next one starts afresh.
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Cannot create & activate work item: %!STATUS!", status);
        }
        break;
    }
    default:
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Invalid event Id to process: %08x", type);
        break;
    }
    return STATUS_SUCCESS;
}

// A request that meets a running collection is dropped, not postponed. The lock covers only the
// flag, never the network requests, so the second caller returns at once instead of waiting.
void InstanceMetadataActor::CollectMetadataWorkerCb(void *context)
{
    auto *actor = static_cast<InstanceMetadataActor *>(context);
    {
        WriteHold hold(&actor->m_Lock);
        if (actor->m_InProgress) {
            QV_TRACE(TRACE_WARNING, FAC_ACTORS, "Collecting instance metadata already in progress");
            return;
        }
        actor->m_InProgress = true;
    }
    // Every early return inside comes back here, so the flag is cleared after failed collections
    // too.
    actor->CollectAndThrowInstanceMetadata();
    WriteHold hold(&actor->m_Lock);
    actor->m_InProgress = false;
}

void InstanceMetadataActor::CollectAndThrowInstanceMetadata()
{
    CurrentEventBus bus;
    if (QV_FAILED(bus.Get(FAC_ACTORS))) {
        return;
    }
    MetadataTexts texts;
    // Once set, this choice is never cleared: if that provider fails, the collection ends and the
    // next one asks it again without trying the others.
    const InstanceMetadataProvider *provider = m_Chosen;
    if (provider != nullptr) {
        STATUS status = GetInstanceMetadata(provider, bus.Bus(), &m_QuietConnect, &texts);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS,
                     "Could not fetch instance metadata for provider Id (%d): %!STATUS!", int(provider->Id),
                     status);
            return;
        }
    } else {
        // Asks the providers in table order until one succeeds. If none does, m_Chosen stays null
        // and the next collection starts again at the first row.
        for (const InstanceMetadataProvider &row : METADATA_PROVIDERS) {
            STATUS status = GetInstanceMetadata(&row, bus.Bus(), &m_QuietConnect, &texts);
            if (QV_SUCCESS(status)) {
                provider = m_Chosen = &row;
                break;
            }
            // Cancellation ends the whole search; any other failure only moves on to the next row.
            if (status == STATUS_CANCELLED) {
                return;
            }
        }
        if (provider == nullptr) {
            return;
        }
    }
    if (texts.Metadata.Length == 0) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Instance Metadata retrieval failed for provider %d",
                 int(provider->Id));
        return;
    }
    // An empty signature is an error only for a provider that has a signature request; for the
    // others it is the normal case.
    if (provider->SignatureRequest != nullptr && texts.Signature.Length == 0) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Metadata signature retrieval failed for provider %d",
                 int(provider->Id));
        return;
    }
    // Decided before the name is converted, as a held-back result needs no event.
    if (HoldBackRepeat(&m_Cache, m_RepeatLimit.load(), texts)) {
        return;
    }
    UNICODE_STRING name = {};
    STATUS status = UTF8StringToUnicodeString(&name, provider->Name, ULONG(std::strlen(provider->Name)));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Could not convert %.1000s to Unicode: %!STATUS!", provider->Name,
                 status);
        return;
    }
    ThrowAndCache(bus.Bus(), provider->Id, &name, METADATA_THROW_MESSAGES, &texts, &m_Cache);
    // The converted name belongs to this method; the texts are cleaned up by their own destructor.
    RtlFreeUnicodeString(&name);
}
