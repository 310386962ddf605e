/*
 * Stores query results as a singly linked list of rows, each row one pool block with its cells and
 * a small buffer per cell. A builder sets the column count, calls AllocateRow, then fills the
 * returned cells through SetAttributeValue; a reader picks a row with SetCurrentRow and reads
 * cells by column. Both sides share the list head, so new rows shift the index of older ones, and
 * FreeRows invalidates every cell pointer handed out.
 */
#include "ResultSet.h"

#include <cstring>

#include "ITagSet.h"
#include "Trace.h"

namespace {
constexpr uint32_t POOL_TAG_ROW = PoolTag("SM07");
constexpr uint32_t POOL_TAG_CELL_DATA = PoolTag("SM08");
constexpr uint32_t INLINE_BYTES = 8;
} // namespace

ResultSet::~ResultSet()
{
    FreeRows();
}

uint8_t *ResultSet::InlineSlot(Row *row, uint32_t column)
{
    // The slots begin right after the last cell: with 2 columns, slot 1 lies 8 bytes past the
    // address of Cells[2]. The row's ColumnCount must therefore be set before this is called.
    return reinterpret_cast<uint8_t *>(&row->Cells[row->ColumnCount]) + size_t(column) * INLINE_BYTES;
}

STATUS ResultSet::AllocateRow(ResultSetCell **cells)
{
    *cells = nullptr;
    if (m_ColumnCount == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Computed in 64 bits so that a huge column count shows up as more than UINT32_MAX instead of
    // wrapping to a small block.
    const uint64_t bytes = sizeof(Row) + uint64_t(m_ColumnCount) * (sizeof(ResultSetCell) + INLINE_BYTES);
    if (bytes > UINT32_MAX) {
        QV_TRACE(TRACE_ERROR, FAC_RESULT_SET, "RtlULongMult failed:%!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    auto *row = static_cast<Row *>(AllocatePool(PagedPool, size_t(bytes), POOL_TAG_ROW));
    if (row == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroing leaves each Data null, which SetAttributeValue takes as "not yet set" and FreeRow as
    // "nothing to free".
    std::memset(static_cast<void *>(row), 0, size_t(bytes));
    row->ColumnCount = m_ColumnCount;
    row->Next = m_Rows;
    m_Rows = row;
    m_RowCount++;
    *cells = row->Cells;
    return STATUS_SUCCESS;
}

ResultSet::Row *ResultSet::RowOf(const ResultSetCell *cell, uint32_t *column)
{
    for (Row *row = m_Rows; row != nullptr; row = row->Next) {
        if (cell >= row->Cells && cell < row->Cells + row->ColumnCount) {
            *column = uint32_t(cell - row->Cells);
            return row;
        }
    }
    return nullptr;
}

STATUS ResultSet::SetAttributeValue(ResultSetCell *cell, const GUID *attribute, const void *data,
                                    uint32_t size)
{
    uint32_t column = 0;
    Row *row = RowOf(cell, &column);
    if (row == nullptr || cell->Data != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    cell->AttributeId = *attribute;
    if (data == nullptr) {
        return STATUS_SUCCESS;
    }
    void *copy =
        size <= INLINE_BYTES ? InlineSlot(row, column) : AllocatePool(PagedPool, size, POOL_TAG_CELL_DATA);
    if (copy == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (size != 0) {
        std::memcpy(copy, data, size);
    }
    // Set only after the copy exists, so a failed allocation leaves nothing for FreeRow to free.
    cell->Data = copy;
    cell->Size = size;
    return STATUS_SUCCESS;
}

void ResultSet::FreeRow(Row *row)
{
    for (uint32_t column = 0; column < row->ColumnCount; column++) {
        ResultSetCell &cell = row->Cells[column];
        // The collection pointer is stored in the cell's data, so it is released before that data
        // or the row goes away.
        if (cell.AttributeId == TAGS_ATTRIBUTE_ID) {
            if (ITagCollection *tags = TagCollectionOfCell(cell)) {
                tags->Release();
            }
        }
        if (cell.Data != nullptr && cell.Data != InlineSlot(row, column)) {
            FreePool(const_cast<void *>(cell.Data), POOL_TAG_CELL_DATA);
        }
    }
    FreePool(row, POOL_TAG_ROW);
}

void ResultSet::FreeRows()
{
    while (Row *row = m_Rows) {
        // The link is read before FreeRow gives back the memory that holds it.
        m_Rows = row->Next;
        FreeRow(row);
    }
    m_Current = nullptr;
    m_RowCount = 0;
}

STATUS ResultSet::SetCurrentRow(uint32_t index)
{
    // This bound also keeps the walk below from running off the list; a refused index leaves the
    // current row as it was.
    if (index >= m_RowCount) {
        return STATUS_INVALID_PARAMETER;
    }
    Row *row = m_Rows;
    for (uint32_t i = 0; i < index; i++) {
        row = row->Next;
    }
    m_Current = row;
    return STATUS_SUCCESS;
}

STATUS ResultSet::GetAttributeByColumn(uint32_t column, ResultSetCell *cell)
{
    if (m_Current == nullptr || column >= m_Current->ColumnCount) {
        return STATUS_INVALID_PARAMETER;
    }
    *cell = m_Current->Cells[column];
    return STATUS_SUCCESS;
}

STATUS ResultSetFactory(ComponentContext *owner, IObject **object)
{
    auto *made = new ResultSet(owner);
    *object = made;
    if (made == nullptr) {
        QV_TRACE(TRACE_CRITICAL, FAC_RESULT_SET, "Failed allocation of result set");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}
