// QvTuple: the packed key or data record of the correlators, an ordered list of byte-string
// dimensions in one block, so that a tuple is copied with one memcpy, compared with one memcmp
// after its header and hashed without unpacking. The packing decides which keys are equal:
//
//   header {u32 TotalLength, u16 DimensionCount, u16 TableIndex}, then one 8-byte descriptor
//   {u32 Length, u32 Word} per dimension, then the values stored out of line, in order.
//   Length 0: empty. Length 1-4: the value in Word, zero-filled. An 8-byte value whose low half
//   has bit 31 clear: the 8 bytes themselves with bit 31 of the first half set (Length reads
//   negative). Anything else: Length and the offset of its bytes from the tuple start in Word.
#pragma once

#include <cstdint>

#include "CorrelatorStatus.h"

struct QvTupleDescriptor {
    uint32_t Length;
    uint32_t Word;
};

struct QvTuple {
    uint32_t TotalLength;
    uint16_t DimensionCount;
    uint16_t TableIndex;
    QvTupleDescriptor Dimensions[];
};
static_assert(sizeof(QvTuple) == 8 && sizeof(QvTupleDescriptor) == 8);

// A value given to the builders.
struct QvUnpackedValue {
    uint32_t Length;
    const void *Data;
};

// Three-way results of the comparisons and table searches.
enum QvCompareResult : uint32_t {
    QvLess = 0,
    QvGreater = 1,
    QvEqual = 2,
};

// TableIndex of a tuple laid out before its values are filled, and of the key of an index
// specification without instance table.
inline constexpr uint16_t QV_TUPLE_UNFILLED_TABLE = 0xFFFF;
// The longest value a tuple holds: lengths with bit 31 set are refused everywhere.
inline constexpr uint32_t QV_TUPLE_LENGTH_LIMIT = 0x7FFFFFFF;

// TotalLength of a tuple of these values: 0xC000000D for a length with bit 31 set, 0xC0000095 when
// the sum passes 32 bits.
STATUS QvTupleGetLength(uint16_t dimensionCount, const QvUnpackedValue *values, uint32_t *length);
// Writes the tuple into memory of exactly totalLength bytes (as QvTupleGetLength computed).
void QvTupleBuild(void *memory, uint32_t totalLength, uint16_t tableIndex, uint16_t dimensionCount,
                  const QvUnpackedValue *values);

// 8 for a packed 8-byte value, else the descriptor's length. 0xE005001C for an unfilled dimension
// of a laid-out tuple, 0xC000000D for a dimension beyond the count.
STATUS QvTupleGetDimensionLength(const QvTuple *tuple, uint32_t dimension, uint32_t *length);
// The value's bytes (a packed 8-byte value as the 8 bytes that were packed).
STATUS QvTupleGetDimensionData(const QvTuple *tuple, uint32_t dimension, uint32_t bufferLength, void *buffer);
// The first min(maximum, length) bytes.
STATUS QvTupleGetPartialDimensionData(const QvTuple *tuple, uint32_t dimension, uint32_t maximum,
                                      uint32_t *length, void *buffer);
// The value's bytes when it is inline or at most maximum bytes long; else its CRC-32 (4 bytes).
// The buffer holds at least max(maximum, 8) bytes.
STATUS QvTupleGetDimensionIndexData(const QvTuple *tuple, uint32_t dimension, uint32_t maximum,
                                    uint32_t *length, void *buffer);

// CRC-32 chained over the dimensions' index data (maximum 8); the header is not hashed.
uint32_t QvTupleHash(const QvTuple *tuple);
// Stored tuple against key: TotalLength, DimensionCount, TableIndex (unsigned), then the bytes after
// the header.
QvCompareResult QvTupleCompareTuples(const QvTuple *stored, const QvTuple *key);
// The same order for a key not yet packed: *result compares the packed tuple against the key.
STATUS QvTupleCompare(uint16_t dimensionCount, const QvUnpackedValue *values, uint16_t tableIndex,
                      const QvTuple *packed, QvCompareResult *result);

// Layout and fill: a tuple laid out from lengths alone (every length above 4 out of line, 8-byte
// values included), whose dimensions are filled one by one later.
STATUS QvTupleGetUnpackedLength(uint16_t dimensionCount, const uint32_t *lengths, uint32_t *length);
// Header with TableIndex 0xFFFF, every Length 0, the Word of each value above 4 bytes its offset.
void QvTupleLayout(void *memory, uint32_t totalLength, uint16_t dimensionCount, const uint32_t *lengths);
// Sets an unfilled dimension's length and bytes; 0xC000000D when the dimension is filled already,
// is beyond the count, or the length is not the one laid out.
STATUS QvTupleFill(QvTuple *tuple, uint32_t dimension, uint32_t length, const void *data);

// Whether a descriptor holds its value inline (empty, up to 4 bytes, or a packed 8-byte value).
inline bool QvTupleIsInline(const QvTupleDescriptor &descriptor)
{
    return (descriptor.Length & 0x80000000u) != 0 || descriptor.Length <= 4;
}
