// Opening a store's provider store and marking it with the store id attribute.
#include "StorageObjects.h"
#include "TextFormat.h"
#include "Trace.h"
#include "VolatileProvider.h"

namespace StorageManager {

namespace {

// {2610C035-C712-4618-A423-7EC4F039A7CF}
constexpr GUID STORE_ID_ATTRIBUTE = {
    0x2610C035, 0xC712, 0x4618, {0xA4, 0x23, 0x7E, 0xC4, 0xF0, 0x39, 0xA7, 0xCF}};
constexpr uint64_t STORE_ID_VALUE = 1;

// Each storage writes the id once, when it opens the store.
STATUS WriteIdAttributeToStore(const STM_CALLBACKS *stm, STM_HANDLE store)
{
    // One character more than the GUID text, and the string's capacity covers the whole array; its
    // length starts at 0 for the translation to fill in.
    WCHAR text[GUID_TEXT_BYTES / sizeof(WCHAR) + 1];
    UNICODE_STRING name{0, sizeof(text), text};
    STATUS status = TranslateGuidToUnicodeString(&STORE_ID_ATTRIBUTE, &name);
    if (QV_SUCCESS(status)) {
        uint64_t value = STORE_ID_VALUE;
        const RecordDescriptorEntry entry{&value, sizeof(value), 0, STATUS_SUCCESS};
        status = stm->WriteAttribute(store, &name, &entry);
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "WriteAttributeToObject failed:%!STATUS!", status);
    }
    return status;
}

} // namespace

// Picks the provider, opens the store in it and writes the id. The created flag is not looked at,
// so the id is written to a store that already existed as well as to a new one.
STATUS Store::Initialize()
{
    const STM_CALLBACKS *provider = GetVolatileProvider();
    // Checked before any function of the table is called, since another revision may lay the table
    // out differently; m_Stm is set only after a match.
    if (provider->Revision != STM_CALLBACKS_REVISION) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Unsupported STM calbacks revision <%u,%u>", provider->Revision,
                 provider->MinorRevision);
        return STATUS_REVISION_MISMATCH;
    }
    m_Stm = provider;
    uint8_t created = 0;
    STATUS status = m_Stm->OpenStore(&m_Guid, &created, &m_Handle);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "OpenStore failed:%!STATUS!", status);
        // Whatever the failed call left in the handle is dropped, so it cannot be taken for an
        // open store.
        m_Handle = nullptr;
        return status;
    }
    status = WriteIdAttributeToStore(m_Stm, m_Handle);
    // Unlike a failed open, this failure leaves m_Handle set, because the provider store is open
    // and still has to be closed.
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "WriteIdAttributeToStore failed:%!STATUS!", status);
    }
    return status;
}

} // namespace StorageManager
