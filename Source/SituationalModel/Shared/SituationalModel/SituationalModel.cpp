/*
 * Keeps one model instance per ComponentContext in a process-wide list and takes each through
 * prepare, commit and abort. The factory finds or makes an instance under the registry's lock;
 * preparing builds a state aside in m_Prepared, and the commit swaps it into m_Active, from which
 * readers load it without a lock. Flags set during initialization tell the destructor which steps
 * to undo. The tag cache and the handle locks belong to the registry and exist while at least one
 * instance is registered.
 */
#include "SituationalModel.h"

#include "EventManifest.h"
#include "IEventBus.h"
#include "SMHandleLocks.h"
#include "Trace.h"

// One configuration state: the block, the storage made over its translation and the handle table.
// The instances of the process and what they share: the list (keyed by the context each serves)
// under its own read-write lock, their count, the tag cache and the handle locks, made with the
// first instance and dropped with the last.
class ModelRegistry {
public:
    static ModelRegistry &Get()
    {
        // The language runs the constructor once even when several threads come here first, so the
        // lock and the list head are ready before a caller can use them.
        static ModelRegistry registry;
        return registry;
    }

    QvRwLock Lock;
    LIST_ENTRY Instances;
    // Changes together with the list under the write lock: going from 0 to 1 follows the making of
    // the cache and the handle locks, going from 1 to 0 drops them.
    uint32_t Count = 0;
    SMCache *Cache = nullptr;

private:
    ModelRegistry()
    {
        QvInitializeRwLock(&Lock);
        InitializeListHead(&Instances);
    }
};

SituationalModel::SituationalModel(ComponentContext *owner) : ObjectBase(owner), m_Entry{{}, this, owner}
{
    InitializeListHead(&m_Entry.Link);
}

// Under the registry's write lock.
STATUS SituationalModel::Initialize()
{
    // A failure undoes nothing here: the caller releases the instance, and the destructor reverses
    // just the steps that m_Registered and m_Attached record.
    ModelRegistry &registry = ModelRegistry::Get();
    if (registry.Count == 0) {
        registry.Cache = new SMCache();
        if (registry.Cache == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Couldn't allocate SM Cache: %!STATUS!",
                     STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        SetUpHandleLocks();
    }
    // Counted and linked before the Uid service is asked, so when attaching fails the destructor
    // still unlinks the entry and lowers the count, but skips the detach.
    registry.Count++;
    InsertTailList(&registry.Instances, &m_Entry.Link);
    m_Registered = true;
    STATUS status = UidAttachModel(this);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Failed to initialize Uid: %!STATUS!", status);
        return status;
    }
    m_Attached = true;
    return STATUS_SUCCESS;
}

SituationalModel::~SituationalModel()
{
    // The Uid service stops reading this instance's dispositions before they go.
    if (m_Attached) {
        UidDetachModel(this);
    }
    if (m_Registered) {
        ModelRegistry &registry = ModelRegistry::Get();
        // Carries the cache out of the locked block, so that it is deleted after the lock is given
        // up.
        SMCache *dropped = nullptr;
        {
            WriteHold hold(&registry.Lock);
            RemoveEntryList(&m_Entry.Link);
            if (--registry.Count == 0) {
                dropped = registry.Cache;
                registry.Cache = nullptr;
                // Under the lock, so a first instance made meanwhile sets them up after this.
                TearDownHandleLocks();
            }
        }
        delete dropped;
    }
    // Still set when the instance goes between a prepare and its commit or abort; otherwise null,
    // which delete accepts.
    delete m_Prepared;
    delete m_Active.load(std::memory_order_acquire);
}

SituationalModel *SituationalModel::FindLocked(ComponentContext *context)
{
    ModelRegistry &registry = ModelRegistry::Get();
    for (LIST_ENTRY *link = registry.Instances.Flink; link != &registry.Instances; link = link->Flink) {
        // The cast holds because Link is the first member of RegistryEntry; moving it would break
        // the walk.
        auto *entry = reinterpret_cast<RegistryEntry *>(link);
        // An instance whose last reference is gone stays listed until its destructor gets the
        // write lock. TryAddRef refuses such a one and the walk goes on, since a newer instance
        // may be listed under the same context.
        if (entry->Key == context && entry->Model->TryAddRef()) {
            return entry->Model;
        }
    }
    return nullptr;
}

SituationalModel *SituationalModel::Find(ComponentContext *context)
{
    ReadHold hold(&ModelRegistry::Get().Lock);
    return FindLocked(context);
}

SMCache &SituationalModel::Cache()
{
    // Read without the lock: the caller must hold a registered instance, which keeps the count
    // above 0 and the pointer set. Without one the pointer is null.
    return *ModelRegistry::Get().Cache;
}

STATUS SituationalModelFactory(ComponentContext *owner, IObject **object)
{
    *object = nullptr;
    // The usual case needs just the read side of the lock; the reference Find took passes to the
    // caller.
    if (SituationalModel *found = SituationalModel::Find(owner)) {
        *object = found;
        return STATUS_SUCCESS;
    }
    SituationalModel *made = nullptr;
    STATUS status = STATUS_SUCCESS;
    {
        WriteHold hold(&ModelRegistry::Get().Lock);
        // Looked for again and made under the lock, so two requests for one context make one instance.
        if (SituationalModel *found = SituationalModel::FindLocked(owner)) {
            *object = found;
            return STATUS_SUCCESS;
        }
        made = new SituationalModel(owner);
        if (made == nullptr) {
            QV_TRACE(TRACE_CRITICAL, FAC_SITUATIONAL_MODEL, "Failed allocation of SituationalModel");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        status = made->Initialize();
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "SM Initialized failed with status:%!STATUS!", status);
        // Outside the lock: the destructor takes it.
        made->Release();
        return status;
    }
    *object = made;
    return STATUS_SUCCESS;
}

STATUS SituationalModel::PrepareSetConfiguration(const void *config, size_t size, ComponentContext *,
                                                 IEventBus *bus)
{
    // Builds the new state completely before touching m_Prepared, so a failed prepare leaves both
    // the prepared and the active state as they were.
    const auto *block = static_cast<const SMConfig *>(config);
    const void *blob = nullptr;
    uint32_t blobSize = 0;
    IEventBusConfiguration *configuration = nullptr;
    STATUS status = bus != nullptr ? QueryInterfaceAs(bus, &configuration) : STATUS_INVALID_PARAMETER;
    if (QV_SUCCESS(status)) {
        status = configuration->GetConfigurationBlob(&blob, &blobSize);
        configuration->Release();
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Couldn't get the bus's configuration: %!STATUS!",
                 status);
        return status;
    }
    SMState *state = nullptr;
    // A size beyond 32 bits becomes 0, which the block's checks refuse, instead of being cut down
    // to a plausible one: 0x100000010 would otherwise pass as 0x10.
    status = SMState::Prepare(
        block, size > UINT32_MAX ? 0 : uint32_t(size), BlobRange(blob, blobSize),
        [bus](uint16_t fieldType) { return bus->GetBaseFieldTypeSize(fieldType); }, Cache(), &state);
    if (QV_FAILED(status)) {
        return status;
    }
    // A second prepare without a commit or abort between them replaces the first one's state.
    delete m_Prepared;
    m_Prepared = state;
    return STATUS_SUCCESS;
}

STATUS SituationalModel::SetConfiguration(const void *, size_t, ComponentContext *context)
{
    // Commits what the last prepare left; the block passed in is not looked at. The release half
    // of the exchange pairs with the acquire load in Active(), so a reader that sees the new
    // pointer sees the finished state behind it. With nothing prepared the active state becomes
    // null.
    SMState *former = m_Active.exchange(m_Prepared, std::memory_order_acq_rel);
    m_Prepared = nullptr;
    // Under the write side of the lock the service reads under: once it returns, no Uid lookup
    // still reads the former state.
    UidCommitDispositions(this);
    {
        ModelRegistry &registry = ModelRegistry::Get();
        WriteHold hold(&registry.Lock);
        // From here on Find matches this instance by the context it was committed for, even if the
        // factory made it under another.
        m_Entry.Key = context;
    }
    delete former;
    return STATUS_SUCCESS;
}

STATUS SituationalModel::AbortSetConfiguration()
{
    delete m_Prepared;
    m_Prepared = nullptr;
    return STATUS_SUCCESS;
}

STATUS SituationalModel::GetFieldDisposition(uint16_t fieldId, uint32_t eventId, uint16_t *flags)
{
    *flags = 0;
    const SMState *state = Active();
    if (state == nullptr) {
        QV_TRACE(TRACE_WARNING, FAC_SITUATIONAL_MODEL, "SM Config not ready");
        return STATUS_INSTANCE_NOT_AVAILABLE;
    }
    // An event's entry that lacks the field does not end the search: a later entry for the same
    // event is looked at too, and the first match wins. Without a match the flags stay 0.
    for (const SMUidDisposition &disposition : ConfigUidDispositions(*state->Config)) {
        if (disposition.EventId != eventId) {
            continue;
        }
        for (const SMUidDispositionItem &item : UidDispositionItems(disposition)) {
            if (item.FieldId == fieldId) {
                *flags = item.Flags;
                return STATUS_SUCCESS;
            }
        }
    }
    return STATUS_NOT_FOUND;
}

const SMConfig *SituationalModel::ActiveConfig() const
{
    // The pointer is borrowed from the state, so it is good until the next commit or the end of
    // the instance.
    const SMState *state = Active();
    return state != nullptr ? state->Config : nullptr;
}

const SMTranslation *SituationalModel::ActiveTranslation() const
{
    const SMState *state = Active();
    return state != nullptr ? state->Translation : nullptr;
}

uint32_t SituationalModel::GetCollectionHandle(const GUID &collection) const
{
    const SMState *state = Active();
    if (state == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "Failed to locate handle for requested collection %!GUID!", &collection);
        return SM_INVALID_HANDLE;
    }
    return state->Handles.GetCollectionHandle(collection);
}

ICollection *SituationalModel::GetCollection(uint32_t handle) const
{
    const SMState *state = Active();
    ICollection *collection = state != nullptr ? state->Handles.Collection(handle) : nullptr;
    if (collection != nullptr) {
        // Gives the caller a reference of its own, to be released, apart from the handle table's
        // pointer.
        collection->AddRef();
    }
    return collection;
}

STATUS SituationalModel::GetIdClass(IEventBus *bus, uint16_t fieldId, uint16_t *idClass)
{
    // On failure *idClass is left untouched, so callers must look at the status first.
    const FIELD_DATA *data = bus != nullptr ? bus->GetFieldData(fieldId) : nullptr;
    if (data == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Couldn't get field data.");
        return STATUS_UNSUCCESSFUL;
    }
    *idClass = data->IdClass;
    return STATUS_SUCCESS;
}
