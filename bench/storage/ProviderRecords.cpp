// The provider table's records: one collection, records opened by name.
#include "ProviderRecords.h"

#include "VolatileProvider.h"

namespace {

// Setup opens one store and keeps the provider's call table and the records handle here for the
// add and read calls. Those two use both without a check, so setup must have returned true first.
// Each gets a record handle by name, handles the attributes in array order and closes the handle.
const STM_CALLBACKS *g_Stm = nullptr;
STM_HANDLE g_Records = nullptr;

} // namespace

bool ProviderSetUp()
{
    static const GUID store{0x5707E, 1, 2, {3}};
    static const GUID collection{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    if (QV_FAILED(InitializeVolatileStores())) {
        return false;
    }
    g_Stm = GetVolatileProvider();
    uint8_t created = 0;
    STM_HANDLE storeHandle = nullptr;
    // The store handle is filled by the first call, so a failed open must skip the second.
    return QV_SUCCESS(g_Stm->OpenStore(&store, &created, &storeHandle)) &&
           ProviderOpenCollection(g_Stm, storeHandle, &collection, &g_Records);
}

bool ProviderAddRecord(PCUNICODE_STRING name, const ProviderAttributeNames &attributes,
                       const std::array<std::string, PROVIDER_ATTRIBUTES> &values)
{
    STM_HANDLE record = nullptr;
    uint8_t created = 0;
    if (QV_FAILED(g_Stm->CreateRecord(g_Records, name, 1, &record, &created))) {
        return false;
    }
    bool written = true;
    for (uint32_t i = 0; i < PROVIDER_ATTRIBUTES && written; i++) {
        // The length is taken from size(), so zero bytes inside a value still count.
        RecordDescriptorEntry entry{const_cast<char *>(values[i].data()), uint32_t(values[i].size()), 0, 0};
        written = QV_SUCCESS(g_Stm->WriteAttribute(record, &attributes[i], &entry));
    }
    g_Stm->CloseRecord(record);
    return written;
}

bool ProviderFindAndRead(PCUNICODE_STRING name, const ProviderAttributeNames &attributes,
                         std::array<RecordDescriptorEntry, PROVIDER_ATTRIBUTES> &entries)
{
    STM_HANDLE record = nullptr;
    if (QV_FAILED(g_Stm->OpenRecord(g_Records, name, &record))) {
        return false;
    }
    bool read = true;
    // A failed read ends the loop, leaving later entries untouched, but the record is still
    // closed.
    for (uint32_t i = 0; i < PROVIDER_ATTRIBUTES && read; i++) {
        read = QV_SUCCESS(g_Stm->ReadAttribute(record, &attributes[i], &entries[i]));
    }
    g_Stm->CloseRecord(record);
    return read;
}
