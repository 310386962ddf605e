/*
 * Applies to an event the disposition that its route selects in the active configuration.
 * ProcessEvent checks the configuration and the route, ApplyRecordDispositions then changes the
 * records in order, and ThrowRollups follows only if that ran to its end. A record disposition
 * that fails while being applied is logged and passed over, but an unusable key or an unknown
 * collection ends the work on the event. The model and the Uid service are obtained at
 * construction, shared by these steps and released by the destructor.
 */
#include "SMReceiver.h"

#include "ComponentFactory.h"
#include "EventFieldBytes.h"
#include "RecordDisposition.h"
#include "RecordTarget.h"
#include "Rollup.h"
#include "SMRecordKeys.h"
#include "Trace.h"
#include "Uid.h"

namespace {
// Rollup events of one event are kept here until all are built, so that none is thrown when one
// fails; a longer list takes pool memory.
constexpr size_t INLINE_ROLLUPS = 8;
constexpr uint32_t POOL_TAG_ROLLUPS = PoolTag("SM06");

// Runs before any key is read. At least one key is required, because the first one selects the
// top-level collection.
STATUS ValidateRecordDisposition(const SMRecordDisposition &disposition)
{
    std::span<const SMValueReference> keys = RecordKeys(disposition);
    if (keys.empty()) {
        return STATUS_QV_INVALID_CONTENT;
    }
    for (const SMValueReference &key : keys) {
        if (key.Kind != SM_VALUE_FIELD && key.Kind != SM_VALUE_LITERAL) {
            return STATUS_QV_INVALID_CONTENT;
        }
    }
    return STATUS_SUCCESS;
}

// The key bytes of a record disposition.
STATUS GetControlData(IEventBus *bus, IEvent *event, const SMValueReference &key, const void **data,
                      uint32_t *length)
{
    // A literal key points into the configuration and is not copied, so the configuration has to
    // outlive the use of the key.
    if (key.Kind == SM_VALUE_LITERAL) {
        const SMLiteral *literal = LiteralOf(key);
        *data = literal->Bytes.Get();
        *length = literal->Length;
        return STATUS_SUCCESS;
    }
    if (key.Kind != SM_VALUE_FIELD) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Unexpected ValueType %d", int(uint16_t(key.Kind)));
        return STATUS_UNSUCCESSFUL;
    }
    uint16_t field = 0;
    // Field id 0 is refused as a key, as is a reference that yields no 16-bit id.
    if (!ReadValueU16(key, &field) || field == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    EventFieldBytes bytes;
    STATUS status = ReadEventFieldBytes(bus, event, field, &bytes);
    // A key field must be in the event: without it no record can be chosen, so the optional-field
    // rule of field dispositions does not apply.
    if (status == STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Unable to get field id %d (primary key) from event",
                 int(field));
        return STATUS_UNSUCCESSFUL;
    }
    *data = bytes.Data;
    *length = bytes.Length;
    // Other read failures reach the caller with the outputs already set, so the status must be
    // checked before they are used.
    return status;
}
} // namespace

namespace {
// The interface asked for carries its own reference, so the service reference is released at once
// and the caller owns the result. It is null when the factory fails.
UidState *FindUidService()
{
    IObject *service = nullptr;
    UidState *uids = nullptr;
    if (QV_SUCCESS(UidFactory(nullptr, &service))) {
        QueryInterfaceAs(service, &uids);
        service->Release();
    }
    return uids;
}
} // namespace

SMReceiver::SMReceiver(ComponentContext *owner)
    : ObjectBase(owner), m_Model(SituationalModel::Find(owner)), m_Uids(FindUidService())
{}

SMReceiver::~SMReceiver()
{
    if (m_Uids != nullptr) {
        m_Uids->Release();
    }
    if (m_Model != nullptr) {
        m_Model->Release();
    }
}

// Returning false stops the remaining records and the rollups, but changes already made to earlier
// records stay.
bool SMReceiver::ApplyRecordDispositions(IEventBus *bus, IEvent *event, const SMState &state, uint32_t route)
{
    auto *owner = static_cast<ComponentContext *>(GetOwner());
    std::span<const SMRecordDisposition> records =
        RecordDispositions(ConfigDispositions(*state.Config)[route]);
    // The position also selects the layout, so it must count the dispositions in configuration
    // order.
    for (uint32_t position = 0; position < records.size(); position++) {
        const SMRecordDisposition &record = records[position];
        STATUS status = ValidateRecordDisposition(record);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "ValidateRecordDisposition failed: %!STATUS!",
                     status);
            return false;
        }
        std::span<const SMValueReference> references = RecordKeys(record);
        RecordKey keys[SM_MAXIMUM_RECORD_KEYS] = {};
        for (size_t i = 0; i < references.size(); i++) {
            keys[i].Collection = references[i].Collection.Get();
            status = GetControlData(bus, event, references[i], &keys[i].Data, &keys[i].Length);
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "GetControlData failed: %!STATUS!", status);
                return false;
            }
        }
        const uint32_t handle = m_Model->GetCollectionHandle(keys[0].Collection);
        ICollection *collection = handle != SM_INVALID_HANDLE ? m_Model->GetCollection(handle) : nullptr;
        if (collection == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Failed to locate handle for top-level collection");
            return false;
        }
        DispositionTarget target{bus,     event,        owner,         collection, keys[0].Collection,
                                 nullptr, keys[0].Data, keys[0].Length};
        const bool done = ApplyAtRecord(handle, target, {keys, references.size()}, record.Type,
                                        state.Layout(route, position), FieldDispositions(record));
        // Released whether or not the disposition went through, since GetCollection gave a
        // reference for this pass only.
        collection->Release();
        if (!done) {
            return false;
        }
    }
    return true;
}

// Either all rollups of the event are thrown or none is: they are built first and handed over only
// when the last one has succeeded.
void SMReceiver::ThrowRollups(IEventBus *bus, IEvent *event, const SMEventDisposition &disposition)
{
    std::span<const SMRollupSpecification> rollups = Rollups(disposition);
    if (rollups.empty()) {
        return;
    }
    IEvent *inlineEvents[INLINE_ROLLUPS] = {};
    IEvent **built = inlineEvents;
    // Eight rollups fit in the local array; a ninth moves the whole list to pool memory, which is
    // freed at the end.
    if (rollups.size() > INLINE_ROLLUPS) {
        built = static_cast<IEvent **>(
            AllocatePool(PagedPool, rollups.size() * sizeof(IEvent *), POOL_TAG_ROLLUPS));
        if (built == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Failed to allocate rollup events array");
            return;
        }
    }
    const RollupContext context{static_cast<ComponentContext *>(GetOwner()), bus, m_Model, m_Uids, event};
    size_t count = 0;
    STATUS status = STATUS_SUCCESS;
    // Count ends as the number of events built. If the third rollup fails, it is 2, and the loop
    // below releases just the first two.
    for (; count < rollups.size(); count++) {
        status = ProcessRollup(context, rollups[count], &built[count]);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_WARNING, FAC_SITUATIONAL_MODEL, "Failed to process a rollup:%!STATUS!", status);
            break;
        }
    }
    for (size_t i = 0; i < count; i++) {
        // The bus takes over each reference.
        if (QV_SUCCESS(status)) {
            bus->QVThrow(built[i]);
        } else {
            built[i]->Release();
        }
    }
    if (built != inlineEvents) {
        FreePool(built, POOL_TAG_ROLLUPS);
    }
}

STATUS SMReceiver::ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route)
{
    // The model may be missing since construction, and it may have no active state, so each step
    // is checked before the next.
    const SMState *state = m_Model != nullptr ? m_Model->ActiveState() : nullptr;
    const SMConfig *config = state != nullptr ? state->Config : nullptr;
    if (config == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "No SM config available");
        return STATUS_UNSUCCESSFUL;
    }
    STATUS status = STATUS_SUCCESS;
    if (config->Dispositions.Get() == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "EventDisposition in config is NULL.  Invalid configuration state.");
        status = STATUS_UNSUCCESSFUL;
    } else if (route >= config->DispositionCount) {
        // Routes count from 0, so with 3 dispositions the last valid route is 2.
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Unable to locate event disposition for index %u",
                 unsigned(route));
        status = STATUS_NOT_FOUND;
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "GetEventDispositionByEventTypet failed: %!STATUS!",
                 status);
        return status;
    }
    const SMEventDisposition &disposition = ConfigDispositions(*config)[route];
    if (ApplyRecordDispositions(dispatch->Bus, event, *state, route)) {
        ThrowRollups(dispatch->Bus, event, disposition);
    }
    // Failures in records or rollups have been logged by now and do not fail the event; only a
    // missing configuration or a bad route does.
    return STATUS_SUCCESS;
}

STATUS SMReceiverFactory(ComponentContext *owner, IObject **object)
{
    return PlainFactory<SMReceiver>(owner, object);
}
