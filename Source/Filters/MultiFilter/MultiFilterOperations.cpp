/*
 * Evaluates one filter operation over values extracted beforehand and writes 0 or 1 to the
 * caller's result. MfEvaluateFilterOperation clears the result, then calls the handler that the
 * operation code selects from a table. A handler first looks at the number of values and the
 * status stored in each, then compares their bytes. No match is a success with the result left at
 * 0, so handlers may return early without writing it; a failing status means that the question
 * could not be answered.
 */
#include <array>
#include <cstring>

#include "Dfa.h"
#include "FilterValues.h"
#include "MultiFilterValues.h"
#include "Pool.h"
#include "Rtl.h"
#include "Trace.h"

namespace {

constexpr uint32_t MF_POOL_TAG = PoolTag("MfKp");
// Failure tables of shorter patterns live on the stack.
constexpr size_t LOCAL_FAILURE_UNITS = 128;
constexpr uint64_t MAX_PATTERN_UNITS = 0x3FFFFFFF;

bool IsTextOrBuffer(uint16_t type)
{
    return MfIsText(type) || MfIsBuffer(type);
}

// The unsigned value of 1, 2, 4 or 8 bytes.
uint64_t Unsigned(const void *data, uint32_t width)
{
    // Starts at zero because a narrow copy fills just the low bytes on a little-endian machine:
    // bytes 34 12 with width 2 give 0x1234. Width must not exceed 8.
    uint64_t value = 0;
    std::memcpy(&value, data, width);
    return value;
}

bool ScalarWidth(uint32_t length)
{
    return length == 1 || length == 2 || length == 4 || length == 8;
}

// Every needed value was obtained.
STATUS NeedValues(const MfValue *values, uint32_t count, uint32_t needed)
{
    if (count != needed) {
        return STATUS_QV_FIELD_ABSENT;
    }
    for (uint32_t i = 0; i < count; i++) {
        // Whatever made a value fail, the operation reports an absent field; the value's own
        // status goes no further than this.
        if (QV_FAILED(values[i].Status)) {
            return STATUS_QV_FIELD_ABSENT;
        }
    }
    return STATUS_SUCCESS;
}

STATUS OpMfExist(uint8_t, const MfValue *values, uint32_t count, uint8_t *result)
{
    if (count != 1) {
        return STATUS_QV_FIELD_ABSENT;
    }
    const STATUS status = values[0].Status;
    if (QV_FAILED(status)) {
        // These three statuses mean that nothing is there, which is a valid answer: success with
        // the result still 0. Other failures, such as an allocation that failed during extraction,
        // are passed on.
        return status == STATUS_QV_FIELD_ABSENT || status == STATUS_NOT_FOUND ||
                       status == STATUS_QV_EMPTY_CELL
                   ? STATUS_SUCCESS
                   : status;
    }
    *result = 1;
    return STATUS_SUCCESS;
}

// Serves equal, below and above by computing one three-way order and reading it as the operation
// asks. The first value's type alone chooses between byte order and numeric order, which is why
// ValidateMfValueComparison demands compatible types.
STATUS OpMfValueComparison(uint8_t operation, const MfValue *values, uint32_t count, uint8_t *result)
{
    STATUS status = NeedValues(values, count, 2);
    if (QV_FAILED(status)) {
        return status;
    }
    const MfValue &a = values[0];
    const MfValue &b = values[1];
    int order = 0;
    if (IsTextOrBuffer(a.Type)) {
        const uint32_t common = a.Length < b.Length ? a.Length : b.Length;
        order = common == 0 ? 0 : std::memcmp(a.Data, b.Data, common);
        // When one value is a prefix of the other, the shorter sorts first: 4 bytes against 6 with
        // the first 4 alike gives -1.
        if (order == 0) {
            order = a.Length < b.Length ? -1 : (a.Length > b.Length ? 1 : 0);
        }
    } else {
        if (a.Length != b.Length) {
            QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Values[0].Length=%u != Values[0].Length=%u. DataType=%u",
                     a.Length, b.Length, unsigned(a.Type));
            return STATUS_QV_OPERAND_LENGTHS_DIFFER;
        }
        if (!ScalarWidth(a.Length)) {
            QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Unexpected %u-sized data. Operation=%u, Values[0]->Type=%u.",
                     a.Length, unsigned(operation), unsigned(a.Type));
            return STATUS_QV_OPERAND_LENGTHS_DIFFER;
        }
        // Scalars compare as unsigned whatever their type, so four bytes of FF are 4294967295 and
        // sort above 1.
        const uint64_t x = Unsigned(a.Data, a.Length);
        const uint64_t y = Unsigned(b.Data, b.Length);
        order = x < y ? -1 : (x > y ? 1 : 0);
    }
    *result = operation == MF_OP_EQUAL ? order == 0 : (operation == MF_OP_BELOW ? order < 0 : order > 0);
    return STATUS_SUCCESS;
}

// Compares the size of the first value in bytes, not characters: four UTF-16 units count as 8. Its
// data is not read, so its type does not matter.
STATUS OpMfLengthComparison(uint8_t operation, const MfValue *values, uint32_t count, uint8_t *result)
{
    STATUS status = NeedValues(values, count, 2);
    if (QV_FAILED(status)) {
        return status;
    }
    if (values[1].Length < sizeof(uint32_t)) {
        return STATUS_QV_OPERAND_LENGTHS_DIFFER;
    }
    uint32_t limit = 0;
    std::memcpy(&limit, values[1].Data, sizeof(limit));
    const uint32_t length = values[0].Length;
    *result = operation == MF_OP_LENGTH_EQUAL
                  ? length == limit
                  : (operation == MF_OP_LENGTH_BELOW ? length < limit : length > limit);
    return STATUS_SUCCESS;
}

// One unit of a value that may be unaligned; with Fold, bit 5 set.
template <class Unit, bool Fold> Unit UnitAt(const Unit *at, size_t i)
{
    Unit value;
    std::memcpy(&value, at + i, sizeof(value));
    // Setting the bit on both sides turns 'K' (0x4B) and 'k' (0x6B) into 0x6B. It is no real case
    // mapping: '[' (0x5B) and '{' (0x7B) become equal as well.
    return Fold ? Unit(value | 0x20) : value;
}

// Knuth-Morris-Pratt over units of type Unit; with Fold, units equal but for bit 5 match. Outside a
// partial match the text is skipped to the next unit equal to the pattern's first.
template <class Unit, bool Fold>
STATUS Contains(const Unit *text, size_t textUnits, const Unit *pattern, size_t patternUnits, uint8_t *found)
{
    // An empty pattern is found in any text, even an empty one. This has to come first, as the
    // code below reads the pattern's first unit.
    if (patternUnits == 0) {
        *found = 1;
        return STATUS_SUCCESS;
    }
    if (patternUnits > MAX_PATTERN_UNITS) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Contains pattern of %Iu units too long", patternUnits);
        return STATUS_QV_INVALID_CONTENT;
    }
    const auto unit = UnitAt<Unit, Fold>;
    std::array<uint32_t, LOCAL_FAILURE_UNITS> local;
    uint32_t *failure = local.data();
    if (patternUnits > local.size()) {
        failure =
            static_cast<uint32_t *>(AllocatePool(PagedPool, sizeof(uint32_t) * patternUnits, MF_POOL_TAG));
        if (failure == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Could not allocate memory");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // failure[i] is the length of the longest proper prefix of the pattern that also ends at unit
    // i. For "aabaaa" the table is 0 1 0 1 2 2.
    failure[0] = 0;
    for (size_t i = 1, k = 0; i < patternUnits; i++) {
        while (k > 0 && unit(pattern, i) != unit(pattern, k)) {
            k = failure[k - 1];
        }
        if (unit(pattern, i) == unit(pattern, k)) {
            k++;
        }
        failure[i] = uint32_t(k);
    }
    const Unit first = unit(pattern, 0);
    *found = 0;
    // k counts the pattern units matched so far, and i never moves back. Searching "ababac" for
    // "abac": after "aba" k is 3, the next 'b' is not 'c', k falls to failure[2] = 1, 'b' matches
    // there, and the match completes at the last unit.
    for (size_t i = 0, k = 0; i < textUnits; i++) {
        if (k == 0) {
            while (i < textUnits && unit(text, i) != first) {
                i++;
            }
            // Leaves by break rather than return so that a table from the pool is still freed.
            if (i == textUnits) {
                break;
            }
        }
        while (k > 0 && unit(text, i) != unit(pattern, k)) {
            k = failure[k - 1];
        }
        if (unit(text, i) == unit(pattern, k)) {
            k++;
        }
        if (k == patternUnits) {
            *found = 1;
            break;
        }
    }
    if (failure != local.data()) {
        FreePool(failure, MF_POOL_TAG);
    }
    return STATUS_SUCCESS;
}

// The first value's type sets the unit for both operands, 2 bytes for text and 1 otherwise;
// ValidateMfContains admits only pairs of one kind. Halving the byte lengths drops an odd last
// byte.
STATUS OpMfContains(uint8_t operation, const MfValue *values, uint32_t count, uint8_t *result)
{
    STATUS status = NeedValues(values, count, 2);
    if (QV_FAILED(status)) {
        return status;
    }
    const MfValue &text = values[0];
    const MfValue &pattern = values[1];
    if (MfIsText(text.Type)) {
        const auto *units = static_cast<const uint16_t *>(text.Data);
        const auto *patternUnits = static_cast<const uint16_t *>(pattern.Data);
        return operation == MF_OP_CONTAINS_NO_CASE
                   ? Contains<uint16_t, true>(units, text.Length / 2, patternUnits, pattern.Length / 2,
                                              result)
                   : Contains<uint16_t, false>(units, text.Length / 2, patternUnits, pattern.Length / 2,
                                               result);
    }
    return Contains<uint8_t, false>(static_cast<const uint8_t *>(text.Data), text.Length,
                                    static_cast<const uint8_t *>(pattern.Data), pattern.Length, result);
}

// UTF-16 units equal, with the run-time library's case folding when asked.
bool EqualUnits(const uint8_t *a, const uint8_t *b, size_t units, bool fold)
{
    for (size_t i = 0; i < units; i++) {
        WCHAR x;
        WCHAR y;
        std::memcpy(&x, a + 2 * i, sizeof(x));
        std::memcpy(&y, b + 2 * i, sizeof(y));
        // Units that differ are upper-cased by the run-time library, so U+0101 matches U+0100
        // here, while the bit 5 folding in Contains keeps those two apart.
        if (x != y && (!fold || RtlUpcaseUnicodeChar(x) != RtlUpcaseUnicodeChar(y))) {
            return false;
        }
    }
    return true;
}

STATUS OpMfBeginsOrEndsWith(uint8_t operation, const MfValue *values, uint32_t count, uint8_t *result)
{
    STATUS status = NeedValues(values, count, 2);
    if (QV_FAILED(status)) {
        return status;
    }
    const MfValue &whole = values[0];
    const MfValue &part = values[1];
    // Besides settling the answer, this keeps the subtractions for the end position below from
    // wrapping.
    if (whole.Length < part.Length || (operation == MF_OP_EQUAL_NO_CASE && whole.Length != part.Length)) {
        return STATUS_SUCCESS;
    }
    const bool atEnd = operation == MF_OP_ENDS_WITH || operation == MF_OP_ENDS_WITH_NO_CASE;
    const auto *base = static_cast<const uint8_t *>(whole.Data);
    if (MfIsText(whole.Type)) {
        const size_t units = part.Length / 2;
        const uint8_t *at = atEnd ? base + 2 * (whole.Length / 2 - units) : base;
        // Depends on the numeric order of the codes: the case-insensitive ones handled here must
        // not lie below MF_OP_BEGINS_WITH_NO_CASE, and the case-sensitive ones must.
        const bool fold = operation >= MF_OP_BEGINS_WITH_NO_CASE;
        *result = EqualUnits(at, static_cast<const uint8_t *>(part.Data), units, fold);
    } else {
        const uint8_t *at = atEnd ? base + (whole.Length - part.Length) : base;
        *result = part.Length == 0 || std::memcmp(at, part.Data, part.Length) == 0;
    }
    return STATUS_SUCCESS;
}

STATUS OpMfInTimeSpan(uint8_t operation, const MfValue *values, uint32_t count, uint8_t *result)
{
    STATUS status = NeedValues(values, count, 3);
    if (QV_FAILED(status)) {
        return status;
    }
    if (values[0].Length != sizeof(uint64_t) || values[1].Length != sizeof(uint64_t)) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Values[0].Length=%x or Values[1].Length=%x isn't %x.",
                 values[0].Length, values[1].Length, unsigned(sizeof(uint64_t)));
        return STATUS_QV_OPERAND_LENGTHS_DIFFER;
    }
    if (values[2].Length < sizeof(uint64_t)) {
        return STATUS_QV_OPERAND_LENGTHS_DIFFER;
    }
    const uint64_t a = Unsigned(values[0].Data, 8);
    const uint64_t b = Unsigned(values[1].Data, 8);
    const uint64_t span = Unsigned(values[2].Data, 8);
    // Equal times match at any span, even 0. Otherwise the smaller is subtracted from the larger,
    // so nothing wraps, and the distance is divided by 10000 before it meets the span. With a =
    // 1000000, b = 1059999 and span 5, 59999 / 10000 truncates to 5 and matches; b = 1060000 gives
    // 6 and does not.
    if (a == b) {
        *result = 1;
    } else if (operation == MF_OP_IN_TIME_SPAN_AFTER && b < a) {
        *result = 0;
    } else {
        *result = (b > a ? b - a : a - b) / 10000 <= span;
    }
    return STATUS_SUCCESS;
}

STATUS OpMfMaskedEqual(uint8_t, const MfValue *values, uint32_t count, uint8_t *result)
{
    STATUS status = NeedValues(values, count, 3);
    if (QV_FAILED(status)) {
        return status;
    }
    const uint32_t width = values[0].Length;
    if (width != values[1].Length || !ScalarWidth(width)) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Values[0].Length=%x != Values[1].Length=%x, unexpected.", width,
                 values[1].Length);
        return STATUS_QV_OPERAND_LENGTHS_DIFFER;
    }
    if (values[2].Length < width) {
        return STATUS_QV_OPERAND_LENGTHS_DIFFER;
    }
    // XOR leaves the bits in which the values differ and the mask drops those that do not count.
    // 0x12 and 0x16 differ in 0x04: mask 0xF0 makes them equal, mask 0x0F does not.
    const uint64_t mask = Unsigned(values[2].Data, width);
    *result = ((Unsigned(values[0].Data, width) ^ Unsigned(values[1].Data, width)) & mask) == 0;
    return STATUS_SUCCESS;
}

STATUS OpMfDfaMatch(uint8_t operation, const MfValue *values, uint32_t count, uint8_t *result)
{
    if (count < 2 || count > MF_MAX_VALUE_COUNT) {
        return STATUS_QV_FIELD_ABSENT;
    }
    STATUS status = NeedValues(values, count, count);
    if (QV_FAILED(status)) {
        return status;
    }
    const MfValue &dfa = values[count - 1];
    // A channel record without a default automaton arrives like this, and it matches nothing
    // rather than failing.
    if (dfa.Length == 0 || dfa.Data == nullptr) {
        return STATUS_SUCCESS;
    }
    const auto *machine = static_cast<const DfaHeader *>(dfa.Data);
    UCHAR matched = 0;
    ULONGLONG match = 0;
    const USHORT strings = USHORT(count - 1);
    if (operation == MF_OP_STRING_DFA) {
        std::array<DfaLargeString, MF_MAX_VALUE_COUNT> records{};
        std::array<const DfaLargeString *, MF_MAX_VALUE_COUNT> list{};
        for (uint32_t i = 0; i < strings; i++) {
            // list points into records, and records into the values' data, so all of them must
            // stay in place until the match call returns.
            records[i] = DfaLargeString{values[i].Length, 0, static_cast<const WCHAR *>(values[i].Data)};
            list[i] = &records[i];
        }
        status =
            DfaFindMatchMultipleLargeStrings(list.data(), strings, machine, &matched, &match, nullptr, 0);
    } else {
        std::array<DfaByteString, MF_MAX_VALUE_COUNT> records{};
        std::array<const DfaByteString *, MF_MAX_VALUE_COUNT> list{};
        for (uint32_t i = 0; i < strings; i++) {
            records[i] = DfaByteString{values[i].Length, 0, static_cast<const UCHAR *>(values[i].Data)};
            list[i] = &records[i];
        }
        status = DfaFindMatchLargeStringsBinary(list.data(), strings, machine, &matched, &match, nullptr, 0);
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "DfaFindMatchMultipleLargeStrings failed: %!STATUS!", status);
        return status;
    }
    *result = matched != 0;
    return STATUS_SUCCESS;
}

using EvaluateFunction = STATUS (*)(uint8_t operation, const MfValue *values, uint32_t count,
                                    uint8_t *result);
// Indexed by operation code, so the entries follow the order of the codes and have to agree with
// VALIDATE, which the same code indexes. A new operation needs an entry at the same place in both
// tables.
constexpr EvaluateFunction EVALUATE[MF_OPERATION_COUNT] = {
    OpMfExist,
    OpMfValueComparison,
    OpMfValueComparison,
    OpMfValueComparison,
    OpMfLengthComparison,
    OpMfLengthComparison,
    OpMfLengthComparison,
    OpMfContains,
    OpMfBeginsOrEndsWith,
    OpMfBeginsOrEndsWith,
    OpMfContains,
    OpMfBeginsOrEndsWith,
    OpMfBeginsOrEndsWith,
    OpMfBeginsOrEndsWith,
    OpMfInTimeSpan,
    OpMfInTimeSpan,
    OpMfMaskedEqual,
    OpMfDfaMatch,
    OpMfDfaMatch,
};

} // namespace

STATUS MfEvaluateFilterOperation(uint8_t operation, const MfValue *values, uint32_t count, uint8_t *result)
{
    *result = 0;
    if (count == 0) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "ValueCount=0 unexpected and invalid.");
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }
    if (operation >= MF_OPERATION_COUNT) {
        return STATUS_QV_INVALID_CONTENT;
    }
    STATUS status = EVALUATE[operation](operation, values, count, result);
    if (QV_FAILED(status)) {
        *result = 0;
    }
    return status;
}
