// StorageManager::Enumeration: the records of a collection in name order, or those of one index
// value, under the collection's lock held shared.
#include "StorageObjects.h"
#include "Trace.h"

namespace StorageManager {

// Takes no lock and opens nothing yet: First or FindByIndex does both. The reference keeps the
// collection alive, and with it the lock and the provider handle used here.
Enumeration::Enumeration(Collection *collection)
    : m_Collection(collection), m_Definition(collection->Definition()), m_Stm(collection->Provider()),
      m_CollectionHandle(collection->Handle())
{
    m_Collection->AddRef();
}

// The collection is released last because the lock lives inside it. An enumeration that was never
// started, or was abandoned, has neither a lock nor a provider handle to give back.
Enumeration::~Enumeration()
{
    if (m_LockHeld) {
        QvReleaseRwLock(m_Collection->Lock());
    }
    if (m_Enumeration != nullptr) {
        m_Stm->CloseEnumeration(m_Enumeration);
    }
    m_Collection->Release();
}

STATUS Enumeration::QueryInterface(uint32_t interfaceId, void **object)
{
    return ReportQueryInterface(FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED),
                                "Enumeration::QueryInterface failed:%!STATUS!");
}

// From here on the caller either leaves the enumeration open with the lock held, or goes through
// Abandon.
void Enumeration::HoldLock()
{
    QvAcquireRwLockShared(m_Collection->Lock());
    m_LockHeld = true;
}

// Undoes HoldLock and closes the provider enumeration if one was opened, then hands the status
// back so that callers can return it directly. Clearing both members keeps the destructor from
// releasing them twice and lets First or FindByIndex start again on the same object.
STATUS Enumeration::Abandon(STATUS status)
{
    if (m_Enumeration != nullptr) {
        m_Stm->CloseEnumeration(m_Enumeration);
        m_Enumeration = nullptr;
    }
    QvReleaseRwLock(m_Collection->Lock());
    m_LockHeld = false;
    return status;
}

// A null index opens the enumeration over the whole collection, a name only over the records of
// that index value. The handle is nulled on failure so that Abandon does not close it.
STATUS Enumeration::OpenProviderEnumeration(PCUNICODE_STRING index)
{
    STATUS status =
        m_Stm->OpenEnumeration(m_CollectionHandle, index, m_Definition->UniqueIndex, &m_Enumeration);
    if (QV_FAILED(status)) {
        m_Enumeration = nullptr;
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "OpenEnumeration failed:%!STATUS!", status);
    }
    return status;
}

// The collection takes over the handle even on failure, so it is not closed here. Passing false
// marks the record as an existing one, which a failure must not delete.
STATUS Enumeration::MakeRecord(STM_HANDLE handle, IRecord **record)
{
    STATUS status = m_Collection->CreateAndInitializeRecord(handle, false, record);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "CreateAndInitializeRecord failed:%!STATUS!", status);
    }
    return status;
}

STATUS Enumeration::First(IRecord **record)
{
    // Refused before the lock is touched, so a running enumeration never takes it a second time
    // and stays as it was.
    if (m_Enumeration != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    HoldLock();
    STATUS status = OpenProviderEnumeration(nullptr);
    if (QV_FAILED(status)) {
        return Abandon(status);
    }
    STM_HANDLE handle = nullptr;
    status = m_Stm->EnumerateNext(m_Enumeration, &handle);
    if (QV_SUCCESS(status)) {
        status = MakeRecord(handle, record);
    } else if (status != STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "FindNextRecordByLocation failed:%!STATUS!", status);
    }
    // An empty collection ends here with STATUS_NOT_FOUND and the lock released. After a success
    // the lock stays held for the calls to Next.
    return QV_FAILED(status) ? Abandon(status) : status;
}

STATUS Enumeration::Next(IRecord **record)
{
    if (m_Enumeration == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Checking enumeration context failed:%!STATUS!",
                 STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    STM_HANDLE handle = nullptr;
    STATUS status = m_Stm->EnumerateNext(m_Enumeration, &handle);
    if (QV_SUCCESS(status)) {
        return MakeRecord(handle, record);
    }
    if (status != STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "FindNextRecordByLocation failed:%!STATUS!", status);
    }
    // Reaching the end does not abandon the enumeration: the lock stays held shared until the
    // object is destroyed, so a writer to this collection waits until then.
    return status;
}

STATUS Enumeration::FindByIndex(const RecordDescriptorEntry *index, IRecord **record)
{
    if (m_Enumeration != nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Checking enumeration context failed:%!STATUS!",
                 STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    // Taken before the index is checked, because each failure below leaves through Abandon, which
    // releases the lock.
    HoldLock();
    if (index == nullptr || index->Length == 0 || index->Buffer == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Checking index consistency failed:%!STATUS!",
                 STATUS_INVALID_PARAMETER);
        return Abandon(STATUS_INVALID_PARAMETER);
    }
    RecordName name;
    STATUS status = name.Build(index, RecordName::Use::Find);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "ConvertBufferToUnicodeString failed:%!STATUS!", status);
        return Abandon(status);
    }
    status = OpenProviderEnumeration(name.Get());
    if (QV_FAILED(status)) {
        return Abandon(status);
    }
    const bool unique = m_Definition->UniqueIndex != 0;
    // With a unique index one look-up gives the only record; otherwise this finds the first of the
    // value and NextByIndex gives the rest.
    auto *find = unique ? m_Stm->FindByIndex : m_Stm->FindFirstByIndex;
    // A provider without index look-ups has no such operation.
    STM_HANDLE handle = nullptr;
    status = find != nullptr ? find(m_Enumeration, &handle) : STATUS_NOT_IMPLEMENTED;
    if (QV_SUCCESS(status)) {
        status = MakeRecord(handle, record);
    } else if (status != STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE,
                 unique ? "FindRecordByIndex failed:%x" : "FindFirstRecordByIndex failed:%x", status);
    }
    return QV_FAILED(status) ? Abandon(status) : status;
}

STATUS Enumeration::NextByIndex(IRecord **record)
{
    // A unique index has no second record for a value, so the answer needs no provider call.
    // Otherwise Next stays within the value, because FindByIndex opened the enumeration with its
    // name.
    if (m_Definition->UniqueIndex != 0) {
        return STATUS_NOT_FOUND;
    }
    return Next(record);
}

} // namespace StorageManager
