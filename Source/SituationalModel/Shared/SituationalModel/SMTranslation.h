// The model's configuration checks and its translation into the storage definitions the storage
// manager is made over: one store definition per store entry, one collection definition per
// top-level collection (sub-collections hang under their parent's record definition), one
// attribute definition per attribute entry with the index attribute first and, for a collection
// that lists the tags pseudo attribute, the two tag attributes last.
#pragma once

#include <cstdint>
#include <functional>

#include "Pool.h"
#include "SMArena.h"
#include "SMConfigBounds.h"
#include "SMConfigFormat.h"
#include "StorageDefinitions.h"

// The size of a value of a base FieldType (the event bus's answer); 0 for none.
using BaseTypeSize = std::function<uint32_t(uint16_t fieldType)>;

// A translated configuration: the definitions and the memory they live in.
class SMTranslation : public PoolAllocated {
public:
    StorageDefinition Definition{};
    SMArena Arena;

    // By GUID among each store's top-level collections and the direct sub-collections of each,
    // in order; null when none has it.
    CollectionDefinition *FindCollection(const GUID &collection) const;
    // The store whose top-level collections hold the GUID; null when none does.
    StoreDefinition *FindStoreOf(const GUID &collection) const;
};

// The checks of a block before it is translated, each failure with its log line: 0xE0000002 for
// a null block, a zero size, a block too small for its fields or outside the blob, a null schema
// or a list out of the blob's bounds (SMConfigBounds.h); 0xE0000003 for another version or more
// than five stores.
STATUS ValidateSMConfig(const SMConfig *config, uint32_t size, const BlobRange &blob);

// The fixed size of a data type with bit 15 set that attributes may have (0xD011 32 bytes, 0xD014
// 24, 0xD018, 0xD01A and 0xD01B 16); 0 for the others. Keys of such types have this size too.
uint32_t ExtendedTypeSize(uint16_t dataType);

// Translates a checked configuration; *translation is the caller's (FreeSMTranslation).
STATUS TranslateSMConfig(const SMConfig &config, const BaseTypeSize &sizeOf, SMTranslation **translation);
void FreeSMTranslation(SMTranslation *translation);
