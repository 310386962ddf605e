/*
 * Turns a configuration block into the definitions from which the storage is made, and finds
 * collections in the result. Validation must come first, because the translation follows the
 * block's pointers and counts without checking them again. The translator then descends from
 * stores to collections, their sub-collections and attributes, taking the definition arrays from
 * the translation's arena. Counts grow only as elements are completed, and an error at any level
 * passes up until the whole translation is deleted. The finders walk the finished definitions, not
 * the configuration.
 */
#include "SMTranslation.h"

#include <utility>

#include "ISituationalModelQuery.h"
#include "ITagSet.h"
#include "SMConfigBounds.h"
#include "Trace.h"

namespace {

// Data types of a fixed size of their own (bit 15 set, so the bus has no size for them).
struct FixedExtendedType {
    uint16_t Type;
    uint32_t Size;
};
constexpr FixedExtendedType FIXED_EXTENDED_TYPES[] = {
    {0xD011, 32}, {0xD014, 24}, {0xD018, 16}, {0xD01A, 16}, {0xD01B, 16},
};
// Stands for a size without a real limit; a fixed type for which the bus reports this value is
// refused.
constexpr uint32_t VARIABLE_MAXIMUM_SIZE = 0x7FFFFFFF;
constexpr uint16_t FIELD_TYPE_EXTENDED_BIT = 0x8000;

// Does one translation, writing into a result it does not own; both references must outlive it.
class Translator {
public:
    Translator(SMTranslation &translation, const BaseTypeSize &sizeOf) : m_Out(translation), m_SizeOf(sizeOf)
    {}

    STATUS Translate(const SMConfig &config);

private:
    // Definitions hold GUIDs by pointer, so each needs a copy with the arena's lifetime. Null
    // means the arena could not supply it, which callers must check.
    GUID *CopyGuid(const ConfigGuid &guid)
    {
        GUID *copy = m_Out.Arena.AllocateArray<GUID>(1);
        if (copy != nullptr) {
            *copy = guid.Get();
        }
        return copy;
    }

    STATUS TranslateStore(const SMStoreEntry &entry, StoreDefinition *store);
    STATUS TranslateCollection(const SMStoreEntry &store, const SMCollectionEntry &entry,
                               CollectionDefinition *collection, uint32_t depth);
    STATUS TranslateAttributes(const SMCollectionEntry &entry, RecordDefinition *record);
    STATUS AttributeStorage(const SMAttributeEntry &entry, AttributeDefinition *attribute);

    SMTranslation &m_Out;
    const BaseTypeSize &m_SizeOf;
};

// Asked twice for a collection, once for its Tags mark and once to reserve the two extra
// attributes, so both follow the same rule.
bool ListsTags(const SMCollectionEntry &entry)
{
    for (const SMAttributeEntry &attribute : CollectionAttributes(entry)) {
        if (attribute.Id.Is(TAGS_ATTRIBUTE_ID)) {
            return true;
        }
    }
    return false;
}

// Reads the schema pointer unchecked, so the configuration must have passed ValidateSMConfig.
STATUS Translator::Translate(const SMConfig &config)
{
    const SMSchema &schema = *config.Schema.Get();
    StorageDefinition &definition = m_Out.Definition;
    definition.Stores = m_Out.Arena.AllocateArray<StoreDefinition *>(schema.StoreCount);
    if (definition.Stores == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Couldn't allocate storage definition");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    uint32_t index = 0;
    for (const SMStoreEntry &entry : SchemaStores(schema)) {
        StoreDefinition *store = m_Out.Arena.AllocateArray<StoreDefinition>(1);
        STATUS status = store != nullptr ? TranslateStore(entry, store) : STATUS_INSUFFICIENT_RESOURCES;
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Failed to translate store #%lu",
                     (unsigned long)index);
            return status;
        }
        // The store is entered and counted only after it translated fully, so StoreCount covers
        // complete stores only.
        definition.Stores[definition.StoreCount++] = store;
        index++;
    }
    return STATUS_SUCCESS;
}

STATUS Translator::TranslateStore(const SMStoreEntry &entry, StoreDefinition *store)
{
    store->Guid = CopyGuid(entry.Id);
    store->Flags = entry.Flags;
    // Counting first gives the array its exact size: five collections with two marked as sub need
    // three elements. The marked ones are reached only through the collections that list them.
    uint32_t topLevel = 0;
    for (const SMCollectionEntry &collection : StoreCollections(entry)) {
        topLevel += (collection.Flags & SM_COLLECTION_SUB) == 0 ? 1 : 0;
    }
    if (topLevel == 0) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "No top-level collection in store %!GUID!", store->Guid);
        return STATUS_QV_INVALID_CONTENT;
    }
    store->Collections = m_Out.Arena.AllocateArray<CollectionDefinition>(topLevel);
    // Also catches the GUID copy made at the top, whose result had not been tested until here.
    if (store->Guid == nullptr || store->Collections == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Counts skipped sub-collections too, so the trace gives the position in the configuration,
    // while CollectionCount gives the one in the output array.
    unsigned long index = 0;
    for (const SMCollectionEntry &collection : StoreCollections(entry)) {
        if ((collection.Flags & SM_COLLECTION_SUB) != 0) {
            index++;
            continue;
        }
        STATUS status =
            TranslateCollection(entry, collection, &store->Collections[store->CollectionCount], 0);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                     "Failed to translate collection #%lu for store with GUID:  %!GUID!", index, store->Guid);
            return status;
        }
        store->CollectionCount++;
        index++;
    }
    return STATUS_SUCCESS;
}

// Considers only entries marked as sub, so an id that names a top-level collection is not found.
// With duplicate ids the first entry wins.
const SMCollectionEntry *FindSubCollection(const SMStoreEntry &store, const ConfigGuid &id)
{
    for (const SMCollectionEntry &collection : StoreCollections(store)) {
        if ((collection.Flags & SM_COLLECTION_SUB) != 0 &&
            std::memcmp(&collection.Id, &id, sizeof(id)) == 0) {
            return &collection;
        }
    }
    return nullptr;
}

// Calls itself for each listed sub-collection, with depth counting the levels below the top one. A
// sub-collection listed by two parents is translated twice, giving each parent its own definition.
STATUS Translator::TranslateCollection(const SMStoreEntry &store, const SMCollectionEntry &entry,
                                       CollectionDefinition *collection, uint32_t depth)
{
    collection->Guid = CopyGuid(entry.Id);
    // A zero target means the collection has no mirror, so SecondGuid is left alone and its
    // absence is not an allocation failure below.
    if (!entry.MirrorTarget.IsZero()) {
        collection->SecondGuid = CopyGuid(entry.MirrorTarget);
    }
    // The provider keeps volatile collections only: persistent ones are opened volatile too.
    collection->Volatile = 1;
    collection->Tags = ListsTags(entry) ? 1 : 0;
    RecordDefinition *record = m_Out.Arena.AllocateArray<RecordDefinition>(1);
    collection->Record = record;
    if (collection->Guid == nullptr || record == nullptr ||
        (!entry.MirrorTarget.IsZero() && collection->SecondGuid == nullptr)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The depth limit is the store's collection count. With three collections, a path without
    // repeats uses depths 0 to 2, so one at depth 3 that still has children must have passed some
    // collection twice.
    if (entry.SubCollectionCount != 0) {
        // A sub-collection that contains itself, however deep, would never end.
        if (depth >= store.CollectionCount) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Sub-collections of %!GUID! nest in a cycle",
                     collection->Guid);
            return STATUS_QV_INVALID_CONTENT;
        }
        record->SubCollections = m_Out.Arena.AllocateArray<CollectionDefinition>(entry.SubCollectionCount);
        if (record->SubCollections == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        int index = 0;
        for (const ConfigGuid &id : CollectionSubCollections(entry)) {
            const SMCollectionEntry *sub = FindSubCollection(store, id);
            if (sub == nullptr) {
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Failed to locate parent collection");
                return STATUS_QV_INVALID_CONTENT;
            }
            STATUS status = TranslateCollection(
                store, *sub, &record->SubCollections[record->SubCollectionCount], depth + 1);
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Failed to translate sub-collection #%i", index);
                return status;
            }
            // Raised after success, since the count also selects the element the next
            // sub-collection is written to.
            record->SubCollectionCount++;
            index++;
        }
    }
    STATUS status = TranslateAttributes(entry, record);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "Failed to translate attributes for collection id %!GUID!", collection->Guid);
    }
    return status;
}

// Chooses how an attribute is stored. The variable flag is tested first and settles it, so the
// data type of such an attribute is not examined.
STATUS Translator::AttributeStorage(const SMAttributeEntry &entry, AttributeDefinition *attribute)
{
    const uint16_t dataType = entry.DataType;
    if ((entry.Flags & SM_ATTRIBUTE_VARIABLE) != 0) {
        attribute->Type = ATTRIBUTE_TYPE_VARIABLE_LIMIT;
        attribute->Size = VARIABLE_MAXIMUM_SIZE;
        return STATUS_SUCCESS;
    }
    attribute->Type = ATTRIBUTE_TYPE_FIXED;
    // Bit 15 decides who knows the size: the table here or the caller's size function. 0xD011
    // gives 32 bytes; 0xD012 has the bit but no table entry, so its size is 0 and the type is
    // refused.
    if ((dataType & FIELD_TYPE_EXTENDED_BIT) != 0) {
        attribute->Size = ExtendedTypeSize(dataType);
        if (attribute->Size != 0) {
            return STATUS_SUCCESS;
        }
    } else {
        attribute->Size = m_SizeOf(dataType);
        // Zero and the variable maximum are both unusable as a fixed size, and fall through to the
        // error.
        if (attribute->Size != 0 && attribute->Size != VARIABLE_MAXIMUM_SIZE) {
            return STATUS_SUCCESS;
        }
    }
    QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Invalid ontology data type:  %i", int(dataType));
    return STATUS_QV_INVALID_CONTENT;
}

// Copies the attributes in configuration order, then moves the index attribute to the front and
// appends the tag storage. Each collection needs at least one attribute and one index.
STATUS Translator::TranslateAttributes(const SMCollectionEntry &entry, RecordDefinition *record)
{
    if (entry.AttributeCount == 0) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "No attrbute definitions");
        return STATUS_QV_INVALID_CONTENT;
    }
    const bool tags = ListsTags(entry);
    // A tag set needs two more attributes, for its bitmap and its array, besides the listed one.
    const uint32_t count = uint32_t(entry.AttributeCount) + (tags ? 2 : 0);
    record->Attributes = m_Out.Arena.AllocateArray<AttributeDefinition>(count);
    if (record->Attributes == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    int32_t indexAttribute = -1;
    uint32_t position = 0;
    for (const SMAttributeEntry &source : CollectionAttributes(entry)) {
        AttributeDefinition &attribute = record->Attributes[position];
        attribute.Kind = 1;
        attribute.Guid = CopyGuid(source.Id);
        if (attribute.Guid == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        STATUS status = AttributeStorage(source, &attribute);
        if (QV_FAILED(status)) {
            return status;
        }
        const uint16_t flags = source.Flags;
        // Uniqueness is noted on the record as a whole, not just in the attribute's flags.
        if ((flags & SM_ATTRIBUTE_UNIQUE_INDEX) != 0) {
            record->UniqueIndex = 1;
        }
        if ((flags & SM_ATTRIBUTE_NON_UNIQUE_INDEX) != 0) {
            GUID collection = entry.Id.Get();
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Non-unique index in collection :%!GUID!",
                     &collection);
            return STATUS_QV_INVALID_CONTENT;
        }
        attribute.Flags = flags & SM_ATTRIBUTE_STORAGE_FLAGS;
        // If several attributes carry an index flag, the last one is taken.
        if ((flags & (SM_ATTRIBUTE_UNIQUE_INDEX | SM_ATTRIBUTE_INDEX)) != 0) {
            indexAttribute = int32_t(position);
        }
        position++;
    }
    if (indexAttribute < 0) {
        GUID collection = entry.Id.Get();
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "No index defined in collection :%!GUID!", &collection);
        return STATUS_QV_INVALID_CONTENT;
    }
    // Puts the index attribute at position 0. If C is the index of A, B, C, the order becomes C,
    // B, A, so configuration positions no longer hold and attributes have to be looked up by GUID.
    std::swap(record->Attributes[0], record->Attributes[indexAttribute]);
    if (tags) {
        // These entries point at the constants themselves rather than at arena copies, which is
        // why const is cast away.
        const GUID *bitmap = &TAG_BITMAP_ATTRIBUTE_ID;
        const GUID *array = &TAG_ARRAY_ATTRIBUTE_ID;
        // Appending after the swap leaves position 0 to the index. Four configured attributes put
        // the bitmap at 4 and the array at 5, for a count of 6.
        record->Attributes[position++] =
            AttributeDefinition{1, ATTRIBUTE_TYPE_FIXED, const_cast<GUID *>(bitmap), 0, TAG_BITMAP_BYTES};
        record->Attributes[position++] = AttributeDefinition{
            1, ATTRIBUTE_TYPE_VARIABLE_LIMIT, const_cast<GUID *>(array), 0, VARIABLE_MAXIMUM_SIZE};
    }
    record->AttributeCount = position;
    return STATUS_SUCCESS;
}

} // namespace

// Returns 0 for a type that is not in the table, which the translator treats as invalid.
uint32_t ExtendedTypeSize(uint16_t dataType)
{
    for (const FixedExtendedType &known : FIXED_EXTENDED_TYPES) {
        if (known.Type == dataType) {
            return known.Size;
        }
    }
    return 0;
}

// Searches store by store, looking at each top-level collection and then its direct
// sub-collections. Anything nested deeper is not found and gives null, as an unknown GUID does.
CollectionDefinition *SMTranslation::FindCollection(const GUID &collection) const
{
    for (uint32_t s = 0; s < Definition.StoreCount; s++) {
        const StoreDefinition &store = *Definition.Stores[s];
        for (uint32_t c = 0; c < store.CollectionCount; c++) {
            CollectionDefinition &top = store.Collections[c];
            if (*top.Guid == collection) {
                return &top;
            }
            const RecordDefinition &record = *top.Record;
            for (uint32_t i = 0; i < record.SubCollectionCount; i++) {
                if (*record.SubCollections[i].Guid == collection) {
                    return &record.SubCollections[i];
                }
            }
        }
    }
    return nullptr;
}

// Compares top-level collections only, so the GUID of a sub-collection gives null even though
// FindCollection may find it.
StoreDefinition *SMTranslation::FindStoreOf(const GUID &collection) const
{
    for (uint32_t s = 0; s < Definition.StoreCount; s++) {
        StoreDefinition *store = Definition.Stores[s];
        for (uint32_t c = 0; c < store->CollectionCount; c++) {
            if (*store->Collections[c].Guid == collection) {
                return store;
            }
        }
    }
    return nullptr;
}

// The order of the checks matters: the size and the blob range come before any field is read, the
// version before the schema pointer is used, and the bounds check before the schema itself is read
// for its store count.
STATUS ValidateSMConfig(const SMConfig *config, uint32_t size, const BlobRange &blob)
{
    if (config == nullptr || size == 0) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "SM config with no length or buffer");
        return STATUS_QV_INVALID_CONTENT;
    }
    if (size < sizeof(SMConfig) || !blob.Holds(config, size)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "SM config of %u bytes is not a whole block", size);
        return STATUS_QV_INVALID_CONTENT;
    }
    if (config->Version != SM_CONFIG_VERSION) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Unknown SM config version %d",
                 int(uint32_t(config->Version)));
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }
    const SMSchema *schema = config->Schema.Get();
    if (schema == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "No Schema defined in the SM config");
        return STATUS_QV_INVALID_CONTENT;
    }
    STATUS status = CheckSMConfigBounds(config, size, blob);
    if (QV_FAILED(status)) {
        return status;
    }
    if (schema->StoreCount > SM_MAXIMUM_STORES) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Supported maximum number of stores was exceeded");
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }
    return STATUS_SUCCESS;
}

// The caller gets either a complete translation, to be released with FreeSMTranslation, or null
// with a failure status.
STATUS TranslateSMConfig(const SMConfig &config, const BaseTypeSize &sizeOf, SMTranslation **translation)
{
    *translation = nullptr;
    auto *made = new SMTranslation();
    if (made == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Couldn't allocate storage definition");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STATUS status = Translator(*made, sizeOf).Translate(config);
    if (QV_FAILED(status)) {
        delete made;
        return status;
    }
    *translation = made;
    return STATUS_SUCCESS;
}

// Accepts null, as when a state is destroyed after its translation failed.
void FreeSMTranslation(SMTranslation *translation)
{
    delete translation;
}
