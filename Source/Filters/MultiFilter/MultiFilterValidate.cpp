/*
 * Checks a configuration block before it is used to evaluate anything. CheckMultiFilterConfig
 * tests the version, the number of values and the block's size, then MfValidateOperation checks
 * each value entry and hands all of them to the validator that the operation code selects. The
 * entry checks are about memory, that records and what they point to lie in the blob; the
 * validators are about meaning, that the number, types and sources of the values suit the
 * operation. A refusal is traced where it is found and ends the check.
 */
#include "MultiFilter.h"
#include "MultiFilterValues.h"
#include "Trace.h"

namespace {

constexpr uint32_t DFA_BLOB_MINIMUM = 28;

// Returns false from the enclosing function, so it belongs only in functions returning bool. The
// do/while makes it a single statement, usable in an if without braces.
#define MF_REFUSE(...)                                                                                       \
    do {                                                                                                     \
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, __VA_ARGS__);                                                     \
        return false;                                                                                        \
    } while (0)

// Any type and source will do, as the operation looks at the value's status alone.
bool ValidateMfExist(uint8_t operation, const MfValueEntry *, uint32_t count)
{
    if (count != 1 || operation != MF_OP_EXIST) {
        MF_REFUSE("ValueCount=%u or Operation=%u invalid.", count, unsigned(operation));
    }
    return true;
}

bool ValidateMfValueComparison(uint8_t operation, const MfValueEntry *values, uint32_t count)
{
    if (count != 2) {
        MF_REFUSE("MfValueComparison needs ValueCount=2, not ValueCount=%u", count);
    }
    // Relies on the equal, below and above codes being consecutive, from MF_OP_EQUAL to
    // MF_OP_ABOVE.
    if (operation < MF_OP_EQUAL || operation > MF_OP_ABOVE) {
        MF_REFUSE("Unexpected Operation=%u", unsigned(operation));
    }
    const uint16_t first = values[0].Type;
    const uint16_t second = values[1].Type;
    // OpMfValueComparison goes by the first type alone, so a mixed pair would have its second
    // value read in the wrong shape. Two different buffer types may meet, since both compare as
    // bytes.
    if (first != second && !(MfIsBuffer(first) && MfIsBuffer(second))) {
        MF_REFUSE("Types Value[0].Type=%u and Value[1].Type=%u not compatible", unsigned(first),
                  unsigned(second));
    }
    return true;
}

// The second value is the limit and must be a 32-bit number; the first may have any type because
// only its length is used.
bool ValidateMfLengthComparison(uint8_t operation, const MfValueEntry *values, uint32_t count)
{
    if (count != 2 || values[1].Type != MF_TYPE_U32) {
        MF_REFUSE("Unexpected ValueCount=%u or Values[1].Type.", count);
    }
    if (operation < MF_OP_LENGTH_EQUAL || operation > MF_OP_LENGTH_ABOVE) {
        MF_REFUSE("Unexpected Operation=%u", unsigned(operation));
    }
    return true;
}

// Both text, or both buffers with a case-sensitive operation.
bool TextOrBufferPair(uint8_t operation, const MfValueEntry *values, bool caseSensitive,
                      const char *typeMessage)
{
    const uint16_t first = values[0].Type;
    const uint16_t second = values[1].Type;
    // Buffers have no case-insensitive form: the evaluating side compares them byte for byte
    // whatever the code says, so such a request is refused here.
    if (MfIsBuffer(first) && MfIsBuffer(second)) {
        if (!caseSensitive) {
            MF_REFUSE("Invalid Operation=%u (case in-sensitive) for buffer type.", unsigned(operation));
        }
        return true;
    }
    if (!MfIsText(first) || !MfIsText(second)) {
        MF_REFUSE(typeMessage, unsigned(first), unsigned(second));
    }
    return true;
}

bool ValidateMfContains(uint8_t operation, const MfValueEntry *values, uint32_t count)
{
    if (count != 2) {
        MF_REFUSE("MfContains needs ValueCount=2, not ValueCount=%u.", count);
    }
    if (operation != MF_OP_CONTAINS && operation != MF_OP_CONTAINS_NO_CASE) {
        MF_REFUSE("Invalid Operation=%u for this function", unsigned(operation));
    }
    return TextOrBufferPair(operation, values, operation == MF_OP_CONTAINS,
                            "Invalid Values[0]->Type=%u or Values[1]->Type=%u for Contains-type operations.");
}

bool ValidateMfBeginsOrEndsWith(uint8_t operation, const MfValueEntry *values, uint32_t count)
{
    if (count != 2) {
        MF_REFUSE("MfBeginsOrEndsWith needs ValueCount=2, not ValueCount=%u.", count);
    }
    if (operation != MF_OP_BEGINS_WITH && operation != MF_OP_ENDS_WITH &&
        operation != MF_OP_BEGINS_WITH_NO_CASE && operation != MF_OP_ENDS_WITH_NO_CASE &&
        operation != MF_OP_EQUAL_NO_CASE) {
        MF_REFUSE("Invalid Operation=%u for this function", unsigned(operation));
    }
    // MF_OP_EQUAL_NO_CASE counts as case-insensitive, so it is accepted for two texts and refused
    // for two buffers.
    return TextOrBufferPair(
        operation, values, operation == MF_OP_BEGINS_WITH || operation == MF_OP_ENDS_WITH,
        "Invalid Data[0].Type=%u or Data[1].Type=%u for ends/beginswith-type operations.");
}

// Wants two times followed by the span. Only declared types are compared here; the lengths are
// known after extraction and are tested by OpMfInTimeSpan.
bool ValidateMfInTimeSpan(uint8_t operation, const MfValueEntry *values, uint32_t count)
{
    if (count != 3 || values[2].Type != MF_TYPE_SPAN) {
        MF_REFUSE("ValueCount, Values[2].Source or DataType invalid for TimeSpan.");
    }
    if (operation != MF_OP_IN_TIME_SPAN && operation != MF_OP_IN_TIME_SPAN_AFTER) {
        MF_REFUSE("Operation=%u invalid for TimeSpan operations.", unsigned(operation));
    }
    if (values[0].Type != MF_TYPE_TIME || values[1].Type != MF_TYPE_TIME) {
        MF_REFUSE("A Values[0|1].Type was invalid. Expected Type=%u.", unsigned(MF_TYPE_TIME));
    }
    return true;
}

// The types of the first two values are left open. Whether their widths agree and are 1, 2, 4 or 8
// bytes is tested by OpMfMaskedEqual on the extracted values.
bool ValidateMfMaskedEqual(uint8_t operation, const MfValueEntry *values, uint32_t count)
{
    if (count != 3 || values[2].Type != MF_TYPE_MASK) {
        MF_REFUSE("ValueCount or Values[2].Type invalid for Masked operation.");
    }
    if (operation != MF_OP_MASKED_EQUAL) {
        MF_REFUSE("Operation=%u invalid for Masked operations.", unsigned(operation));
    }
    return true;
}

// The DFA record of the last value: the inline record, or the channel record's default.
const MfInlineDfaRecord *DfaRecordOf(const MfValueEntry &entry)
{
    // Any source other than the inline one is read as a channel record, so the caller has to rule
    // out the rest first. The result is null when the channel record has no default.
    if (entry.Source == MF_SOURCE_INLINE_DFA) {
        return reinterpret_cast<const MfInlineDfaRecord *>(entry.Record.Get());
    }
    return reinterpret_cast<const MfChannelDfaRecord *>(entry.Record.Get())->Default.Get();
}

bool ValidateMfDfaMatch(uint8_t operation, const MfValueEntry *values, uint32_t count)
{
    if (count < 2 || count > MF_MAX_VALUE_COUNT || !MfIsBuffer(values[count - 1].Type)) {
        MF_REFUSE("ValueCount or Values[*].Type invalid for StringDfa operation.");
    }
    for (uint32_t i = 0; i + 1 < count; i++) {
        const uint16_t type = values[i].Type;
        // MF_TYPE_U32 has to pass: ExtractDataFieldAsString demands that declared type and turns
        // the number into text.
        if (operation == MF_OP_STRING_DFA && !MfIsText(type) && type != 0xC02A && type != MF_TYPE_U32) {
            MF_REFUSE("Values[%d].Type %d invalid for StringDfa operation.", int(i), int(type));
        }
        if (operation == MF_OP_BINARY_DFA && !MfIsBuffer(type)) {
            MF_REFUSE("Values[%d].Type %d invalid for BinaryDfa operation.", int(i), int(type));
        }
    }
    if (operation != MF_OP_STRING_DFA && operation != MF_OP_BINARY_DFA) {
        MF_REFUSE("Operation=%u invalid for StringDfa operations.", unsigned(operation));
    }
    const MfValueEntry &last = values[count - 1];
    if (last.Source != MF_SOURCE_INLINE_DFA && last.Source != MF_SOURCE_CHANNEL_DFA) {
        MF_REFUSE("unexpected Source for DFA");
    }
    const MfInlineDfaRecord *record = DfaRecordOf(last);
    // Having no automaton is a valid configuration, and OpMfDfaMatch then finds no match. Sizes 1
    // to 27 are refused just below; 28 and up go on to DfaValidateConfig.
    if (record == nullptr || record->Size == 0) {
        return true;
    }
    if (record->Size < DFA_BLOB_MINIMUM) {
        MF_REFUSE("Dfa blob too small. Have: %u. Need: >= %u", unsigned(record->Size), DFA_BLOB_MINIMUM);
    }
    const DfaHeader *dfa = record->Dfa.Get();
    if (dfa != nullptr) {
        STATUS status = DfaValidateConfig(dfa, record->Size, 0, 0);
        if (QV_FAILED(status)) {
            MF_REFUSE("DfaValidateConfig failed: %!STATUS!", status);
        }
    }
    return true;
}

using ValidateFunction = bool (*)(uint8_t operation, const MfValueEntry *values, uint32_t count);
// Holds the validators in the same code order as the EVALUATE table. An entry out of place would
// approve values for a different handler than the one that later runs.
constexpr ValidateFunction VALIDATE[MF_OPERATION_COUNT] = {
    ValidateMfExist,
    ValidateMfValueComparison,
    ValidateMfValueComparison,
    ValidateMfValueComparison,
    ValidateMfLengthComparison,
    ValidateMfLengthComparison,
    ValidateMfLengthComparison,
    ValidateMfContains,
    ValidateMfBeginsOrEndsWith,
    ValidateMfBeginsOrEndsWith,
    ValidateMfContains,
    ValidateMfBeginsOrEndsWith,
    ValidateMfBeginsOrEndsWith,
    ValidateMfBeginsOrEndsWith,
    ValidateMfInTimeSpan,
    ValidateMfInTimeSpan,
    ValidateMfMaskedEqual,
    ValidateMfDfaMatch,
    ValidateMfDfaMatch,
};

// The record of a value of source 1 or 2 (a key or parameter) lies in the blob.
bool KeyInBlob(const MfValueEntry &entry, const ConfigBlobRange &blob)
{
    const uint8_t *record = entry.Record.Get();
    // A field record holds no pointer to follow, so its own bytes suffice. Any other source is
    // read as a literal, so callers must let only these two through.
    if (entry.Source == MF_SOURCE_FIELD) {
        return blob.Holds(record, sizeof(MfFieldRecord));
    }
    // The record has to be inside the blob before its Data and Length are read for the second
    // test.
    if (!blob.Holds(record, sizeof(MfLiteralRecord))) {
        return false;
    }
    const auto *literal = reinterpret_cast<const MfLiteralRecord *>(record);
    return blob.Holds(literal->Data.Get(), literal->Length);
}

// Checks one value entry: its source, the sources of a query's keys and that every record lies in
// the blob.
bool ValidateValue(uint32_t index, const MfValueEntry &entry, const ConfigBlobRange &blob)
{
    const uint8_t *record = entry.Record.Get();
    switch (entry.Source) {
    // A failed range check leaves the switch by break and ends in the shared refusal at the
    // bottom; return true is reached only after the checks of the case have passed.
    case MF_SOURCE_SM_QUERY: {
        if (!blob.Holds(record, sizeof(MfSmQueryRecord))) {
            break;
        }
        const MfValueEntry &key = reinterpret_cast<const MfSmQueryRecord *>(record)->Key;
        // Restricting keys to fields and literals keeps the recursion of MfExtractData to one
        // level, since neither source extracts further values.
        if (key.Source != MF_SOURCE_FIELD && key.Source != MF_SOURCE_LITERAL) {
            MF_REFUSE("Invalid Values[%u].SmQuery->Parameter.Source=%u.", index, unsigned(key.Source));
        }
        if (KeyInBlob(key, blob)) {
            return true;
        }
        break;
    }
    case MF_SOURCE_FIELD:
    case MF_SOURCE_FIELD_AS_STRING:
        if (blob.Holds(record, sizeof(MfFieldRecord))) {
            return true;
        }
        break;
    case MF_SOURCE_LITERAL:
        if (KeyInBlob(entry, blob)) {
            return true;
        }
        break;
    case MF_SOURCE_INLINE_DFA:
        if (blob.Holds(record, sizeof(MfInlineDfaRecord)) &&
            blob.Holds(reinterpret_cast<const MfInlineDfaRecord *>(record)->Dfa.Get(),
                       reinterpret_cast<const MfInlineDfaRecord *>(record)->Size)) {
            return true;
        }
        break;
    case MF_SOURCE_CHANNEL_DFA: {
        if (!blob.Holds(record, sizeof(MfChannelDfaRecord))) {
            break;
        }
        const MfInlineDfaRecord *fallback =
            reinterpret_cast<const MfChannelDfaRecord *>(record)->Default.Get();
        // A missing default is allowed. A present one is checked from the outside in: its record
        // first, then the automaton that the record points to.
        if (fallback == nullptr ||
            (blob.Holds(fallback, sizeof(*fallback)) && blob.Holds(fallback->Dfa.Get(), fallback->Size))) {
            return true;
        }
        break;
    }
    case MF_SOURCE_CM_QUERY: {
        if (!blob.Holds(record, sizeof(MfCmQueryRecord))) {
            break;
        }
        const auto *query = reinterpret_cast<const MfCmQueryRecord *>(record);
        const MfValueEntry *parameters = query->Parameters.Get();
        // The whole parameter array is checked before its first entry is read. The cast makes the
        // product a size_t, so it is not computed in a narrower type.
        if (!blob.Holds(parameters, sizeof(MfValueEntry) * size_t(query->ParameterCount))) {
            break;
        }
        for (uint32_t i = 0; i < query->ParameterCount; i++) {
            if (parameters[i].Source != MF_SOURCE_FIELD && parameters[i].Source != MF_SOURCE_LITERAL) {
                MF_REFUSE("Invalid Values[%u].CmQuery->Field[%u].Source=%u.", index, i,
                          unsigned(parameters[i].Source));
            }
            if (!KeyInBlob(parameters[i], blob)) {
                MF_REFUSE("Values[%u] lie outside the configuration.", index);
            }
        }
        return true;
    }
    default:
        MF_REFUSE("Invalid Values[%u].Source=%u.", index, unsigned(entry.Source));
    }
    MF_REFUSE("Values[%u] lie outside the configuration.", index);
}

STATUS MfValidateOperation(const MfConfig &config, const ConfigBlobRange &blob)
{
    const uint32_t count = config.ValueCount;
    if (count == 0 || config.Operation >= MF_OPERATION_COUNT) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "ValueCount=%u or Operation=%u invalid or unexpected.", count,
                 unsigned(config.Operation));
        return STATUS_QV_INVALID_CONTENT;
    }
    // Has to come before the operation's validator, because ValidateMfDfaMatch follows record
    // pointers that must already be known to lie in the blob.
    for (uint32_t i = 0; i < count; i++) {
        if (!ValidateValue(i, config.Values[i], blob)) {
            return STATUS_QV_INVALID_CONTENT;
        }
    }
    if (!VALIDATE[config.Operation](config.Operation, config.Values, count)) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Validation for Operation=%u failed.", unsigned(config.Operation));
        return STATUS_QV_INVALID_CONTENT;
    }
    return STATUS_SUCCESS;
}

} // namespace

STATUS CheckMultiFilterConfig(const void *config, size_t size, const BlockCheckEnvironment &environment)
{
    const auto *block = static_cast<const MfConfig *>(config);
    // The order of the tests matters: a null block and one without room for a single value are
    // turned away before Version is compared.
    if (block == nullptr || size < MfConfigSize(1) || block->Version != MF_CONFIG_VERSION) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Unexpected config->Version=%u or ConfigSize=%Ix.",
                 block == nullptr || size == 0 ? 0U : unsigned(block->Version), size);
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }
    // The ceiling keeps the count within arrays sized by MF_MAX_VALUE_COUNT, such as those in
    // OpMfDfaMatch. A count of 0 passes here and is refused by MfValidateOperation.
    if (block->ValueCount > MF_MAX_VALUE_COUNT) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS,
                 "Unexpected config->ValueCount=%u > max=%u; update MF_MAX_VALUE_COUNT?",
                 unsigned(block->ValueCount), unsigned(MF_MAX_VALUE_COUNT));
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }
    // There must be room for the stated number of entries before they are walked: with 3 values a
    // block of MfConfigSize(2) bytes is refused. A larger block than needed is accepted.
    if (size < MfConfigSize(block->ValueCount)) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "ConfigSize=%Ix holds fewer than ValueCount=%u values.", size,
                 unsigned(block->ValueCount));
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }
    STATUS status = MfValidateOperation(*block, environment.Blob);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "MfValidateOperation failed: %!STATUS!.", status);
    }
    return status;
}
