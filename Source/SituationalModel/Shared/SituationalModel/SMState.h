// One configuration state of the model: the block, the storage made over its translation and the
// collection handle table, prepared from a block that is checked against the blob it lies in.
#pragma once

#include <cstdint>

#include "Pool.h"
#include "SMCache.h"
#include "SMConfigBounds.h"
#include "SMConfigFormat.h"
#include "SMHandleTable.h"
#include "SMTranslation.h"
#include "StorageManager.h"

inline constexpr uint32_t SM_NO_ATTRIBUTE = 0xFFFFFFFF;

// The position of the attribute in the record definition, or SM_NO_ATTRIBUTE (also without one).
uint32_t AttributePosition(const RecordDefinition *record, const GUID &attribute);

// Where a record disposition's attributes sit in its collection's records, found once per
// configuration so the receiver does not look each GUID up for every event: the position of each
// field disposition's attribute and, when one names the tag set, of the two tag attributes after
// them (SM_NO_ATTRIBUTE for one the record lacks).
struct SMRecordLayout {
    const RecordDefinition *Record; // of the last key's collection; null when the schema has none
    const uint32_t *Indexes;
    uint32_t Count;
    bool Tags;
    bool Complete; // every attribute was found
};

class SMState : public PoolAllocated {
public:
    // Checks the block (ValidateSMConfig), translates it, makes the storage manager over the
    // translation and opens the handle table, then mirrors into empty collections (a failure there
    // is logged and does not fail the preparation; copies drop their keys from the cache). On
    // failure nothing is left and *state is null.
    static STATUS Prepare(const SMConfig *config, uint32_t size, const BlobRange &blob,
                          const BaseTypeSize &sizeOf, SMCache &cache, SMState **state);
    // The collections go before the storage, and the storage before the definitions it was made over.
    ~SMState();

    // The layout of a record disposition of an event disposition (both in range).
    const SMRecordLayout &Layout(uint32_t event, uint32_t record) const
    {
        return m_Layouts[m_FirstLayout[event] + record];
    }

    const SMConfig *Config = nullptr;
    uint32_t Size = 0;
    IStorage *Storage = nullptr;
    SMTranslation *Translation = nullptr;
    SMHandleTable Handles;

private:
    SMState() = default;
    STATUS InitializeRuntimeState(const BaseTypeSize &sizeOf);
    STATUS BuildLayouts();

    const uint32_t *m_FirstLayout = nullptr;
    const SMRecordLayout *m_Layouts = nullptr;
};
