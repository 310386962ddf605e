/*
 * Packs a list of values into one block of memory, a header, one descriptor per dimension and then
 * the values that do not fit in a descriptor, and reads, hashes and compares such blocks. There
 * are two ways to make one: QvTupleGetLength then QvTupleBuild when the values are known, or
 * QvTupleGetUnpackedLength, QvTupleLayout and a QvTupleFill for each dimension when only their
 * lengths are. Both length functions must follow the same rules as the function that writes the
 * block, since the writers do not check for room.
 */
#include "Tuple.h"

#include <algorithm>
#include <cstring>

#include "Crc32.h"
#include "SafeInt.h"
#include "Trace.h"

namespace {
// Bit 31 of a descriptor's Length marks a packed 8-byte value, which is why real lengths with that
// bit set are refused.
constexpr uint32_t PACKED_BIT = 0x80000000u;
constexpr uint32_t PACKED_LENGTH = 8;
constexpr uint32_t WORD_BYTES = 4;
constexpr uint32_t HASH_INDEX_MAXIMUM = 8;

// Copied with memcpy because the value's address need not be aligned.
uint32_t LowHalf(const void *eightBytes)
{
    uint32_t half;
    std::memcpy(&half, eightBytes, sizeof(half));
    return half;
}

// An 8-byte value whose low half has bit 31 clear is packed into its descriptor.
bool PacksInline(const QvUnpackedValue &value)
{
    return value.Length == PACKED_LENGTH && (LowHalf(value.Data) & PACKED_BIT) == 0;
}

// The one test for whether a value takes room after the descriptors. Sizing, building and
// comparing all use it, so their offsets agree.
bool StoredOutOfLine(const QvUnpackedValue &value)
{
    return value.Length > WORD_BYTES && !PacksInline(value);
}

// The descriptor a value is packed into; outOfLineOffset is used for a value stored out of line.
QvTupleDescriptor PackedDescriptor(const QvUnpackedValue &value, uint32_t outOfLineOffset)
{
    // Word starts at zero so that a value shorter than 4 bytes leaves its unused bytes zero;
    // descriptors are compared bytewise and must not differ by leftovers.
    QvTupleDescriptor descriptor{value.Length, 0};
    if (value.Length == 0) {
        return descriptor;
    }
    if (value.Length <= WORD_BYTES) {
        std::memcpy(&descriptor.Word, value.Data, value.Length);
    } else if (PacksInline(value)) {
        // The value covers both descriptor fields: 0x0000000500000003 becomes Length 0x80000003
        // and Word 5. Nothing is lost, as bit 31 was clear before it was set as the mark.
        std::memcpy(&descriptor, value.Data, PACKED_LENGTH);
        descriptor.Length |= PACKED_BIT;
    } else {
        descriptor.Word = outOfLineOffset;
    }
    return descriptor;
}

const uint8_t *Bytes(const QvTuple *tuple)
{
    return reinterpret_cast<const uint8_t *>(tuple);
}

// The bytes and length of a stored value; a packed value is restored into scratch.
const uint8_t *StoredValue(const QvTuple *tuple, const QvTupleDescriptor &descriptor, uint8_t (&scratch)[8],
                           uint32_t *length)
{
    if ((descriptor.Length & PACKED_BIT) != 0) {
        // Undoes the packing: byte 3 holds the top bits of Length on a little-endian machine, so
        // masking it clears the mark and gives back the original 8 bytes.
        std::memcpy(scratch, &descriptor, PACKED_LENGTH);
        scratch[3] &= 0x7F;
        *length = PACKED_LENGTH;
        return scratch;
    }
    *length = descriptor.Length;
    if (descriptor.Length <= WORD_BYTES) {
        // Copies the whole word, but only the first length bytes belong to the value. The returned
        // pointer is then scratch, which must outlive its use by the caller.
        std::memcpy(scratch, &descriptor.Word, WORD_BYTES);
        return scratch;
    }
    return Bytes(tuple) + descriptor.Word;
}

// A value's index data: the stored value when it is inline or fits in maximum bytes, else its
// CRC-32 in scratch.
const uint8_t *IndexData(const QvTuple *tuple, const QvTupleDescriptor &descriptor, uint32_t maximum,
                         uint8_t (&scratch)[8], uint32_t *length)
{
    uint32_t full = 0;
    const uint8_t *value = StoredValue(tuple, descriptor, scratch, &full);
    // An inline value is returned whole even when longer than maximum, so a packed value with a
    // maximum of 4 still gives 8 bytes.
    if (QvTupleIsInline(descriptor) || full <= maximum) {
        *length = full;
        return value;
    }
    uint32_t crc = ComputeCrc32(0, value, full);
    std::memcpy(scratch, &crc, sizeof(crc));
    *length = sizeof(crc);
    return scratch;
}

STATUS CheckDimension(const QvTuple *tuple, uint32_t dimension)
{
    if (dimension >= tuple->DimensionCount) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Invalid dimension referenced :%lu", dimension);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

QvCompareResult CompareNumbers(uint64_t stored, uint64_t key)
{
    return stored < key ? QvLess : stored > key ? QvGreater : QvEqual;
}

// Bytewise order is not numeric order on a little-endian machine: 256 is stored as 00 01 and sorts
// before 1, stored as 01 00. It only has to be consistent.
QvCompareResult CompareBytes(const void *stored, const void *key, size_t length)
{
    int order = std::memcmp(stored, key, length);
    return order < 0 ? QvLess : order > 0 ? QvGreater : QvEqual;
}

// The result describes stored relative to the other side. Lengths are compared first, so a shorter
// tuple sorts before a longer one whatever their values.
QvCompareResult CompareHeaders(const QvTuple *stored, uint32_t totalLength, uint16_t dimensionCount,
                               uint16_t tableIndex)
{
    QvCompareResult result = CompareNumbers(stored->TotalLength, totalLength);
    if (result == QvEqual) {
        result = CompareNumbers(stored->DimensionCount, dimensionCount);
    }
    if (result == QvEqual) {
        result = CompareNumbers(stored->TableIndex, tableIndex);
    }
    return result;
}
} // namespace

// Values of 4 bytes, 8 packable bytes and 20 bytes add only the last 20 to the header and
// descriptors. On failure the caller's length is left unwritten.
STATUS QvTupleGetLength(uint16_t dimensionCount, const QvUnpackedValue *values, uint32_t *length)
{
    uint32_t total = sizeof(QvTuple) + uint32_t(dimensionCount) * sizeof(QvTupleDescriptor);
    for (uint16_t i = 0; i < dimensionCount; i++) {
        if ((values[i].Length & PACKED_BIT) != 0) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Length with MSB set is invalid:%lu", values[i].Length);
            return STATUS_INVALID_PARAMETER;
        }
        if (StoredOutOfLine(values[i]) && QV_FAILED(RtlULongAdd(total, values[i].Length, &total))) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "RtlULongAdd failed:%lu", values[i].Length);
            return STATUS_INTEGER_OVERFLOW;
        }
    }
    *length = total;
    return STATUS_SUCCESS;
}

// The memory must have room for the total that QvTupleGetLength gave for these same values.
void QvTupleBuild(void *memory, uint32_t totalLength, uint16_t tableIndex, uint16_t dimensionCount,
                  const QvUnpackedValue *values)
{
    auto *tuple = static_cast<QvTuple *>(memory);
    tuple->TotalLength = totalLength;
    tuple->DimensionCount = dimensionCount;
    tuple->TableIndex = tableIndex;
    uint32_t offset = sizeof(QvTuple) + uint32_t(dimensionCount) * sizeof(QvTupleDescriptor);
    for (uint16_t i = 0; i < dimensionCount; i++) {
        // The offset is where the next out-of-line value will go and moves only when one is
        // written: values of 20, 2 and 12 bytes put the third 20 bytes after the first.
        tuple->Dimensions[i] = PackedDescriptor(values[i], offset);
        if (StoredOutOfLine(values[i])) {
            std::memcpy(static_cast<uint8_t *>(memory) + offset, values[i].Data, values[i].Length);
            offset += values[i].Length;
        }
    }
}

STATUS QvTupleGetDimensionLength(const QvTuple *tuple, uint32_t dimension, uint32_t *length)
{
    STATUS status = CheckDimension(tuple, dimension);
    if (QV_FAILED(status)) {
        return status;
    }
    const QvTupleDescriptor &descriptor = tuple->Dimensions[dimension];
    *length = (descriptor.Length & PACKED_BIT) != 0 ? PACKED_LENGTH : descriptor.Length;
    // In a tuple made by QvTupleLayout a zero length means not yet filled, while in a built one it
    // is an ordinary empty value; the table index tells them apart. The length is written as 0 in
    // both cases.
    return tuple->TableIndex == QV_TUPLE_UNFILLED_TABLE && descriptor.Length == 0
               ? STATUS_CORRELATOR_DIMENSION_UNFILLED
               : STATUS_SUCCESS;
}

STATUS QvTupleGetDimensionData(const QvTuple *tuple, uint32_t dimension, uint32_t bufferLength, void *buffer)
{
    STATUS status = CheckDimension(tuple, dimension);
    if (QV_FAILED(status)) {
        return status;
    }
    uint8_t scratch[8];
    uint32_t length = 0;
    const uint8_t *value = StoredValue(tuple, tuple->Dimensions[dimension], scratch, &length);
    // Tested before the copy, so a short buffer gets nothing at all;
    // QvTupleGetPartialDimensionData is the variant that truncates.
    if (bufferLength < length) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Invalid buffer length provided :%lu", bufferLength);
        return STATUS_INVALID_PARAMETER;
    }
    std::memcpy(buffer, value, length);
    return STATUS_SUCCESS;
}

STATUS QvTupleGetPartialDimensionData(const QvTuple *tuple, uint32_t dimension, uint32_t maximum,
                                      uint32_t *length, void *buffer)
{
    STATUS status = CheckDimension(tuple, dimension);
    if (QV_FAILED(status)) {
        return status;
    }
    uint8_t scratch[8];
    uint32_t full = 0;
    const uint8_t *value = StoredValue(tuple, tuple->Dimensions[dimension], scratch, &full);
    *length = std::min(maximum, full);
    // A 20-byte value with a maximum of 8 yields its first 8 bytes and a length of 8, without an
    // error.
    std::memcpy(buffer, value, *length);
    return STATUS_SUCCESS;
}

// The buffer must hold the larger of maximum and 8 bytes, since an inline value is not cut to
// maximum and a longer one is replaced by a 4-byte CRC.
STATUS QvTupleGetDimensionIndexData(const QvTuple *tuple, uint32_t dimension, uint32_t maximum,
                                    uint32_t *length, void *buffer)
{
    STATUS status = CheckDimension(tuple, dimension);
    if (QV_FAILED(status)) {
        return status;
    }
    uint8_t scratch[8];
    const uint8_t *data = IndexData(tuple, tuple->Dimensions[dimension], maximum, scratch, length);
    std::memcpy(buffer, data, *length);
    return STATUS_SUCCESS;
}

// Chains one CRC through the dimensions, each seeded with the result so far, so their order
// matters. A 20-byte value contributes its own 4-byte CRC, one of up to 8 bytes its raw bytes. The
// table index is left out: tuples that differ only in it hash alike and are told apart by the
// comparison.
uint32_t QvTupleHash(const QvTuple *tuple)
{
    uint32_t hash = 0;
    for (uint16_t i = 0; i < tuple->DimensionCount; i++) {
        uint8_t scratch[8];
        uint32_t length = 0;
        const uint8_t *data = IndexData(tuple, tuple->Dimensions[i], HASH_INDEX_MAXIMUM, scratch, &length);
        hash = ComputeCrc32(hash, data, length);
    }
    return hash;
}

QvCompareResult QvTupleCompareTuples(const QvTuple *stored, const QvTuple *key)
{
    QvCompareResult result = CompareHeaders(stored, key->TotalLength, key->DimensionCount, key->TableIndex);
    if (result != QvEqual) {
        return result;
    }
    // Equal total lengths, checked above, let one memcmp cover the descriptors and the out-of-line
    // values of both.
    return CompareBytes(Bytes(stored) + sizeof(QvTuple), Bytes(key) + sizeof(QvTuple),
                        stored->TotalLength - sizeof(QvTuple));
}

// Gives the result that building a tuple from the values and calling QvTupleCompareTuples would
// give, without allocating one. The two must keep the same order, or a search by values would miss
// tuples sorted by the other.
STATUS QvTupleCompare(uint16_t dimensionCount, const QvUnpackedValue *values, uint16_t tableIndex,
                      const QvTuple *packed, QvCompareResult *result)
{
    uint32_t totalLength = 0;
    STATUS status = QvTupleGetLength(dimensionCount, values, &totalLength);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "QvTupleGetLength failed:%!STATUS!", status);
        return status;
    }
    *result = CompareHeaders(packed, totalLength, dimensionCount, tableIndex);
    if (*result != QvEqual) {
        return STATUS_SUCCESS;
    }
    // Equal lengths and counts: the descriptors, then the values out of line, as they would be packed.
    uint32_t offset = sizeof(QvTuple) + uint32_t(dimensionCount) * sizeof(QvTupleDescriptor);
    // All descriptors are compared before any out-of-line bytes, because that is their order in
    // memory. The offset advances past each out-of-line value so that the expected Word matches
    // what QvTupleBuild wrote.
    for (uint16_t i = 0; i < dimensionCount && *result == QvEqual; i++) {
        QvTupleDescriptor descriptor = PackedDescriptor(values[i], offset);
        *result = CompareBytes(&packed->Dimensions[i], &descriptor, sizeof(descriptor));
        offset += StoredOutOfLine(values[i]) ? values[i].Length : 0;
    }
    offset = sizeof(QvTuple) + uint32_t(dimensionCount) * sizeof(QvTupleDescriptor);
    // Reached with equal descriptors, so the packed tuple has its out-of-line values at these same
    // offsets and lengths.
    for (uint16_t i = 0; i < dimensionCount && *result == QvEqual; i++) {
        if (StoredOutOfLine(values[i])) {
            *result = CompareBytes(Bytes(packed) + offset, values[i].Data, values[i].Length);
            offset += values[i].Length;
        }
    }
    return STATUS_SUCCESS;
}

STATUS QvTupleGetUnpackedLength(uint16_t dimensionCount, const uint32_t *lengths, uint32_t *length)
{
    uint32_t total = sizeof(QvTuple) + uint32_t(dimensionCount) * sizeof(QvTupleDescriptor);
    for (uint16_t i = 0; i < dimensionCount; i++) {
        // Zero is refused because a zero Length is how a laid-out dimension shows that it is
        // unfilled.
        if (lengths[i] == 0) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Zero length is invalid:%lu", lengths[i]);
            return STATUS_INVALID_PARAMETER;
        }
        if ((lengths[i] & PACKED_BIT) != 0) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Length with MSB set is invalid:%lu", lengths[i]);
            return STATUS_INVALID_PARAMETER;
        }
        // Every length above 4 gets room, 8 included: whether an 8-byte value could be packed
        // depends on its content, which is not known yet.
        if (lengths[i] > WORD_BYTES && QV_FAILED(RtlULongAdd(total, lengths[i], &total))) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "RtlULongAdd failed:%lu", lengths[i]);
            return STATUS_INTEGER_OVERFLOW;
        }
    }
    *length = total;
    return STATUS_SUCCESS;
}

void QvTupleLayout(void *memory, uint32_t totalLength, uint16_t dimensionCount, const uint32_t *lengths)
{
    auto *tuple = static_cast<QvTuple *>(memory);
    tuple->TotalLength = totalLength;
    tuple->DimensionCount = dimensionCount;
    tuple->TableIndex = QV_TUPLE_UNFILLED_TABLE;
    uint32_t offset = sizeof(QvTuple) + uint32_t(dimensionCount) * sizeof(QvTupleDescriptor);
    for (uint16_t i = 0; i < dimensionCount; i++) {
        tuple->Dimensions[i] = QvTupleDescriptor{0, 0};
        // A nonzero Word with a zero Length is a reserved place, and a zero Word means the value
        // goes into the descriptor. No reserved offset can be zero, as they start after the
        // header.
        if (lengths[i] > WORD_BYTES) {
            tuple->Dimensions[i].Word = offset;
            offset += lengths[i];
        }
    }
}

// Fills each dimension once, in ascending order. An 8-byte value stays out of line here although
// QvTupleBuild might pack it, and the table index stays as QvTupleLayout set it, so the result
// does not compare equal to a built tuple of the same values.
STATUS QvTupleFill(QvTuple *tuple, uint32_t dimension, uint32_t length, const void *data)
{
    STATUS status = CheckDimension(tuple, dimension);
    if (QV_FAILED(status)) {
        return status;
    }
    QvTupleDescriptor &descriptor = tuple->Dimensions[dimension];
    // The room laid out for this dimension: up to the next reserved value, or the tuple's end.
    uint32_t room = WORD_BYTES;
    // For lengths 20, 2 and 12 laid out from offset S, the first has Word S and the third S + 20.
    // The search skips the second, whose Word is zero, and finds 20 bytes of room; the third runs
    // to the tuple's end and has 12. Later dimensions must still be unfilled for their Word to be
    // an offset.
    if (descriptor.Word != 0) {
        uint32_t end = tuple->TotalLength;
        for (uint32_t i = dimension + 1; i < tuple->DimensionCount; i++) {
            if (tuple->Dimensions[i].Word != 0) {
                end = tuple->Dimensions[i].Word;
                break;
            }
        }
        room = end - descriptor.Word;
    }
    // A reserved place must be filled exactly, while a descriptor takes 1 to 4 bytes. The nonzero
    // Length test below refuses a second fill.
    bool fits = descriptor.Word != 0 ? length == room : length != 0 && length <= WORD_BYTES;
    if (descriptor.Length != 0 || !fits) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Invalid buffer length provided :%lu", length);
        return STATUS_INVALID_PARAMETER;
    }
    descriptor.Length = length;
    if (descriptor.Word != 0) {
        std::memcpy(reinterpret_cast<uint8_t *>(tuple) + descriptor.Word, data, length);
    } else {
        // Word was zero, so a shorter value leaves its remaining bytes zero.
        std::memcpy(&descriptor.Word, data, length);
    }
    return STATUS_SUCCESS;
}
