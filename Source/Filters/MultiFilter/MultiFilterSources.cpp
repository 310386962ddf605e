/*
 * Obtains the values that an operation works on. MfExtractData resets an MfValue, dispatches on
 * the entry's source and leaves the bytes, type, length and status in the value; the two query
 * sources call it again for their own keys. Field, literal and automaton values just point into
 * the event or the configuration, while a query may leave a result set or a pool buffer in the
 * value. MfReleaseValue gives those back, so it has to follow the last use of the value's data.
 */
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>

#include "FilterValues.h"
#include "HostServices.h"
#include "ICorrelatorQuery.h"
#include "MultiFilterValues.h"
#include "Pool.h"
#include "Trace.h"

namespace {

constexpr uint32_t MF_KEY_POOL_TAG = PoolTag("MfKy");
// Correlator keys kept on the stack; more are allocated.
constexpr uint32_t LOCAL_KEYS = MF_MAX_VALUE_COUNT;

const SingleCellMessages SM_QUERY_MESSAGES = {
    "Failed to create ResultSet: %!STATUS!",
    "Query failed: %!STATUS!",
    "GetRowCount()=%u, GetColumnCount()=%u. Both != 1, unexpected.",
    nullptr,
    nullptr,
    "SetCurrentRow(0) failed: %!STATUS!",
    "GetAttributeByColumn(0) failed: %!STATUS!",
};

// Points the value at memory that lives elsewhere and copies nothing. Capacity equals Length, so
// no bytes beyond the data are claimed.
void SetBytes(MfValue *value, const void *data, uint32_t length)
{
    value->Data = data;
    value->Length = length;
    value->Capacity = length;
}

// Source 1: the field's bytes, read in the shape the bus gives the field, so a value never reaches
// past it; a scalar's length is the record's, at most the field's size.
STATUS ExtractDataField(const MfEvaluation &evaluation, const MfFieldRecord &record, MfValue *value)
{
    const void *field = evaluation.Event->GetFieldPointer(record.FieldId);
    if (field == nullptr) {
        return STATUS_NOT_FOUND;
    }
    IEventBus *bus = evaluation.Dispatch->Bus;
    uint16_t type = 0;
    if (QV_FAILED(bus->GetFieldTypeByFieldId(record.FieldId, &type))) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Unable to get field type from field id %u",
                 unsigned(record.FieldId));
        return STATUS_QV_INVALID_FIELD;
    }
    const uint32_t size = bus->GetBaseFieldTypeSize(type);
    const ValueBytes bytes = FieldValueBytes(type, field, std::min<uint32_t>(record.Length, size));
    value->Data = bytes.Data;
    value->Length = bytes.Length;
    // Capacity tells how many bytes stand behind Data. A record of length 4 on an 8-byte scalar
    // yields Length 4 and Capacity 8, which lets MfExtractData widen the value later.
    value->Capacity = MfIsText(type) || MfIsBuffer(type) ? bytes.Length : size;
    return STATUS_SUCCESS;
}

STATUS ExtractDataFieldAsString(const MfEvaluation &evaluation, const MfValueEntry &entry, MfValue *value)
{
    const auto &record = *reinterpret_cast<const MfFieldRecord *>(entry.Record.Get());
    MfValue field;
    STATUS status = ExtractDataField(evaluation, MfFieldRecord{{4}, record.FieldId}, &field);
    if (QV_FAILED(status)) {
        return status;
    }
    if (entry.Type != MF_TYPE_U32) {
        return STATUS_QV_OPERAND_LENGTHS_DIFFER;
    }
    // Starts at zero so that a field narrower than four bytes keeps zero upper bytes: one byte FF
    // prints as 255, four bytes of FF as -1.
    int32_t number = 0;
    std::memcpy(&number, field.Data, field.Capacity < sizeof(number) ? field.Capacity : sizeof(number));
    char digits[16];
    const int written = std::snprintf(digits, sizeof(digits), "%" PRId32, number);
    if (written < 0 || written >= int(sizeof(value->Text) / sizeof(WCHAR))) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "snprintf failed: %!STATUS!", STATUS_NOT_FOUND);
        return STATUS_NOT_FOUND;
    }
    for (int i = 0; i < written; i++) {
        value->Text[i] = WCHAR(digits[i]);
    }
    // Text is part of the value itself, so Data now points into *value, and a copied MfValue would
    // still point at the original. The number -5 gives two units, 4 bytes, with no terminator
    // counted. The declared number type then gives way to text, so that operations compare it as
    // such.
    SetBytes(value, value->Text, uint32_t(written) * sizeof(WCHAR));
    value->Type = MF_TYPE_TEXT;
    return STATUS_SUCCESS;
}

STATUS ExtractDataSmQuery(const MfEvaluation &evaluation, const MfValueEntry &entry, MfValue *value)
{
    const auto &record = *reinterpret_cast<const MfSmQueryRecord *>(entry.Record.Get());
    MfValue key;
    STATUS status = MfExtractData(evaluation, record.Key, &key);
    if (QV_FAILED(status)) {
        return status;
    }
    const QueryValue query{key.Data, key.Length};
    ResultSetCell cell{};
    // The result set stays in value->Result until MfReleaseValue, so the cell's bytes are to be
    // used before then.
    status = QuerySingleCell(evaluation.Owner, evaluation.Model, record.QueryId, &query, 1, SM_QUERY_MESSAGES,
                             &value->Result, &cell);
    // The query works on the key's bytes, so the key is released after it, and before the status
    // is tested, so that both outcomes release it.
    MfReleaseValue(&key);
    if (QV_SUCCESS(status)) {
        SetBytes(value, cell.Data, cell.Size);
    }
    return status;
}

// Runs one of four queries with the same keys and sets the value's type from the answer, replacing
// the configured one. Small answers are kept in value->Inline with Data pointing there, so such a
// value must not be moved; a data answer arrives in a buffer.
STATUS RunCorrelatorQuery(const MfEvaluation &evaluation, ICorrelatorQuery *correlators,
                          const MfCmQueryRecord &query, const CorrelatorKey *keys, MfValue *value)
{
    const uint16_t count = query.ParameterCount;
    STATUS status;
    switch (query.QueryType) {
    case MF_CM_EXISTS: {
        uint8_t exists = 0;
        status = correlators->CorrelatorExists(evaluation.Dispatch, query.ContainerId,
                                               query.IndexSpecification, count, keys, &exists);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Exists Query failed: %!STATUS!", status);
            return status;
        }
        value->Inline = exists;
        SetBytes(value, &value->Inline, 1);
        value->Type = MF_TYPE_BOOLEAN;
        return STATUS_SUCCESS;
    }
    case MF_CM_STATE: {
        uint16_t state = 0;
        status = correlators->GetCorrelatorState(evaluation.Dispatch, query.ContainerId,
                                                 query.IndexSpecification, count, keys, &state);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_FILTERS, "State Query failed: %!STATUS!", status);
            return status;
        }
        value->Inline = state;
        SetBytes(value, &value->Inline, 2);
        value->Type = MF_TYPE_STATE;
        return STATUS_SUCCESS;
    }
    case MF_CM_ACCUMULATOR: {
        uint64_t accumulator = 0;
        status = correlators->GetCorrelatorAccumulator(evaluation.Dispatch, query.ContainerId,
                                                       query.IndexSpecification, count, keys, query.Index,
                                                       &accumulator);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Accumulator Query failed: %!STATUS!", status);
            return status;
        }
        value->Inline = accumulator;
        SetBytes(value, &value->Inline, 8);
        value->Type = MF_TYPE_SPAN;
        return STATUS_SUCCESS;
    }
    case MF_CM_DATA: {
        uint16_t type = 0;
        void *buffer = nullptr;
        uint32_t size = 0;
        status = correlators->GetCorrelatorDataDimension(evaluation.Dispatch, query.ContainerId,
                                                         query.IndexSpecification, count, keys, query.Index,
                                                         query.Dimension, &type, &buffer, &size);
        if (QV_FAILED(status)) {
            // Missing data is passed on without an error trace; OpMfExist turns that status into a
            // plain no.
            if (status != STATUS_NOT_FOUND) {
                QV_TRACE(TRACE_ERROR, FAC_FILTERS,
                         "Data Query index %d slot %d lookup %d Container %I64x failed: %!STATUS!",
                         int(query.Index), int(query.Dimension), int(query.IndexSpecification),
                         uint64_t(query.ContainerId), status);
            }
            return status;
        }
        // The value takes the buffer over, and MfReleaseValue returns it to the pool under
        // CORRELATOR_DATA_POOL_TAG.
        value->Buffer = buffer;
        SetBytes(value, buffer, size);
        value->Type = type;
        return STATUS_SUCCESS;
    }
    default:
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Unknown CmQuery->QueryType: %d", int(query.QueryType));
        return STATUS_INVALID_PARAMETER;
    }
}

// Extracts each parameter, wraps it as a key and runs the query. The keys only point at the
// parameters' data, so the parameters have to outlive the query and are released after it.
STATUS ExtractDataCmQuery(const MfEvaluation &evaluation, const MfValueEntry &entry, MfValue *value)
{
    const auto &query = *reinterpret_cast<const MfCmQueryRecord *>(entry.Record.Get());
    STATUS status = MfCheckCmQueryParameterCount(query.ParameterCount);
    if (QV_FAILED(status)) {
        return status;
    }
    ICorrelatorQuery *correlators = nullptr;
    status = HostServices::CreateInstance(evaluation.Owner, CLSID_CorrelatorManager, IID_ICorrelatorQuery,
                                          reinterpret_cast<void **>(&correlators));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Failed to create ICorrelatorQuery: %!STATUS!", status);
        return status;
    }
    const uint32_t count = query.ParameterCount;
    std::array<MfValue, LOCAL_KEYS> localParameters;
    std::array<CorrelatorKey, LOCAL_KEYS> localKeys{};
    MfValue *parameters = localParameters.data();
    CorrelatorKey *keys = localKeys.data();
    // Both arrays move to the pool together, which is why a single test on parameters decides at
    // the end whether to free the two.
    if (count > LOCAL_KEYS) {
        parameters =
            static_cast<MfValue *>(AllocatePool(PagedPool, sizeof(MfValue) * count, MF_KEY_POOL_TAG));
        if (parameters == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Unable to allocate %d CorrelatorQuery param results",
                     int(count));
            correlators->Release();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        keys = static_cast<CorrelatorKey *>(
            AllocatePool(PagedPool, sizeof(CorrelatorKey) * count, MF_KEY_POOL_TAG));
        if (keys == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Unable to allocate %d CorrelatorQuery field results",
                     int(count));
            FreePool(parameters, MF_KEY_POOL_TAG);
            correlators->Release();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    std::memset(static_cast<void *>(parameters), 0, sizeof(MfValue) * count);
    const MfValueEntry *entries = query.Parameters.Get();
    uint32_t obtained = 0;
    // obtained is raised after a failing extraction too, so that value is released with the
    // others. If the second of three fails, obtained is 2 and the third is left alone. With no
    // parameters the loop is skipped and the query runs without keys.
    for (; obtained < count && QV_SUCCESS(status); obtained++) {
        status = MfExtractData(evaluation, entries[obtained], &parameters[obtained]);
        keys[obtained] =
            CorrelatorKey{parameters[obtained].Type, parameters[obtained].Data, parameters[obtained].Length};
    }
    if (QV_SUCCESS(status)) {
        status = RunCorrelatorQuery(evaluation, correlators, query, keys, value);
    }
    for (uint32_t i = 0; i < obtained; i++) {
        MfReleaseValue(&parameters[i]);
    }
    if (parameters != localParameters.data()) {
        FreePool(parameters, MF_KEY_POOL_TAG);
        FreePool(keys, MF_KEY_POOL_TAG);
    }
    correlators->Release();
    return status;
}

} // namespace

// Overwrites *value without releasing what it held, so a value that is used again must pass
// through MfReleaseValue first.
STATUS MfExtractData(const MfEvaluation &evaluation, const MfValueEntry &entry, MfValue *value)
{
    *value = MfValue{};
    value->Type = entry.Type;
    value->Source = entry.Source;
    const uint8_t *record = entry.Record.Get();
    STATUS status = STATUS_SUCCESS;
    switch (entry.Source) {
    case MF_SOURCE_SM_QUERY:
        status = ExtractDataSmQuery(evaluation, entry, value);
        break;
    case MF_SOURCE_FIELD:
        status = ExtractDataField(evaluation, *reinterpret_cast<const MfFieldRecord *>(record), value);
        break;
    case MF_SOURCE_LITERAL: {
        const auto *literal = reinterpret_cast<const MfLiteralRecord *>(record);
        SetBytes(value, literal->Data.Get(), literal->Length);
        break;
    }
    case MF_SOURCE_INLINE_DFA: {
        const auto *dfa = reinterpret_cast<const MfInlineDfaRecord *>(record);
        SetBytes(value, dfa->Dfa.Get(), dfa->Size);
        break;
    }
    case MF_SOURCE_CHANNEL_DFA: {
        const MfInlineDfaRecord *fallback =
            reinterpret_cast<const MfChannelDfaRecord *>(record)->Default.Get();
        // Without a default the value succeeds with null Data and Length 0, which OpMfDfaMatch
        // treats as no match.
        if (fallback != nullptr) {
            SetBytes(value, fallback->Dfa.Get(), fallback->Size);
        }
        break;
    }
    case MF_SOURCE_FIELD_AS_STRING:
        status = ExtractDataFieldAsString(evaluation, entry, value);
        break;
    case MF_SOURCE_CM_QUERY:
        status = ExtractDataCmQuery(evaluation, entry, value);
        break;
    default:
        status = STATUS_QV_INVALID_CONTENT;
        break;
    }
    const uint16_t type = value->Type;
    // Values of these types get a length of exactly 8 when that many bytes stand behind them: a
    // 4-byte record on an 8-byte field grows to 8, a 12-byte literal shrinks to 8. The type is
    // read back from the value because a source may have replaced it.
    if (QV_SUCCESS(status) && (type == 2 || type == 10 || type == 5) && value->Capacity >= sizeof(uint64_t)) {
        value->Length = sizeof(uint64_t);
    }
    // The status is stored as well as returned, since the operations read it from the value.
    value->Status = status;
    return status;
}

// Clearing the two pointers makes a second call do nothing. Data is not cleared and must not be
// read afterwards if it pointed into either of them.
void MfReleaseValue(MfValue *value)
{
    if (value->Result != nullptr) {
        value->Result->Release();
        value->Result = nullptr;
    }
    if (value->Buffer != nullptr) {
        FreePool(value->Buffer, CORRELATOR_DATA_POOL_TAG);
        value->Buffer = nullptr;
    }
}
