// What the tag filter and the multi-filter share: reading an event field's bytes as a typed value,
// and asking the situational model for the one cell of a one-row, one-column query.
#pragma once

#include <cstdint>

#include "IEvent.h"
#include "ISituationalModelQuery.h"
#include "Status.h"

// A query cell that holds no data, or data of size 0.
inline constexpr STATUS STATUS_QV_EMPTY_CELL = MakeStatus(0xE00B0025);

// Bytes of a value: where they are and how many.
struct ValueBytes {
    const void *Data = nullptr;
    uint32_t Length = 0;
};

// The bytes of a field value shaped as IEvent hands it out (the field's FieldType tells the shape): a
// buffer or the 16-byte type gives its u32 length and data, a string its u16 length and characters,
// any other type the value itself, scalarSize bytes long (the caller bounds it by the type's size).
ValueBytes FieldValueBytes(uint16_t fieldType, const void *field, uint32_t scalarSize);

// The texts a caller logs when the model's answer is not one cell.
struct SingleCellMessages {
    const char *CreateFailed;    // %!STATUS!
    const char *QueryFailed;     // %!STATUS!
    const char *ShapeUnexpected; // row count, column count (%u each); null: the caller's two below
    const char *ColumnsNotOne;   // column count (%lu)
    const char *RowsNotOne;      // row count (%lu)
    const char *SetRowFailed;    // %!STATUS!
    const char *GetCellFailed;   // %!STATUS!
};

// Runs the query with the values into a new result set made under the owner and reads cell (0, 0).
// No row: 0xC0000225; more than one row or column: 0xE0000003; a cell without data or of size 0:
// 0xE00B0025. On success *result holds the set (the cell's data lives as long as it), which the
// caller releases; on failure *result is null.
STATUS QuerySingleCell(ComponentContext *owner, ISituationalModelQuery *model, uint16_t queryId,
                       const QueryValue *values, uint32_t valueCount, const SingleCellMessages &messages,
                       IResultSet **result, ResultSetCell *cell);
