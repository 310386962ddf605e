// StorageManager::Record: one record of a collection, read and written attribute by attribute.
#include "Lookaside.h"
#include "RecordValidation.h"
#include "StorageObjects.h"
#include "Trace.h"

namespace StorageManager {

namespace {

constexpr uint32_t RECORD_OBJECT_TAG = PoolTag("StRc");

// Lives for the whole process: records may be freed into it up to the moment the storage manager
// goes down with its last object, and it keeps only a few blocks.
LookasideList g_RecordBlocks;
bool g_RecordBlocksReady = false;

} // namespace

// The flag lets the storage manager start again in the same process without initializing a list
// that may still hold blocks.
STATUS InitializeRecords()
{
    if (!g_RecordBlocksReady) {
        STATUS status = QvInitializeLookasideList(&g_RecordBlocks, nullptr, nullptr, NonPagedPool, 0,
                                                  sizeof(Record), RECORD_OBJECT_TAG, 0);
        if (QV_FAILED(status)) {
            return status;
        }
        g_RecordBlocksReady = true;
    }
    return STATUS_SUCCESS;
}

// Empty because the list and its ready flag outlive a shutdown.
void UninitializeRecords() {}

// Being noexcept, a null return makes the new expression yield null without running the
// constructor, which is what CreateAndInitializeRecord tests for. Blocks are sizeof(Record) bytes
// whatever size is asked for, so a larger derived class would not fit.
void *Record::operator new(size_t) noexcept
{
    return QvAllocateFromLookasideList(&g_RecordBlocks);
}

void Record::operator delete(void *block) noexcept
{
    if (block != nullptr) {
        QvFreeToLookasideList(&g_RecordBlocks, block);
    }
}

// Takes over the provider handle, which the destructor closes.
Record::Record(Collection *collection, STM_HANDLE handle)
    : m_Collection(collection), m_Definition(collection->Definition()), m_Handle(handle)
{
    m_Collection->AddRef();
}

Record::~Record()
{
    // The provider is reached through the collection, so the handle is closed before the reference
    // is released.
    m_Collection->Provider()->CloseRecord(m_Handle);
    m_Collection->Release();
}

STATUS Record::QueryInterface(uint32_t interfaceId, void **object)
{
    return ReportQueryInterface(FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED),
                                "Record::QueryInterface failed:%!STATUS!");
}

// Writes the entries in order and stops at the first failure. Earlier attributes stay written:
// InsertNewRecord answers that by deleting the new record, whereas after a failed Write the record
// keeps a mix of old and new values.
STATUS Record::WriteInternal(bool insert, RecordDescriptor *descriptor)
{
    const STM_CALLBACKS *stm = m_Collection->Provider();
    for (uint32_t i = 0; i < descriptor->AttributeCount; i++) {
        RecordDescriptorEntry *entry = &descriptor->Entries[i];
        // Entry 0, the index, is written on insert and skipped on update, because the record's
        // name and partition derive from it. Other entries are skipped when they carry no buffer,
        // so an update can name just the attributes it changes.
        if (i == 0 ? !insert : entry->Buffer == nullptr) {
            continue;
        }
        STATUS status = stm->WriteAttribute(m_Handle, m_Collection->AttributeName(i), entry);
        // The caller can see from the entry which attribute failed.
        entry->Status = status;
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_STORAGE, "WriteAttribute failed:%!STATUS!", status);
            QV_TRACE(TRACE_ERROR, FAC_STORAGE,
                     "WriteAttributeToObject(handle:%p, guid, descriptor:%p) failed:%!STATUS!", m_Handle,
                     descriptor, status);
            QV_TRACE(TRACE_ERROR, FAC_STORAGE, "WriteAttributeToRecord(index:%u) failed:%!STATUS!", i,
                     status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// Does not validate; WriteRecord has checked the descriptor before the record was created.
STATUS Record::Insert(RecordDescriptor *descriptor)
{
    STATUS status = WriteInternal(true, descriptor);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "WriteInternal(TRUE, descriptor:%p) failed:%!STATUS!", descriptor,
                 status);
    }
    return status;
}

STATUS Record::Write(RecordDescriptor *descriptor)
{
    STATUS status = ValidateRecordDescriptorForWrite(descriptor, m_Definition);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE,
                 "ValidateRecordDescriptorForWrite(descriptor:%p, definition:%p) failed:%!STATUS!",
                 descriptor, m_Definition, status);
        return status;
    }
    status = WriteInternal(false, descriptor);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "WriteInternal(FALSE, descriptor:%p) failed:%!STATUS!", descriptor,
                 status);
    }
    return status;
}

STATUS Record::ReadAttributeFromObject(PCUNICODE_STRING name, RecordDescriptorEntry *entry)
{
    entry->Status = m_Collection->Provider()->ReadAttribute(m_Handle, name, entry);
    return entry->Status;
}

// Reads each entry that has a buffer and goes on after a failure, so every requested entry gets
// its own status. The return value sums them up.
STATUS Record::Read(RecordDescriptor *descriptor)
{
    STATUS status = ValidateRecordDescriptorForRead(descriptor, m_Definition);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "ValidateRecordDescriptorForRead failed:%!STATUS!", status);
        return status;
    }
    STATUS lastFailure = STATUS_SUCCESS;
    bool tooSmall = false;
    bool absent = false;
    for (uint32_t i = 0; i < descriptor->AttributeCount; i++) {
        RecordDescriptorEntry *entry = &descriptor->Entries[i];
        if (entry->Buffer == nullptr) {
            continue;
        }
        status = ReadAttributeFromObject(m_Collection->AttributeName(i), entry);
        // An index that cannot be read under its own attribute name is tried again under the fixed
        // one. A buffer that is too small is excluded, since the attribute was found and a second
        // read would hide that answer.
        if (i == 0 && QV_FAILED(status) && status != STATUS_BUFFER_TOO_SMALL) {
            // Clears what the failed attempt left in the entry before it is used again.
            entry->ValueLength = 0;
            entry->Status = STATUS_SUCCESS;
            status = ReadAttributeFromObject(FixedIndexAttributeName(), entry);
        }
        if (status == STATUS_BUFFER_TOO_SMALL) {
            tooSmall = true;
        } else if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            absent = true;
        } else if (QV_FAILED(status)) {
            lastFailure = status;
        }
    }
    // The worst outcome wins: another error first, then a short buffer, then a missing attribute.
    // If entry 1 is too small and entry 2 is absent, the caller gets STATUS_BUFFER_TOO_SMALL and
    // finds the absence in entry 2's status. Among several other errors, the last one is returned.
    if (QV_FAILED(lastFailure)) {
        return lastFailure;
    }
    if (tooSmall) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return absent ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_SUCCESS;
}

} // namespace StorageManager
