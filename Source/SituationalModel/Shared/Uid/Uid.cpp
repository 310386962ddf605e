/*
 * Translates between ids and unique ids for event fields. A field's id class, read from the event
 * bus, picks the table, and the disposition flags that the model's source gives for the field and
 * event pick the operation. Initialize has to run first so that the persisted counters are in
 * place. The translating calls hold the model lock for reading throughout, and the tree tables
 * take their own locks inside it.
 */
#include "Uid.h"

#include "EventManifestTypes.h"
#include "HostServices.h"
#include "IEventBus.h"
#include "Trace.h"
#include "UidSeams.h"

namespace {
constexpr uint32_t POOL_TAG_UPID = PoolTag("Uidp");
constexpr uint32_t POOL_TAG_UPID_BY_UID = PoolTag("UidP");
constexpr uint32_t POOL_TAG_UTID = PoolTag("Uidt");
constexpr uint32_t POOL_TAG_UTID_BY_UID = PoolTag("UidT");
} // namespace

// Process, thread and tree ids each get a watermark under its own name, so their counters persist
// separately. m_Accepted gets none, so its counter is not persisted. The process table is also
// given m_Trees, the thread table null.
Uid::Uid(void *owner, QvRwLock *modelLock)
    : ObjectBase(owner), m_ModelLock(modelLock),
      m_UpidWatermark(u"NP", "Couldn't persist next UPID: %!STATUS!"),
      m_UtidWatermark(u"NT", "Couldn't persist next UTID: %!STATUS!"),
      m_TreeWatermark(u"NR", "Couldn't persist next TREEID: %!STATUS!"),
      m_Upids(POOL_TAG_UPID, POOL_TAG_UPID_BY_UID, true, &m_UpidWatermark, &m_Trees, "UPID"),
      m_Utids(POOL_TAG_UTID, POOL_TAG_UTID_BY_UID, false, &m_UtidWatermark, nullptr, "UTID"),
      m_Trees(&m_TreeWatermark), m_Accepted(nullptr)
{}

STATUS Uid::Initialize()
{
    // One variable serves all three tables in turn: each watermark writes its starting counter
    // here, and the table is started with it before the next one is read. A failure returns at
    // once and leaves the remaining tables unstarted.
    uint64_t counter = 1;
    STATUS status = m_UpidWatermark.Initialize(&counter);
    if (QV_FAILED(status)) {
        return status;
    }
    m_Upids.StartCounter(counter);
    status = m_UtidWatermark.Initialize(&counter);
    if (QV_FAILED(status)) {
        return status;
    }
    m_Utids.StartCounter(counter);
    status = m_TreeWatermark.Initialize(&counter);
    if (QV_FAILED(status)) {
        return status;
    }
    m_Trees.StartCounter(counter);
    return STATUS_SUCCESS;
}

UidServiceSizes Uid::Sizes()
{
    // The tree tables are counted one after the other, each under its own lock, so the figures
    // need not belong to the same moment.
    return UidServiceSizes{m_Upids.Sizes(), m_Utids.Sizes(), m_Trees.Count(), m_Accepted.Count()};
}

STATUS Uid::QueryInterface(uint32_t interfaceId, void **object)
{
    return FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED);
}

STATUS Uid::SetOwner(ComponentContext *context)
{
    m_BusOwner = context;
    return STATUS_SUCCESS;
}

STATUS Uid::GetIdClass(uint16_t fieldId, uint16_t *idClass)
{
    void *found = nullptr;
    // Stays null both when there is no bus and when the bus does not know the field, so the two
    // cases share one error. *idClass is then left unwritten.
    const FIELD_DATA *data = nullptr;
    if (QV_SUCCESS(HostServices::GetEventBusByContext(nullptr, IID_IEventBus, &found))) {
        auto *bus = static_cast<IEventBus *>(found);
        data = bus->GetFieldData(fieldId);
        bus->Release();
    }
    if (data == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Couldn't get field data.");
        return STATUS_UNSUCCESSFUL;
    }
    *idClass = data->IdClass;
    return STATUS_SUCCESS;
}

// Under the read side of the model lock.
STATUS Uid::GetFieldDisposition(uint16_t fieldId, uint32_t eventId, uint16_t *flags)
{
    *flags = 0;
    if (m_Source == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "SM Config not ready");
        return STATUS_INSTANCE_NOT_AVAILABLE;
    }
    return m_Source->GetFieldDisposition(fieldId, eventId, flags);
}

// Here STATUS_NOT_FOUND for the disposition is a failure like any other, because the callers need
// a flag to be set explicitly. *idClass may already be written when the call fails.
STATUS Uid::GetClassAndDisposition(uint16_t fieldId, uint32_t eventId, uint16_t *idClass, uint16_t *flags)
{
    STATUS status = GetIdClass(fieldId, idClass);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "GetIdClass failed:%!STATUS!", status);
        return status;
    }
    status = GetFieldDisposition(fieldId, eventId, flags);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "GetFieldDisposition failed:%!STATUS!", status);
    }
    return status;
}

// Null means the class has no table that works in both directions. GetUidForId then goes on to the
// tree tables, while GetIdForUid refuses the class.
UidTable *Uid::TableOf(uint16_t idClass)
{
    switch (idClass) {
    case UID_CLASS_PROCESS:
        return &m_Upids;
    case UID_CLASS_THREAD:
        return &m_Utids;
    default:
        return nullptr;
    }
}

STATUS Uid::GetUidForId(uint16_t fieldId, uint32_t eventId, uint64_t id, uint64_t *uid)
{
    *uid = 0;
    // The lock is held to the end because m_Source is read under it.
    ReadHold model(m_ModelLock);
    uint16_t idClass = 0;
    STATUS status = GetIdClass(fieldId, &idClass);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "GetIdClass failed.");
        return status;
    }
    uint16_t flags = 0;
    status = GetFieldDisposition(fieldId, eventId, &flags);
    // A field without a configured disposition is no error: it counts as having no flags, which
    // leads to a plain get or lookup below.
    if (status == STATUS_NOT_FOUND) {
        flags = 0;
    } else if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "GetFieldDisposition failed:%!STATUS!", status);
        return status;
    }
    bool remove = (flags & UID_DISPOSITION_DELETE) != 0;
    // Delete wins over new: with both bits set, remove is true and fresh is false.
    bool fresh = !remove && (flags & UID_DISPOSITION_NEW) != 0;
    if (UidTable *table = TableOf(idClass)) {
        if (fresh) {
            return table->NewUid(id, uid);
        }
        return remove ? table->DeleteId(id, uid) : table->GetUid(id, true, uid);
    }
    if (idClass == UID_CLASS_TREE || idClass == UID_CLASS_ACCEPTED) {
        TreeTable &table = idClass == UID_CLASS_TREE ? m_Trees : m_Accepted;
        // Entries of these tables cannot be deleted through a field's disposition, so the delete
        // flag is refused before either table is touched.
        if (remove) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Bad diposition for ID class %08x for field %08x",
                     idClass, fieldId);
            return STATUS_INVALID_PARAMETER;
        }
        // Even with the new flag, an id that already has a unique id keeps it. Without the flag an
        // unknown id gives STATUS_NOT_FOUND and 0, and nothing is allocated.
        return fresh ? table.LookupOrCreate(id, uid) : table.Lookup(id, uid);
    }
    QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Bad ID class %08x for field %08x", idClass, fieldId);
    return STATUS_INVALID_PARAMETER;
}

STATUS Uid::GetIdForUid(uint16_t idClass, uint64_t uid, UidLookup *lookup)
{
    *lookup = {};
    ReadHold model(m_ModelLock);
    // Only process and thread classes can be resolved backwards. The tree tables are keyed by id
    // alone and may hold one unique id under several ids.
    UidTable *table = TableOf(idClass);
    if (table == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Bad ID class %08x for UID %I64x", idClass, uid);
        return STATUS_INVALID_PARAMETER;
    }
    STATUS status = table->Lookup(uid, lookup);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "ID lookup for UID %I64x failed: %!STATUS!", uid,
                 status);
    }
    return status;
}

STATUS Uid::PropagateUid(uint16_t fieldId, uint32_t eventId, uint64_t parentId, uint64_t id, uint64_t *uid)
{
    *uid = 0;
    ReadHold model(m_ModelLock);
    uint16_t idClass = 0;
    uint16_t flags = 0;
    STATUS status = GetClassAndDisposition(fieldId, eventId, &idClass, &flags);
    if (QV_FAILED(status)) {
        return status;
    }
    if ((flags & UID_DISPOSITION_PROPAGATE) == 0) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "PropagateUID not set:%u", flags);
        return STATUS_INVALID_PARAMETER;
    }
    if (idClass != UID_CLASS_TREE) {
        return STATUS_INVALID_PARAMETER;
    }
    status = m_Trees.Propagate(parentId, id, uid);
    // Neither the id nor its parent having a unique id is an ordinary outcome, so it is returned
    // to the caller without a trace.
    if (QV_FAILED(status) && status != STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "PropagateUid failed:%!STATUS!", status);
    }
    return status;
}

STATUS Uid::AcceptUid(uint16_t fieldId, uint32_t eventId, uint64_t id, uint64_t *uid)
{
    // *uid is not cleared at the start as in the other calls, because it carries the incoming
    // unique id. It is set to 0 only at the end, for whichever step failed.
    ReadHold model(m_ModelLock);
    uint16_t idClass = 0;
    uint16_t flags = 0;
    STATUS status = GetClassAndDisposition(fieldId, eventId, &idClass, &flags);
    if (QV_SUCCESS(status) && (flags & UID_DISPOSITION_ACCEPT) == 0) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "AcceptUID  not set:%u", flags);
        status = STATUS_INVALID_PARAMETER;
    } else if (QV_SUCCESS(status) && idClass != UID_CLASS_ACCEPTED) {
        status = STATUS_INVALID_PARAMETER;
    } else if (QV_SUCCESS(status)) {
        // The new flag means overwrite here. If id 7 holds A and the event brings B, the flag
        // makes B the stored value; without it A stays and is handed back through *uid.
        status = m_Accepted.Accept(id, (flags & UID_DISPOSITION_NEW) != 0, uid);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "AcceptUid failed:%!STATUS!", status);
        }
    }
    if (QV_FAILED(status)) {
        *uid = 0;
    }
    return status;
}
