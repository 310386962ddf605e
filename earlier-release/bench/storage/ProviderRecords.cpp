// The key tree's records: one collection key under a root key, records opened by name.
#include "ProviderRecords.h"

#include "KeyTree.h"
#include "VolatileProvider.h"

namespace {

// Set by ProviderSetUp and used as the parent key by both functions below, so set-up must have
// succeeded before a record is added or looked up.
VolatileKey *g_Collection = nullptr;

} // namespace

bool ProviderSetUp()
{
    // The lengths count bytes, not characters: "{c}" is three 2-byte units, so 6, and 8 with the
    // terminator.
    static const UNICODE_STRING collection = {6, 8, const_cast<WCHAR *>(u"{c}")};
    VolatileKey *root = nullptr;
    uint8_t created = 0;
    // The && chain fixes the order, stores, then root, then collection, and a failed step keeps
    // the later ones from running.
    return QV_SUCCESS(InitializeVolatileStores()) && QV_SUCCESS(KeyCreateRoot(1, &root)) &&
           QV_SUCCESS(KeyCreate(root, &collection, &g_Collection, &created));
}

bool ProviderAddRecord(PCUNICODE_STRING name, const ProviderAttributeNames &attributes,
                       const std::array<std::string, PROVIDER_ATTRIBUTES> &values)
{
    VolatileKey *record = nullptr;
    uint8_t created = 0;
    if (QV_FAILED(KeyCreate(g_Collection, name, &record, &created))) {
        return false;
    }
    bool written = true;
    // The first failed write ends the loop, yet control still reaches KeyClose, so the opened
    // record is released either way.
    for (uint32_t i = 0; i < PROVIDER_ATTRIBUTES && written; i++) {
        written =
            QV_SUCCESS(KeySetValue(record, &attributes[i], values[i].data(), uint32_t(values[i].size())));
    }
    KeyClose(record);
    return written;
}

bool ProviderFindAndRead(PCUNICODE_STRING name, const ProviderAttributeNames &attributes,
                         std::array<RecordDescriptorEntry, PROVIDER_ATTRIBUTES> &entries)
{
    VolatileKey *record = nullptr;
    if (QV_FAILED(KeyOpen(g_Collection, name, &record))) {
        return false;
    }
    bool read = true;
    // entries[i] answers attributes[i]; after a failure the later entries are not filled, so use
    // them only on true.
    for (uint32_t i = 0; i < PROVIDER_ATTRIBUTES && read; i++) {
        read = QV_SUCCESS(KeyQueryValue(record, &attributes[i], &entries[i]));
    }
    KeyClose(record);
    return read;
}
