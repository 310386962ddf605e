// Queries: the front end that finds and checks a query definition (or a rollup's chain) and its
// values, and the back end that walks the chain through the records and fills the caller's result
// set, answering tag sets from the tag cache when it can.
#include <cstring>

#include "EventManifest.h"
#include "HostServices.h"
#include "IEvent.h"
#include "IEventBus.h"
#include "ITagSet.h"
#include "SMQueryRun.h"
#include "SMRecordLookup.h"
#include "SMRecordRead.h"
#include "SituationalModel.h"
#include "Trace.h"

namespace {
constexpr uint32_t POOL_TAG_QUERY = PoolTag("SM04");
// Lists of up to 16 columns stay inside the helper objects below and need no pool allocation; a
// 17th GUID sends GuidCopies to the pool.
constexpr size_t INLINE_COLUMNS = 16;

// Aligned copies of a list of GUIDs from the blob, whose bytes have no alignment of their own.
class GuidCopies {
public:
    ~GuidCopies()
    {
        // m_Guids points at the inline array until Copy needs more room, and this comparison keeps
        // that array from being passed to FreePool.
        if (m_Guids != m_Inline) {
            FreePool(m_Guids, POOL_TAG_QUERY);
        }
    }

    // Call this once per object: a second long list would overwrite the pointer to the first
    // allocation. The count is set last, so after a failure Get returns an empty span.
    STATUS Copy(std::span<const ConfigGuid> guids)
    {
        if (guids.size() > INLINE_COLUMNS) {
            m_Guids =
                static_cast<GUID *>(AllocatePool(PagedPool, guids.size() * sizeof(GUID), POOL_TAG_QUERY));
            if (m_Guids == nullptr) {
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Column array allocation failed.");
                return STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        for (size_t i = 0; i < guids.size(); i++) {
            m_Guids[i] = guids[i].Get();
        }
        m_Count = guids.size();
        return STATUS_SUCCESS;
    }

    std::span<const GUID> Get() const { return {m_Guids, m_Count}; }

private:
    GUID m_Inline[INLINE_COLUMNS];
    // Points into the object itself at first, so a member-wise copy of the object would refer to
    // the other one's storage, and with a pool array both destructors would free it.
    GUID *m_Guids = m_Inline;
    size_t m_Count = 0;
};

// Attribute indexes of the columns, then (with a tags column) the two tag attributes.
class ColumnIndexes {
public:
    ~ColumnIndexes()
    {
        if (m_Indexes != m_Inline) {
            FreePool(m_Indexes, POOL_TAG_QUERY);
        }
    }

    // Keeps the order of the columns, so that position n here belongs to column n of the caller.
    // With three columns and tags the count is 5: slots 0 to 2 hold the columns, slot 3 the tag
    // bitmap and slot 4 the tag array. PopulateResultSet passes the whole list to the record read,
    // which is how the two tag attributes get into the descriptor.
    STATUS Find(const RecordDefinition &record, std::span<const GUID> columns, bool tags)
    {
        const size_t count = columns.size() + (tags ? 2 : 0);
        // The inline array has two spare slots for the tag attributes, so 16 columns with tags (18
        // indexes) still fit, as do 18 columns without them.
        if (count > INLINE_COLUMNS + 2) {
            m_Indexes =
                static_cast<uint32_t *>(AllocatePool(PagedPool, count * sizeof(uint32_t), POOL_TAG_QUERY));
            if (m_Indexes == nullptr) {
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Attribute array allocation failed.");
                return STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        for (size_t i = 0; i < columns.size(); i++) {
            if (!FindAttributeIndex(record, columns[i], &m_Indexes[i])) {
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                         "Attribute ID does not exist in the record definition!");
                return STATUS_NOT_FOUND;
            }
        }
        // The tags column itself was already found by the loop above; these two are extra
        // attributes that no caller's column has to name.
        if (tags && (!FindAttributeIndex(record, TAG_BITMAP_ATTRIBUTE_ID, &m_Indexes[columns.size()]) ||
                     !FindAttributeIndex(record, TAG_ARRAY_ATTRIBUTE_ID, &m_Indexes[columns.size() + 1]))) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Attribute ID does not exist in the definition!");
            return STATUS_NOT_FOUND;
        }
        m_Count = uint32_t(count);
        return STATUS_SUCCESS;
    }

    const uint32_t *Get() const { return m_Indexes; }
    uint32_t Count() const { return m_Count; }

private:
    uint32_t m_Inline[INLINE_COLUMNS + 2];
    uint32_t *m_Indexes = m_Inline;
    uint32_t m_Count = 0;
};

// The record's tag set as a shared collection with one reference for the caller.
STATUS PopulateTagCollection(ComponentContext *owner, const RecordDefinition &record,
                             const RecordDescriptor *descriptor, ITagCollection **collection)
{
    *collection = nullptr;
    // The set is a temporary that lives only in this function: it is filled from the descriptor,
    // asked for the collection and released on success and failure alike. The output stays null
    // unless ProduceTagCollection sets it.
    ITagSet *set = nullptr;
    STATUS status =
        HostServices::CreateInstance(owner, CLSID_TagSet, IID_ITagSet, reinterpret_cast<void **>(&set));
    if (QV_SUCCESS(status)) {
        status = set->PopulateByRecordDescriptor(&record, descriptor);
        if (QV_SUCCESS(status)) {
            status = set->ProduceTagCollection(true, collection);
        }
        set->Release();
    }
    return status;
}

} // namespace

// Adds at most one row to the result, for the record the key finds. A key without a record is a
// success with no row, which callers must tell from a failure by the row count. The columns are
// resolved to attribute indexes first, so a column the record definition lacks fails before the
// collection is searched.
STATUS PopulateResultSet(ICollection *collection, const GUID &collectionGuid, std::span<const GUID> columns,
                         const void *key, uint32_t keyLength, IResultSet *result)
{
    if (columns.empty()) {
        return STATUS_INVALID_PARAMETER;
    }
    CollectionDefinition *definition = collection->GetCollectionDefinition();
    if (definition == nullptr || definition->Record == nullptr) {
        return STATUS_QV_INVALID_CONTENT;
    }
    const RecordDefinition &record = *definition->Record;
    bool tags = false;
    for (const GUID &column : columns) {
        tags = tags || column == TAGS_ATTRIBUTE_ID;
    }
    uint32_t unused = 0;
    // Find would also reject a missing tags attribute, but with STATUS_NOT_FOUND; checking here
    // first reports it as STATUS_QV_INVALID_CONTENT.
    if (tags && !FindAttributeIndex(record, TAGS_ATTRIBUTE_ID, &unused)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Inconsistent config.");
        return STATUS_QV_INVALID_CONTENT;
    }
    ColumnIndexes indexes;
    STATUS status = indexes.Find(record, columns, tags);
    if (QV_FAILED(status)) {
        return status;
    }
    IResultSetBuilder *builder = nullptr;
    status = QueryInterfaceAs(result, &builder);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "QueryInterface failed");
        return status;
    }
    // Set before the lookup, so that a result left without a row still has its column count.
    builder->SetColumnCount(uint32_t(columns.size()));
    SMCacheKey cacheKey;
    // A cache key names one attribute, so only a query for a single column qualifies. Both inserts
    // below also require that column to be the tags column, which keeps other attributes out of
    // the cache.
    const bool cacheable =
        columns.size() == 1 && SMCache::MakeKey(collectionGuid, columns[0], key, keyLength, &cacheKey);
    IRecord *found = nullptr;
    status = FindRecordByKey(collection, key, keyLength, &found);
    RecordDescriptor *descriptor = nullptr;
    if (status == STATUS_NOT_FOUND) {
        // A null entry records that the key has no record, and PopulateResultSetFromCache later
        // answers it with an empty result without opening the collection.
        if (columns[0] == TAGS_ATTRIBUTE_ID && cacheable) {
            SituationalModel::Cache().Insert(cacheKey, nullptr);
        }
        status = STATUS_SUCCESS;
    } else if (QV_SUCCESS(status)) {
        status = GetReadDescriptorForRecord(record, found, &descriptor, indexes.Get(), indexes.Count());
        // The reference from the lookup is dropped whether or not the read worked; from here on
        // only the descriptor is used.
        found->Release();
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Could not obtain a read descriptor for record.");
        }
    }
    ResultSetCell *cells = nullptr;
    if (descriptor != nullptr) {
        status = builder->AllocateRow(&cells);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Failed to allocate a new row in the result set");
        }
    }
    // Without a row cells is null and the loop is skipped, which covers both a missing record and
    // a failed read. The first column that fails ends the loop, and its status is what the
    // function returns.
    for (size_t column = 0; cells != nullptr && QV_SUCCESS(status) && column < columns.size(); column++) {
        if (columns[column] == TAGS_ATTRIBUTE_ID) {
            ITagCollection *collected = nullptr;
            ComponentContext *owner = static_cast<ComponentContext *>(result->GetOwner());
            status = PopulateTagCollection(owner, record, descriptor, &collected);
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "PopulateTagCollection failed :%!STATUS!",
                         status);
            } else {
                // The row takes over the collection's reference.
                status = builder->SetAttributeValue(&cells[column], &columns[column], &collected,
                                                    sizeof(collected));
                // Ownership passes only on success, so after a failure the reference is still held
                // here and must be released.
                if (QV_FAILED(status)) {
                    collected->Release();
                } else if (cacheable) {
                    // Inserted only after the row has accepted the collection; the row's reference
                    // keeps it alive during this call.
                    SituationalModel::Cache().Insert(cacheKey, collected);
                }
            }
        } else {
            // Descriptor entries are addressed by attribute index, not by column position: if
            // column 0 resolved to attribute 4, its value is in Entries[4].
            const RecordDescriptorEntry &entry = descriptor->Entries[indexes.Get()[column]];
            // A failed, missing or empty attribute does not fail the query. Its cell is set with a
            // null pointer and length 0, the form LookUpNextKey takes to mean that there is no key
            // to follow.
            const bool present =
                QV_SUCCESS(entry.Status) && entry.Buffer != nullptr && entry.ValueLength != 0;
            status =
                builder->SetAttributeValue(&cells[column], &columns[column], present ? entry.Buffer : nullptr,
                                           present ? entry.ValueLength : 0);
        }
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                     "Failed to populate a new attribute in the result set");
        }
    }
    FreeRecordDescriptorAndBuffers(descriptor);
    builder->Release();
    return status;
}

namespace {

// A cached tag set answers a single tags column: one row, or none for a record recorded absent.
// STATUS_OBJECT_NAME_NOT_FOUND on a miss.
STATUS PopulateResultSetFromCache(const GUID &collection, const GUID &column, const void *key,
                                  uint32_t keyLength, IResultSet *result)
{
    SMCacheKey cacheKey;
    if (!SMCache::MakeKey(collection, column, key, keyLength, &cacheKey)) {
        // A key that cannot be built is reported as a miss, so ProcessQuery goes on to read the
        // collection instead of failing.
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    ITagCollection *tags = nullptr;
    // Success with a null collection is the recorded absence of the record, while a miss comes
    // back as a failed status and is passed on unchanged.
    STATUS status = SituationalModel::Cache().Lookup(cacheKey, &tags);
    if (QV_FAILED(status)) {
        return status;
    }
    IResultSetBuilder *builder = nullptr;
    status = QueryInterfaceAs(result, &builder);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "QueryInterface failed");
    } else {
        builder->SetColumnCount(1);
        ResultSetCell *cells = nullptr;
        // The steps run inside the conditions, and each assigns status. With null tags both
        // conditions are false, so the last branch is reached with no row added and the successful
        // status of QueryInterfaceAs.
        if (tags != nullptr && QV_FAILED(status = builder->AllocateRow(&cells))) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Couldn't allocate row: %!STATUS!", status);
        } else if (tags != nullptr && QV_FAILED(status = builder->SetAttributeValue(cells, &TAGS_ATTRIBUTE_ID,
                                                                                    &tags, sizeof(tags)))) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                     "Couldn't populate attribute in resultset: %!STATUS!", status);
        } else {
            // The row owns the lookup's reference.
            tags = nullptr;
        }
        builder->Release();
    }
    // Still set only when the builder was not obtained, the row was not allocated or the cell was
    // not set; in those cases nobody took the lookup's reference.
    if (tags != nullptr) {
        tags->Release();
    }
    return status;
}

} // namespace

QueryRun::~QueryRun()
{
    // Closes the whole chain, including items that were never opened, as CloseItem skips null
    // fields. It has to wait until the run ends because later keys point into earlier items'
    // temporary result sets. m_Items is null if its allocation failed, and then there is nothing
    // to close.
    for (size_t i = 0; i < m_Chain.size() && m_Items != nullptr; i++) {
        CloseItem(i);
    }
    if (m_Items != m_InlineItems) {
        FreePool(m_Items, POOL_TAG_QUERY);
    }
}

// Compares a key's length with the collection's index attribute, which is attribute 0. Only
// fixed-size and GUID indexes are compared, so a key of 8 bytes fails against a fixed size of 16
// but passes for other index types. The failure argument is returned for a length mismatch alone;
// missing definitions give STATUS_UNSUCCESSFUL. The mismatch text is a format string and must take
// exactly one GUID.
STATUS QueryRun::CheckIndexLength(const GUID &collection, uint32_t length, STATUS failure,
                                  const char *mismatch)
{
    const CollectionDefinition *definition = m_Translation.FindCollection(collection);
    if (definition == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "Failed to locate collection definition for collection %!GUID!", &collection);
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "Collection definition for collection id %!GUID! not found", &collection);
        return STATUS_UNSUCCESSFUL;
    }
    if (definition->Record == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Record definition for collection id %!GUID! not found",
                 &collection);
        return STATUS_UNSUCCESSFUL;
    }
    if (definition->Record->Attributes == nullptr || definition->Record->AttributeCount == 0) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "Attributes definition for collection id %!GUID! not found", &collection);
        return STATUS_UNSUCCESSFUL;
    }
    const AttributeDefinition &index = definition->Record->Attributes[0];
    const bool fixed = index.Type == ATTRIBUTE_TYPE_FIXED || index.Type == ATTRIBUTE_TYPE_GUID;
    if (fixed && index.Size != length) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, mismatch, &collection);
        return failure;
    }
    return STATUS_SUCCESS;
}

// Runs before InitializeQueryContext and checks the caller's values against the chain without
// storing anything. At least one value is required, even for a chain made up of literals.
STATUS QueryRun::ValidateQueryValues(uint16_t queryId, uint32_t parameterCount, uint32_t valueCount,
                                     const QueryValue *values)
{
    if (valueCount == 0) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "No parameters provided for query id %u",
                 unsigned(queryId));
        return STATUS_INVALID_PARAMETER;
    }
    if (valueCount != parameterCount) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Parameter count doesn't match for query id %u",
                 unsigned(queryId));
        return STATUS_INVALID_PARAMETER;
    }
    for (const SMValueReference &item : m_Chain) {
        const GUID collection = item.Collection.Get();
        uint16_t index = 0;
        // An item that passes continues with the next one; leaving the switch by break leads to
        // the shared error below it.
        switch (item.Kind) {
        case SM_VALUE_CALLER:
            // An item takes the caller value its index names.
            if (!ReadValueU16(item, &index) || index >= valueCount ||
                (values[index].Data == nullptr && values[index].Length != 0)) {
                break;
            } else if (STATUS status =
                           CheckIndexLength(collection, values[index].Length, STATUS_UNSUCCESSFUL,
                                            "Attribute length mismatch for collection id %!GUID!");
                       QV_FAILED(status)) {
                return status;
            }
            continue;
        case SM_VALUE_CHAINED:
        case SM_VALUE_LITERAL:
            continue;
        // Field items end up here too: Query supplies no event from which a key could be taken.
        default:
            break;
        }
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "ValidateQueryValue failed for collection id %!GUID!",
                 &collection);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// The size a key taken from a field of this type has: the fixed size of the three key types with
// bit 15 set, the bus's base size otherwise; 0 for a type that cannot be a key.
static uint32_t FieldKeySize(IEventBus *bus, uint16_t fieldType)
{
    // A result of 0 matters to both callers: it fails the length check against a fixed index of
    // nonzero size, and InitializeQueryContext refuses to build a key from such a field.
    if ((fieldType & FIELD_TYPE_EXTENDED) == 0) {
        return bus->GetBaseFieldTypeSize(fieldType);
    }
    return fieldType == 0xD011 || fieldType == 0xD014 || fieldType == 0xD01B ? ExtendedTypeSize(fieldType)
                                                                             : 0;
}

// Looks at field types only, which the bus can tell without the event. Whether the event really
// holds a value of the right size is checked later, in InitializeQueryContext.
STATUS QueryRun::ValidateRollupValues(IEventBus *bus, IEvent *)
{
    for (const SMValueReference &item : m_Chain) {
        const GUID collection = item.Collection.Get();
        uint16_t field = 0;
        switch (item.Kind) {
        case SM_VALUE_FIELD: {
            uint16_t fieldType = 0;
            if (!ReadValueU16(item, &field) || QV_FAILED(bus->GetFieldTypeByFieldId(field, &fieldType))) {
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                         "Field type mismatch for id:%u and collection id %!GUID!", unsigned(field),
                         &collection);
                return STATUS_QV_INVALID_CONTENT;
            }
            STATUS status =
                CheckIndexLength(collection, FieldKeySize(bus, fieldType), STATUS_QV_INVALID_CONTENT,
                                 "Attribute length mismatch for collection id %!GUID!");
            if (QV_FAILED(status)) {
                return status;
            }
            continue;
        }
        // A caller item passes this check but not the next step, since RollupQuery hands
        // InitializeQueryContext a null value array.
        case SM_VALUE_CALLER:
        case SM_VALUE_CHAINED:
        case SM_VALUE_LITERAL:
            continue;
        default:
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                     "ValidateQueryValue failed for collection id %!GUID!", &collection);
            return STATUS_INVALID_PARAMETER;
        }
    }
    return STATUS_SUCCESS;
}

// Gives each chain item its key, or marks it as chained to the item before. Keys are pointers into
// the caller's values, the event or the configuration's literals and are not copied, so these must
// outlive the run. Must succeed before ProcessQuery is called.
STATUS QueryRun::InitializeQueryContext(const QueryValue *values, uint32_t valueCount, IEventBus *bus,
                                        IEvent *event)
{
    if (m_Chain.size() > INLINE_ITEMS) {
        const size_t bytes = m_Chain.size() * sizeof(StackItem);
        if (bytes > UINT32_MAX) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "RtlULongMult failed:%!STATUS!",
                     STATUS_INTEGER_OVERFLOW);
            return STATUS_INTEGER_OVERFLOW;
        }
        m_Items = static_cast<StackItem *>(AllocatePool(PagedPool, bytes, POOL_TAG_QUERY));
        if (m_Items == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Context allocation failed:%!STATUS!",
                     STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The destructor calls CloseItem on all slots, even when the loop below returns early, and
        // CloseItem decides by null checks what to release. Uninitialized memory here would be
        // taken for live references.
        std::memset(static_cast<void *>(m_Items), 0, bytes);
    }
    for (size_t i = 0; i < m_Chain.size(); i++) {
        const SMValueReference &item = m_Chain[i];
        StackItem &slot = m_Items[i];
        uint16_t value = 0;
        switch (item.Kind) {
        case SM_VALUE_CALLER:
            if (values == nullptr || !ReadValueU16(item, &value) || value >= valueCount) {
                return STATUS_INVALID_PARAMETER;
            }
            slot.Key = values[value].Data;
            slot.KeyLength = values[value].Length;
            break;
        case SM_VALUE_FIELD: {
            uint16_t fieldType = 0;
            // The event is tested first, so the bus is not touched when there is no event.
            if (event == nullptr || !ReadValueU16(item, &value) ||
                QV_FAILED(bus->GetFieldTypeByFieldId(value, &fieldType))) {
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Field type mismatch for id:%u",
                         unsigned(value));
                return STATUS_INVALID_PARAMETER;
            }
            const void *field = event->GetFieldPointer(value);
            const uint32_t size = FieldKeySize(bus, fieldType);
            if (field == nullptr || size == 0) {
                return STATUS_INVALID_PARAMETER;
            }
            if ((fieldType & FIELD_TYPE_EXTENDED) != 0) {
                // The value's bytes are the buffer the field holds, which must be the key's size.
                const auto *buffer = static_cast<const FieldBuffer *>(field);
                if (buffer->Length != size || buffer->Data == nullptr) {
                    QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Key field %u holds %u bytes, not %u",
                             unsigned(value), unsigned(buffer->Length), unsigned(size));
                    return STATUS_INVALID_PARAMETER;
                }
                field = buffer->Data;
            }
            // For a plain type the key is the field's own storage; for an extended type it is the
            // data its buffer points to.
            slot.Key = field;
            slot.KeyLength = size;
            break;
        }
        case SM_VALUE_CHAINED:
            // A chained key comes from the record of the preceding item, and the first item has
            // none.
            if (i == 0) {
                return STATUS_INVALID_PARAMETER;
            }
            // The key stays unset for now; LookUpNextKey fills it in when the preceding item has
            // been read.
            slot.Chained = true;
            slot.ChainedAttribute = AttributeOfChained(item)->Get();
            break;
        case SM_VALUE_LITERAL: {
            const SMLiteral *literal = LiteralOf(item);
            slot.Key = literal->Bytes.Get();
            slot.KeyLength = literal->Length;
            break;
        }
        default:
            return STATUS_INVALID_PARAMETER;
        }
    }
    return STATUS_SUCCESS;
}

// Puts a collection reference in the slot and then guards the item. CloseItem undoes both and uses
// the non-null collection as the sign that the guard was taken, so the guard must directly follow
// a successful open.
STATUS QueryRun::OpenItem(size_t item)
{
    StackItem &slot = m_Items[item];
    const GUID collection = m_Chain[item].Collection.Get();
    slot.Handle = m_Model.GetCollectionHandle(collection);
    slot.Collection = slot.Handle != SM_INVALID_HANDLE ? m_Model.GetCollection(slot.Handle) : nullptr;
    if (slot.Collection == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Failed to get handle entry for guid %!GUID!",
                 &collection);
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "OpenCollection for collection id %!GUID! failed:%!STATUS!", &collection,
                 STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    GuardItem(item);
    return STATUS_SUCCESS;
}

void QueryRun::CloseItem(size_t item)
{
    StackItem &slot = m_Items[item];
    if (slot.Collection != nullptr) {
        // The guard is dropped while the slot still holds its collection reference. Each field is
        // cleared after its release, so closing an item twice does no harm.
        UnguardItem(item);
        slot.Collection->Release();
        slot.Collection = nullptr;
    }
    if (slot.Record != nullptr) {
        slot.Record->Release();
        slot.Record = nullptr;
    }
    if (slot.Temporary != nullptr) {
        slot.Temporary->Release();
        slot.Temporary = nullptr;
    }
}

// Reads the next item's key from the record the item's key finds; *found is false when there is
// none to read (no record, or the attribute has no value).
STATUS QueryRun::LookUpNextKey(size_t item, ComponentContext *owner, bool *found)
{
    *found = false;
    StackItem &slot = m_Items[item];
    StackItem &next = m_Items[item + 1];
    const GUID collection = m_Chain[item].Collection.Get();
    // The temporary result set is given the same owner as the final one, because PopulateResultSet
    // takes the owner from the result it fills when it has to create a tag set.
    STATUS status = HostServices::CreateInstance(owner, CLSID_ResultSet, IID_IResultSet,
                                                 reinterpret_cast<void **>(&slot.Temporary));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "Result set creation failed for collection id %!GUID!:%!STATUS!", &collection, status);
        return status;
    }
    // Reads a single column, the attribute that the next item uses as its key.
    status = ReadItem(item, {&next.ChainedAttribute, 1}, slot.Temporary);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "PopulateResultSet failed for collection id %p!:%x!",
                 static_cast<const void *>(&collection), unsigned(status));
        return status;
    }
    ResultSetCell cell{};
    // No row, an unreadable cell and an empty value are all treated as the end of the chain: the
    // call succeeds with *found still false.
    if (slot.Temporary->GetRowCount() == 0 || QV_FAILED(slot.Temporary->SetCurrentRow(0)) ||
        QV_FAILED(slot.Temporary->GetAttributeByColumn(0, &cell)) || cell.Data == nullptr || cell.Size == 0) {
        return STATUS_SUCCESS;
    }
    // The key borrows the cell's data instead of copying it, which is why the temporary result set
    // stays in this item's slot until the run is destroyed.
    next.Key = cell.Data;
    next.KeyLength = cell.Size;
    *found = true;
    return STATUS_SUCCESS;
}

// Follows the chain to its last item and reads the requested columns there. With three items, the
// last two chained, item 0's key finds a record that yields item 1's key, item 1's record yields
// item 2's key, and only item 2 is read into the caller's result. Items opened on the way stay
// open until the run is destroyed.
STATUS QueryRun::ProcessQuery(IResultSet *result)
{
    auto *owner = static_cast<ComponentContext *>(result->GetOwner());
    if (owner == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Result set doesn't have the config context");
        return STATUS_INVALID_PARAMETER;
    }
    GuidCopies columns;
    STATUS status = columns.Copy(m_Columns);
    for (size_t i = 0; QV_SUCCESS(status) && i + 1 < m_Chain.size(); i++) {
        // The next item already has its key, so nothing has to be read from this one. A failure
        // from PassUnchainedItem ends the loop through its condition.
        if (!m_Items[i + 1].Chained) {
            status = PassUnchainedItem(i);
            continue;
        }
        status = OpenItem(i);
        bool found = false;
        if (QV_SUCCESS(status)) {
            status = LookUpNextKey(i, owner, &found);
        }
        if (QV_SUCCESS(status) && !found) {
            // A broken chain is not an error: the caller's result has not been touched yet and
            // stays without rows.
            return STATUS_SUCCESS;
        }
    }
    if (QV_FAILED(status)) {
        return status;
    }
    // Cannot wrap below zero, because Query and RollupQuery both turn away an empty chain before
    // they create the run.
    const size_t last = m_Chain.size() - 1;
    const GUID collection = m_Chain.back().Collection.Get();
    // Tried before the last item is opened, so a cache hit needs neither that collection nor its
    // guard. The key must be final by now, which is why the chain is followed first.
    if (columns.Get().size() == 1) {
        status = PopulateResultSetFromCache(collection, columns.Get()[0], m_Items[last].Key,
                                            m_Items[last].KeyLength, result);
        if (QV_SUCCESS(status)) {
            return status;
        }
        // Only a miss may fall through to the collection. After another error the result may
        // already hold a row from the cache attempt, and reading on would add to it.
        if (status != STATUS_OBJECT_NAME_NOT_FOUND) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Unexpected error from cache read: %!STATUS!",
                     status);
            return status;
        }
    }
    status = OpenItem(last);
    if (QV_FAILED(status)) {
        return status;
    }
    status = ReadItem(last, columns.Get(), result);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "PopulateResultSet failed for collection id %p:%x",
                 static_cast<const void *>(&collection), unsigned(status));
    }
    return status;
}

// Failures found up front are told apart by number: STATUS_INVALID_PARAMETER_1 for an unknown
// query or an empty chain, _2 for values that do not fit and _3 for a missing result set. Statuses
// from the later steps are passed on unchanged.
STATUS SituationalModel::Query(const uint16_t *queryId, uint32_t valueCount, const QueryValue *values,
                               uint32_t, IResultSet *result)
{
    const SMConfig *config = ActiveConfig();
    if (config == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "No SM config available");
        return STATUS_UNSUCCESSFUL;
    }
    if (result == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "No result set");
        return STATUS_INVALID_PARAMETER_3;
    }
    const SMQueryDefinition *definition = nullptr;
    // The first definition with the id wins if there are duplicates. A null id matches none and is
    // reported as not configured.
    for (const SMQueryDefinition &query : ConfigQueries(*config)) {
        if (queryId != nullptr && query.QueryId == *queryId) {
            definition = &query;
            break;
        }
    }
    if (definition == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Query id %u is not configured:%!STATUS!",
                 unsigned(queryId != nullptr ? *queryId : 0), STATUS_NOT_FOUND);
        return STATUS_INVALID_PARAMETER_1;
    }
    if (definition->ChainLength == 0) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Chain length is 0:%!STATUS!",
                 STATUS_QV_INVALID_CONTENT);
        return STATUS_INVALID_PARAMETER_1;
    }
    // The run is a local object, so each return below closes its items and frees its item array.
    QueryRun run(*this, QueryChain(*definition), QueryColumns(*definition));
    if (QV_FAILED(
            run.ValidateQueryValues(definition->QueryId, definition->ParameterCount, valueCount, values))) {
        return STATUS_INVALID_PARAMETER_2;
    }
    // Bus and event can be null here, since validation has already refused chains with field
    // items.
    STATUS status = run.InitializeQueryContext(values, valueCount, nullptr, nullptr);
    return QV_SUCCESS(status) ? run.ProcessQuery(result) : status;
}

// Takes its chain and columns from the input instead of looking up a query id, yet still requires
// an active configuration. Keys come from the event's fields, from literals or from earlier
// records.
STATUS SituationalModel::RollupQuery(const RollupQueryInput &input, IResultSet *result)
{
    if (ActiveConfig() == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "No SM config available");
        return STATUS_UNSUCCESSFUL;
    }
    if (result == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "No result set");
        return STATUS_INVALID_PARAMETER_3;
    }
    if (input.Chain.empty()) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Chain length is 0:%!STATUS!",
                 STATUS_QV_INVALID_CONTENT);
        return STATUS_INVALID_PARAMETER_1;
    }
    QueryRun run(*this, input.Chain, input.Columns);
    // The precise status of the failed check is replaced by one for the whole input; the trace
    // written during validation carries the detail.
    if (QV_FAILED(run.ValidateRollupValues(input.Bus, input.Event))) {
        return STATUS_INVALID_PARAMETER_2;
    }
    STATUS status = run.InitializeQueryContext(nullptr, 0, input.Bus, input.Event);
    return QV_SUCCESS(status) ? run.ProcessQuery(result) : status;
}
