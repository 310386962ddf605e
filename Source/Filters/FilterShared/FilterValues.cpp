/*
 * Gives filters two independent ways to reach a value's bytes: straight from an event field, or
 * from a single cell of a situational-model query. Neither copies the bytes, so a field's span is
 * good only while the field is, and a cell only while its result set is held. The query helper
 * takes its log texts from the caller, and which texts are set also decides how a wrong shape is
 * reported.
 */
#include "FilterValues.h"

#include "EventManifestTypes.h"
#include "HostServices.h"
#include "RtlTypes.h"
#include "Trace.h"

ValueBytes FieldValueBytes(uint16_t fieldType, const void *field, uint32_t scalarSize)
{
    // Tested before the string flag, so a type carrying both flags is read as a buffer.
    if ((fieldType & FIELD_TYPE_BUFFER) != 0 || fieldType == FIELD_TYPE_BUFFER_16) {
        const auto *buffer = static_cast<const FieldBuffer *>(field);
        return {buffer->Data, buffer->Length};
    }
    if ((fieldType & FIELD_TYPE_STRING) != 0) {
        const auto *text = static_cast<const UNICODE_STRING *>(field);
        // Length is in bytes, not characters, and counts no terminator: "abc" gives 6.
        return {text->Buffer, text->Length};
    }
    return {field, scalarSize};
}

STATUS QuerySingleCell(ComponentContext *owner, ISituationalModelQuery *model, uint16_t queryId,
                       const QueryValue *values, uint32_t valueCount, const SingleCellMessages &messages,
                       IResultSet **result, ResultSetCell *cell)
{
    *result = nullptr;
    *cell = ResultSetCell{};
    IResultSet *rows = nullptr;
    STATUS status = HostServices::CreateInstance(owner, CLSID_ResultSet, IID_IResultSet,
                                                 reinterpret_cast<void **>(&rows));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, messages.CreateFailed, status);
        return status;
    }
    if (model == nullptr) {
        // The creation left a success status, so it must be replaced here or the null model would
        // end on the success path.
        status = STATUS_UNSUCCESSFUL;
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, messages.QueryFailed, status);
    } else if (QV_FAILED(status = model->Query(&queryId, valueCount, values, 1, rows))) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, messages.QueryFailed, status);
    } else if (rows->GetRowCount() == 0) {
        // Not traced, since a query that matches nothing is an ordinary answer.
        status = STATUS_NOT_FOUND;
    } else if (messages.ShapeUnexpected != nullptr &&
               (rows->GetRowCount() != 1 || rows->GetColumnCount() != 1)) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, messages.ShapeUnexpected, rows->GetRowCount(),
                 rows->GetColumnCount());
        status = STATUS_QV_UNSUPPORTED_CONTENT;
    } else if (messages.ShapeUnexpected == nullptr && rows->GetColumnCount() != 1) {
        // Columns are tested before rows, so an answer of 2 rows and 3 columns logs only the
        // column count here, while the combined text above logs both.
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, messages.ColumnsNotOne, (unsigned long)rows->GetColumnCount());
        status = STATUS_QV_UNSUPPORTED_CONTENT;
    } else if (messages.ShapeUnexpected == nullptr && rows->GetRowCount() != 1) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, messages.RowsNotOne, (unsigned long)rows->GetRowCount());
        status = STATUS_QV_UNSUPPORTED_CONTENT;
    } else if (QV_FAILED(status = rows->SetCurrentRow(0))) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, messages.SetRowFailed, status);
    } else if (QV_FAILED(status = rows->GetAttributeByColumn(0, cell))) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, messages.GetCellFailed, status);
    } else if (cell->Data == nullptr || cell->Size == 0) {
        status = STATUS_QV_EMPTY_CELL;
    }
    if (QV_FAILED(status)) {
        // One exit for every failure after the set was made. The cell is cleared with it because
        // its data would point into the released set.
        rows->Release();
        *cell = ResultSetCell{};
        return status;
    }
    *result = rows;
    return STATUS_SUCCESS;
}
