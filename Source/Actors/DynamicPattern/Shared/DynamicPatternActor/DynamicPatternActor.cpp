/*
 * Turns each record of a dynamic pattern channel file into an event that carries the record's
 * pattern id and tags. Initialize registers the actor with the channel processor, which is then
 * able to call ProcessingChannelFile. That method works on a private copy: the copy is fixed up
 * and validated first, and PublishRecords then walks it, checking every record and its tags
 * against the bounds of the copy before using them. The first failure stops the walk, but events
 * already thrown stay thrown.
 */
#include "DynamicPatternActor.h"

#include <cstring>

#include "ComponentFactory.h"
#include "ConfigBlockCheck.h"
#include "EventThrow.h"
#include "HostServices.h"
#include "ITagSet.h"
#include "Pool.h"
#include "StringDfaUtils.h"
#include "Trace.h"

namespace {
inline constexpr uint32_t DYNP_POOL_TAG = PoolTag("DynP");
inline constexpr uint32_t DYNP_MARKER_VALUE = 1;

// Every tag entry and value of the record lies inside the file. PopulateByConfig reads 8 bytes of
// a value it accepts (type 3, length 8) and refuses any other entry before reading its value.
bool TagsInside(const ConfigBlobRange &file, const ConfigValueList &tags)
{
    // The entry table is checked as a whole before the loop reads from it. Count has 16 bits, so
    // the product cannot overflow a 64-bit size.
    if (!file.Holds(tags.Entries, sizeof(ConfigValueEntry) * size_t(tags.Count))) {
        return false;
    }
    for (uint16_t i = 0; i < tags.Count; i++) {
        ConfigValueEntry entry;
        // Copied out, so the entry may lie at any alignment in the file.
        std::memcpy(&entry, &tags.Entries[i], sizeof(entry));
        if (!file.Holds(entry.Value, sizeof(TagValue))) {
            return false;
        }
    }
    return true;
}

// The record's tags as a collection sharing a new set's state.
STATUS ProduceTags(ComponentContext *context, const ConfigValueList &tags, ITagCollection **collection)
{
    ITagSet *set = nullptr;
    STATUS status =
        HostServices::CreateInstance(context, CLSID_TagSet, IID_ITagSet, reinterpret_cast<void **>(&set));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Error creating TagSet: %!STATUS!", status);
        return status;
    }
    status = set->PopulateByConfig(&tags);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Error populating tags: %!STATUS!", status);
    } else {
        status = set->ProduceTagCollection(true, collection);
        if (QV_FAILED(status)) {
            *collection = nullptr;
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Error producing TagCollection: %!STATUS!", status);
        }
    }
    // Reached on success and on failure alike. The caller goes on using the collection after the
    // set's own reference is gone.
    set->Release();
    return status;
}

// One record's event, thrown on the bus (which takes it over).
STATUS ThrowRecordEvent(ComponentContext *context, IEventBus *bus, const DynamicPatternRecord &record)
{
    ITagCollection *tags = nullptr;
    STATUS status = ProduceTags(context, record.Tags, &tags);
    if (QV_FAILED(status)) {
        return status;
    }
    const uint32_t marker = DYNP_MARKER_VALUE;
    const uint32_t patternId = record.PatternId;
    // The fields are passed by address, so marker, patternId and tags must stay alive until
    // PopulateAndThrow returns.
    const auto fields =
        EventFields(DYNP_FIELD_MARKER, &marker, DYNP_FIELD_PATTERN_ID, &patternId, DYNP_FIELD_TAGS, &tags);
    static constexpr ThrowMessages MESSAGES{FAC_ACTORS, "Could not create PopulateEvent: %!STATUS!",
                                            "Could not complete the PopulateEvent: %!STATUS!"};
    status = PopulateAndThrow(bus, EVENT_ID_DYNAMIC_PATTERN_TAGS, fields.data(), ThrowMode::Queued, MESSAGES);
    // Gives back the reference from ProduceTags, whether or not the event was thrown.
    tags->Release();
    return status;
}

// The records of a fixed-up, checked copy, in order.
STATUS PublishRecords(ComponentContext *context, IEventBus *bus, const uint8_t *copy, size_t size)
{
    const ConfigBlobRange file(copy, size);
    DynamicPatternRoot root;
    std::memcpy(&root, ChannelContentRoot<uint8_t>(copy), sizeof(root));
    const uintptr_t first = reinterpret_cast<uintptr_t>(root.Records.Get());
    for (uint32_t i = 0; i < root.Count; i++) {
        // The address is worked out as a number, with the index widened to 64 bits first, so a
        // large index cannot wrap in the multiplication. It is only compared with the bounds until
        // Holds accepts it.
        const auto *at =
            reinterpret_cast<const uint8_t *>(first + uint64_t(i) * sizeof(DynamicPatternRecord));
        DynamicPatternRecord record;
        if (file.Holds(at, sizeof(record))) {
            std::memcpy(&record, at, sizeof(record));
        }
        // The order matters: record.Tags is looked at only when the record lay inside the file and
        // was copied above.
        if (!file.Holds(at, sizeof(record)) || !TagsInside(file, record.Tags)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "DynPTags range error");
            return STATUS_UNSUCCESSFUL;
        }
        STATUS status = ThrowRecordEvent(context, bus, record);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Could not create event: %!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}
} // namespace

DynamicPatternActor::~DynamicPatternActor()
{
    // The registry is null when Initialize could not create it. The notification is withdrawn
    // before the registry is released, so that the registry is not left with a pointer to a
    // destroyed actor.
    if (m_Registry != nullptr) {
        m_Registry->UnregisterChannelNotification(m_Registration);
        m_Registry->Release();
    }
}

STATUS DynamicPatternActor::Initialize()
{
    STATUS status =
        HostServices::CreateInstance(static_cast<ComponentContext *>(GetOwner()), CLSID_ChannelProcessor,
                                     IID_ChannelNotificationReg, reinterpret_cast<void **>(&m_Registry));
    if (QV_FAILED(status)) {
        // Makes sure the destructor does not call through a pointer that was never obtained.
        m_Registry = nullptr;
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Couldn't get ChannelNotificationReg interface: %!STATUS!", status);
        return status;
    }
    // The registry gets a plain pointer to this actor, which the destructor withdraws. If this
    // call fails, m_Registry stays set and the destructor releases it.
    status = m_Registry->RegisterChannelNotification(DYNAMIC_PATTERN_CHANNEL, this, &m_Registration);
    if (QV_FAILED(status)) {
        m_Registration = nullptr;
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Couldn't register channel notification! %!STATUS!", status);
    }
    return status;
}

STATUS DynamicPatternActor::QueryInterface(uint32_t interfaceId, void **object)
{
    return FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED);
}

// Events are accepted and ignored, because the actor's work starts from channel files.
STATUS DynamicPatternActor::ProcessEvent(DispatchContext *, IEvent *, ULONG)
{
    return STATUS_SUCCESS;
}

STATUS DynamicPatternActor::ProcessingChannelFile(IEventBus *bus, uint32_t channel, const void *data,
                                                  size_t size)
{
    // A file of another channel is no error; it is simply not for this actor.
    if (channel != DYNAMIC_PATTERN_CHANNEL) {
        return STATUS_SUCCESS;
    }
    auto *context = static_cast<ComponentContext *>(GetOwner());
    IEventBus *own = nullptr;
    STATUS status =
        HostServices::GetEventBusByContext(context, IID_IEventBus, reinterpret_cast<void **>(&own));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Cannot get current event bus: %!STATUS!", status);
        return status;
    }
    // Only the identity of the two pointers counts, so the reference is dropped at once. A file
    // that comes for another bus is passed over with success, which keeps the patterns from being
    // thrown on a bus that is not this actor's.
    const bool ours = own == bus;
    own->Release();
    if (!ours) {
        return STATUS_SUCCESS;
    }
    // Fixing up writes into the blob and the caller's data is const, so the work needs a writable
    // copy.
    auto *copy = static_cast<uint8_t *>(AllocatePool(PagedPool, size, DYNP_POOL_TAG));
    if (copy == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to allocate dynp data");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(copy, data, size);
    status = FixupAndValidateDynPattBlob(size, copy);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to fixup and validate channel file %!STATUS!", status);
    } else {
        status = PublishRecords(context, bus, copy, size);
    }
    // The pointers inside the records lead into this copy, so it is freed only after
    // PublishRecords has returned, on failure too.
    FreePool(copy, DYNP_POOL_TAG);
    return status;
}

STATUS DynamicPatternActor::ChannelUpToDate(IEventBus *, uint32_t, uint32_t)
{
    return STATUS_SUCCESS;
}

STATUS DynamicPatternActorFactory(ComponentContext *owner, IObject **object)
{
    if (object == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Output object is NULL.");
        return STATUS_INVALID_PARAMETER_2;
    }
    *object = nullptr;
    auto *actor = new ComponentFactoryDetail::Made<DynamicPatternActor>(owner);
    if (actor == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Could not create DynamicPatternActor");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STATUS status = actor->Initialize();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Could not initialize DynamicPatternActor: %!STATUS!", status);
        // Dropping the reference destroys the half-built actor, and its destructor releases
        // whatever Initialize had already obtained.
        actor->Release();
        return status;
    }
    *object = actor;
    return STATUS_SUCCESS;
}
