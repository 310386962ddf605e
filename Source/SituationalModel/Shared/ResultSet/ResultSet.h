// The result set (class 0x3F4): the rows of a situational-model query, newest first, each a list
// of column-count cells holding private copies of attribute values. A tags cell (the pseudo
// attribute TAGS_ATTRIBUTE_ID) holds a tag collection whose reference the row owns.
#pragma once

#include <cstdint>

#include "ComponentModel.h"
#include "ISituationalModelQuery.h"

class ResultSet : public Implements<IResultSet, IResultSetBuilder> {
public:
    explicit ResultSet(ComponentContext *owner) : ObjectBase(owner) {}

    // IResultSet
    uint32_t GetRowCount() override { return m_RowCount; }
    uint32_t GetColumnCount() override { return m_ColumnCount; }
    STATUS SetCurrentRow(uint32_t row) override;
    STATUS GetAttributeByColumn(uint32_t column, ResultSetCell *cell) override;

    // IResultSetBuilder
    void SetColumnCount(uint32_t count) override { m_ColumnCount = count; }
    STATUS AllocateRow(ResultSetCell **cells) override;
    STATUS SetAttributeValue(ResultSetCell *cell, const GUID *attribute, const void *data,
                             uint32_t size) override;
    void FreeRows() override;

protected:
    ~ResultSet() override;

private:
    // A row: the link, the cells, then one 8-byte slot per cell where small values are copied.
    struct Row {
        Row *Next;
        uint32_t ColumnCount;
        ResultSetCell Cells[];
    };
    static uint8_t *InlineSlot(Row *row, uint32_t column);
    // The row that holds the cell and the cell's column; null when no row does.
    Row *RowOf(const ResultSetCell *cell, uint32_t *column);
    static void FreeRow(Row *row);

    Row *m_Rows = nullptr;
    Row *m_Current = nullptr;
    uint32_t m_RowCount = 0;
    uint32_t m_ColumnCount = 0;
};

// A new, empty result set; "Failed allocation of result set" (level 1) and 0xC000009A when none
// can be had.
STATUS ResultSetFactory(ComponentContext *owner, IObject **object);
