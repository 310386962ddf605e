// The state of one query on the caller's thread: the chain, one stack item per chain item, and the
// steps that walk the chain through the records into the caller's result set. How a stack item
// guards its collection's records while they are read is in SMQueryItems.cpp.
#pragma once

#include <cstdint>
#include <span>

#include "ISituationalModelQuery.h"
#include "SituationalModel.h"

class QueryRun {
public:
    QueryRun(SituationalModel &model, std::span<const SMValueReference> chain,
             std::span<const ConfigGuid> columns)
        : m_Model(model), m_Translation(*model.ActiveTranslation()), m_Chain(chain), m_Columns(columns)
    {}
    ~QueryRun();
    QueryRun(const QueryRun &) = delete;
    QueryRun &operator=(const QueryRun &) = delete;

    STATUS ValidateQueryValues(uint16_t queryId, uint32_t parameterCount, uint32_t valueCount,
                               const QueryValue *values);
    STATUS ValidateRollupValues(IEventBus *bus, IEvent *event);
    STATUS InitializeQueryContext(const QueryValue *values, uint32_t valueCount, IEventBus *bus,
                                  IEvent *event);
    STATUS ProcessQuery(IResultSet *result);

private:
    struct StackItem {
        const void *Key;
        uint32_t KeyLength;
        bool Chained;
        GUID ChainedAttribute;
        uint32_t Handle;
        ICollection *Collection; // set while the item is open
        IRecord *Record;         // the item's own record, where it is held until the query ends
        IResultSet *Temporary;
    };
    static constexpr size_t INLINE_ITEMS = 4;

    STATUS CheckIndexLength(const GUID &collection, uint32_t length, STATUS failure, const char *mismatch);
    STATUS LookUpNextKey(size_t item, ComponentContext *owner, bool *found);

    // Opens the item's collection by its handle and guards its records for reading
    // ("OpenCollection for collection id %!GUID! failed:%!STATUS!" when the handle table has none).
    STATUS OpenItem(size_t item);
    // Lets go of what the item holds, its guard first; nothing for an item never opened.
    void CloseItem(size_t item);

    // SMQueryItems.cpp: what guards an item's records, and what an item whose next item is not
    // chained does.
    void GuardItem(size_t item);
    void UnguardItem(size_t item);
    // PopulateResultSet on the open item's collection by the item's key.
    STATUS ReadItem(size_t item, std::span<const GUID> columns, IResultSet *result);
    // The next item keeps its own key.
    STATUS PassUnchainedItem(size_t item);

    SituationalModel &m_Model;
    const SMTranslation &m_Translation;
    std::span<const SMValueReference> m_Chain;
    std::span<const ConfigGuid> m_Columns;
    StackItem m_InlineItems[INLINE_ITEMS] = {};
    StackItem *m_Items = m_InlineItems;
};

// Fills one row from the record found by the key; with a single tags column the answer (the
// record's tags or its absence) is also cached. Called with the key's records guarded for reading.
STATUS PopulateResultSet(ICollection *collection, const GUID &collectionGuid, std::span<const GUID> columns,
                         const void *key, uint32_t keyLength, IResultSet *result);
