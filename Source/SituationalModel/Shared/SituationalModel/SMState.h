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

    const SMConfig *Config = nullptr;
    uint32_t Size = 0;
    IStorage *Storage = nullptr;
    SMTranslation *Translation = nullptr;
    SMHandleTable Handles;

private:
    SMState() = default;
    STATUS InitializeRuntimeState(const BaseTypeSize &sizeOf);
};
