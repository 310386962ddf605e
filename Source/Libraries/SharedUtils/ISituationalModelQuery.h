// How components read the situational model: a query names a configured chain of collections and
// the attributes to return; the caller supplies the key values and an empty result set (class
// 0x3F4, made under a ComponentContext), which the model fills with at most one row.
//
// A cell holds a private copy of the attribute's bytes. A cell of the record's tag set (attribute
// TAGS_ATTRIBUTE_ID) holds 8 bytes, an ITagCollection pointer whose reference the row owns: read
// it with TagCollectionOfCell, and take a reference of your own to keep it past the result set.
#pragma once

#include <cstdint>
#include <cstring>

#include "ComponentModel.h"
#include "RtlTypes.h"

class ITagCollection;

// The pseudo attribute {00000000-0000-0000-ffff-000000000001}: a record's tag set.
inline constexpr GUID TAGS_ATTRIBUTE_ID = {0, 0, 0, {0xff, 0xff, 0, 0, 0, 0, 0, 1}};

// One caller-supplied key value.
struct QueryValue {
    const void *Data;
    uint32_t Length;
};

// One cell of a row, or its copy handed out by GetAttributeByColumn (the data is not copied).
struct ResultSetCell {
    const void *Data; // null: the attribute had no value
    uint32_t Size;
    GUID AttributeId;
};

inline ITagCollection *TagCollectionOfCell(const ResultSetCell &cell)
{
    ITagCollection *tags = nullptr;
    if (cell.Data != nullptr && cell.Size == sizeof(tags)) {
        std::memcpy(&tags, cell.Data, sizeof(tags));
    }
    return tags;
}

class IResultSet : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IResultSet;

    virtual uint32_t GetRowCount() = 0;
    virtual uint32_t GetColumnCount() = 0;
    // Row 0 is the one added last; 0xC000000D for a row not below the row count.
    virtual STATUS SetCurrentRow(uint32_t row) = 0;
    // 0xC000000D for a column not below the column count, or without a current row.
    virtual STATUS GetAttributeByColumn(uint32_t column, ResultSetCell *cell) = 0;

protected:
    ~IResultSet() = default;
};

// How the model fills a result set.
class IResultSetBuilder : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IResultSetBuilder;

    virtual void SetColumnCount(uint32_t count) = 0;
    // A zeroed row of column-count cells at the head of the list; 0xC000000D without columns.
    virtual STATUS AllocateRow(ResultSetCell **cells) = 0;
    // Copies the GUID and, when data is given, the bytes.
    virtual STATUS SetAttributeValue(ResultSetCell *cell, const GUID *attribute, const void *data,
                                     uint32_t size) = 0;
    // Frees every row; the tag collection of each tags cell is released.
    virtual void FreeRows() = 0;

protected:
    ~IResultSetBuilder() = default;
};

// Interface 2001 of the situational model.
class ISituationalModelQuery : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_ISituationalModelQuery;

    // The mode is not read. Statuses: no configuration 0xC0000001, no result set 0xC00000F1, a
    // query id not configured 0xC00000EF, values that do not fit the query 0xC00000F0; a key that
    // finds no record is success with no row.
    virtual STATUS Query(const uint16_t *queryId, uint32_t valueCount, const QueryValue *values,
                         uint32_t mode, IResultSet *result) = 0;

protected:
    ~ISituationalModelQuery() = default;
};
