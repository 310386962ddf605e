// Tuples: the packing rules decide which keys are equal, so the layout, the reads, the hash and
// both comparisons are pinned byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Crc32.h"
#include "TraceLogTest.h"
#include "Tuple.h"

namespace {
using Bytes = std::vector<uint8_t>;

// Copies the low size bytes of value in memory order, so on a little-endian host
// Le(0x0000000100000002, 8) gives 02 00 00 00 01 00 00 00. The size may be at most 8, since the
// copy reads from a single uint64_t.
Bytes Le(uint64_t value, size_t size)
{
    Bytes bytes(size);
    std::memcpy(bytes.data(), &value, size);
    return bytes;
}

// A built tuple in a vector of its exact length.
Bytes Build(const std::vector<Bytes> &values, uint16_t tableIndex = 0)
{
    // The unpacked entries only point at the bytes in values, so values has to stay alive and
    // unmoved until QvTupleBuild has packed them.
    std::vector<QvUnpackedValue> unpacked;
    for (const Bytes &value : values) {
        unpacked.push_back({uint32_t(value.size()), value.data()});
    }
    uint32_t length = 0;
    EXPECT_EQ(QvTupleGetLength(uint16_t(unpacked.size()), unpacked.data(), &length), STATUS_SUCCESS);
    Bytes tuple(length);
    QvTupleBuild(tuple.data(), length, tableIndex, uint16_t(unpacked.size()), unpacked.data());
    return tuple;
}

const QvTuple *AsTuple(const Bytes &bytes)
{
    return reinterpret_cast<const QvTuple *>(bytes.data());
}

// Copies the word out instead of casting the pointer, so the offset needs no alignment; it must
// leave four bytes before the end of the tuple.
uint32_t Word(const Bytes &tuple, size_t offset)
{
    uint32_t word;
    std::memcpy(&word, tuple.data() + offset, sizeof(word));
    return word;
}

// Asks for the length first and then reads into a buffer of exactly that size, so a wrong length
// shows up in the comparison as well as a wrong byte.
Bytes ReadBack(const Bytes &tuple, uint32_t dimension)
{
    uint32_t length = 0;
    EXPECT_EQ(QvTupleGetDimensionLength(AsTuple(tuple), dimension, &length), STATUS_SUCCESS);
    Bytes value(length);
    EXPECT_EQ(QvTupleGetDimensionData(AsTuple(tuple), dimension, length, value.data()), STATUS_SUCCESS);
    return value;
}

class TupleTest : public TraceLogTest {};

TEST_F(TupleTest, PacksTheExampleIntoFortyTwoBytes)
{
    Bytes ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // The size is an 8-byte header, three 8-byte descriptors and the ten bytes that fit in no
    // descriptor: 8 + 24 + 10 = 42. The first two values live inside their descriptors.
    Bytes tuple = Build({{0x61, 0x62}, Le(0x0000000100000002ull, 8), ten}, 3);
    ASSERT_EQ(tuple.size(), 42u);
    EXPECT_EQ(Word(tuple, 0), 42u);
    EXPECT_EQ(Word(tuple, 4), 3u << 16 | 3u); // three dimensions, table 3
    EXPECT_EQ(Word(tuple, 8), 2u);
    // A short value sits in the second word of its descriptor: the bytes 61 62 read as a
    // little-endian word are 0x6261.
    EXPECT_EQ(Word(tuple, 12), 0x6261u);
    // An eight-byte value fills both words of its descriptor. Its low half, 2, is stored with bit
    // 31 set, which marks the packing and gives 0x80000002; its high half, 1, follows unchanged.
    EXPECT_EQ(Word(tuple, 16), 0x80000002u);
    EXPECT_EQ(Word(tuple, 20), 1u);
    EXPECT_EQ(Word(tuple, 24), 10u);
    // An out-of-line value keeps its length in the first word and its offset from the start of the
    // tuple in the second; 32 is the first byte after the descriptors.
    EXPECT_EQ(Word(tuple, 28), 32u);
    EXPECT_EQ(Bytes(tuple.begin() + 32, tuple.end()), ten);
    EXPECT_EQ(ReadBack(tuple, 0), (Bytes{0x61, 0x62}));
    EXPECT_EQ(ReadBack(tuple, 1), Le(0x0000000100000002ull, 8));
    EXPECT_EQ(ReadBack(tuple, 2), ten);
}

TEST_F(TupleTest, EightByteValuesPackByBitThirtyOneOfTheirLowHalf)
{
    // Packing uses bit 31 of the low half as its marker, so it works only where the value leaves
    // that bit clear. 2147483648 is 0x80000000 and has it set, so it goes out of line: 8 + 8 + 8 =
    // 24 bytes against 16. The third case shows that the high half may hold anything.
    struct Case {
        uint64_t Value;
        size_t Length;
        bool Inline;
    } cases[] = {{1, 16, true}, {2147483648ull, 24, false}, {0xFFFFFFFF7FFFFFFFull, 16, true}};
    for (const Case &c : cases) {
        Bytes value = Le(c.Value, 8);
        Bytes tuple = Build({value});
        EXPECT_EQ(tuple.size(), c.Length) << c.Value;
        EXPECT_EQ(int32_t(Word(tuple, 8)) < 0, c.Inline) << c.Value;
        EXPECT_EQ(ReadBack(tuple, 0), value) << c.Value;
        // The hash covers the original eight bytes in both layouts, so the marker bit must be
        // removed before hashing.
        EXPECT_EQ(QvTupleHash(AsTuple(tuple)), ComputeCrc32(0, value.data(), 8)) << c.Value;
    }
}

TEST_F(TupleTest, HashIgnoresTheHeaderAndHashesLongValuesByTheirCrc)
{
    Bytes twelve = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    uint32_t crc = ComputeCrc32(0, twelve.data(), twelve.size());
    Bytes tableOne = Build({{7}, twelve}, 1);
    Bytes tableTwo = Build({{7}, twelve}, 2);
    // The table index changes the order of two tuples but not their hash, so equal hashes never
    // prove equal keys.
    EXPECT_EQ(QvTupleHash(AsTuple(tableOne)), QvTupleHash(AsTuple(tableTwo)));
    EXPECT_EQ(QvTupleCompareTuples(AsTuple(tableOne), AsTuple(tableTwo)), QvLess);
    // A long value enters the hash as the four bytes of its CRC, so a tuple that holds that CRC as
    // a plain four-byte value collides with it.
    Bytes byCrc = Build({{7}, Le(crc, 4)}, 1);
    EXPECT_EQ(QvTupleHash(AsTuple(tableOne)), QvTupleHash(AsTuple(byCrc)));
    // Each dimension continues from the CRC of the one before: first the single byte 7, then the
    // four CRC bytes.
    uint32_t chained = ComputeCrc32(ComputeCrc32(0, "\x07", 1), &crc, 4);
    EXPECT_EQ(QvTupleHash(AsTuple(tableOne)), chained);
    EXPECT_EQ(QvTupleHash(AsTuple(Build({}))), 0u);
}

TEST_F(TupleTest, ComparisonsOrderLengthCountTableThenBytes)
{
    // Expected tells how Stored stands to Key, so stored 1 against key 2 is QvLess. Total length
    // is weighed first: five bytes go out of line and make 8 + 8 + 5 = 21 bytes, which beats the
    // 16 of {9} although 9 is the larger byte.
    struct Case {
        std::vector<Bytes> Stored;
        uint16_t StoredTable;
        std::vector<Bytes> Key;
        uint16_t KeyTable;
        QvCompareResult Expected;
    } cases[] = {
        {{{1}}, 0, {{1}}, 0, QvEqual},
        {{{1}}, 0, {{2}}, 0, QvLess},
        {{{3}}, 0, {{2}}, 0, QvGreater},
        {{{1, 2, 3, 4, 5}}, 0, {{9}}, 0, QvGreater},        // longer total length
        {{{1}, {}}, 0, {{9}}, 0, QvGreater},                // a dimension more makes it longer
        {{{9}}, 1, {{1}}, 2, QvLess},                       // table before bytes
        {{{1, 0}}, 0, {{1}}, 0, QvGreater},                 // lengths differ inside the descriptor
        {{Le(5, 8)}, 0, {Le(6, 8)}, 0, QvLess},             // packed values compare by their bytes
        {{Bytes(6, 0xAA)}, 0, {Bytes(6, 0xAB)}, 0, QvLess}, // out of line: the values decide
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        Bytes stored = Build(c.Stored, c.StoredTable);
        Bytes key = Build(c.Key, c.KeyTable);
        EXPECT_EQ(QvTupleCompareTuples(AsTuple(stored), AsTuple(key)), c.Expected) << "case " << i;
        // The same key goes in unpacked as well: QvTupleCompare has to order it exactly as
        // comparing with the built key does, or a lookup and an ordering by tuples would disagree.
        std::vector<QvUnpackedValue> unpacked;
        for (const Bytes &value : c.Key) {
            unpacked.push_back({uint32_t(value.size()), value.data()});
        }
        QvCompareResult result = QvEqual;
        ASSERT_EQ(
            QvTupleCompare(uint16_t(unpacked.size()), unpacked.data(), c.KeyTable, AsTuple(stored), &result),
            STATUS_SUCCESS);
        EXPECT_EQ(result, c.Expected) << "case " << i;
    }
}

TEST_F(TupleTest, RefusesLengthsWithBitThirtyOneAndSumsBeyondThirtyTwoBits)
{
    uint8_t byte = 0;
    // Bit 31 of a length word marks a packed value, so no real length may carry it; 0x80000001 is
    // the 2147483649 in the message.
    QvUnpackedValue huge[] = {{0x80000001u, &byte}};
    uint32_t length = 0;
    EXPECT_EQ(QvTupleGetLength(1, huge, &length), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Length with MSB set is invalid:2147483649"));
    // The sum starts at 8 + 3 * 8 = 0x20. Adding 0x7FFFFFFF gives 0x8000001F, adding 0x7FFFFFE0
    // gives exactly 0xFFFFFFFF, and the last 0x10 overflows, which is the 16 in the message.
    QvUnpackedValue large[] = {
        {0x7FFFFFFF, &byte}, {0x7FFFFFE0, &byte}, {0x10, &byte}}; // 0xFFFFFFFF, then over
    EXPECT_EQ(QvTupleGetLength(3, large, &length), STATUS_INTEGER_OVERFLOW);
    EXPECT_TRUE(Logged("RtlULongAdd failed:16"));
    QvCompareResult result;
    Bytes stored = Build({{1}});
    EXPECT_EQ(QvTupleCompare(1, huge, 0, AsTuple(stored), &result), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("QvTupleGetLength failed:STATUS=0xC000000D"));
}

TEST_F(TupleTest, ReadsRefuseMissingDimensionsAndShortBuffers)
{
    Bytes tuple = Build({Bytes(10, 0x5A), {1, 2}});
    uint32_t length = 0;
    uint8_t buffer[16] = {};
    // Dimensions count from zero, so 2 is the first one that a tuple of two lacks.
    EXPECT_EQ(QvTupleGetDimensionLength(AsTuple(tuple), 2, &length), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Invalid dimension referenced :2"));
    // A full read is refused when the buffer is one byte short of the ten, not cut to fit.
    EXPECT_EQ(QvTupleGetDimensionData(AsTuple(tuple), 0, 9, buffer), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Invalid buffer length provided :9"));

    // A partial read returns the smaller of the buffer size and the value: 3 of 10 bytes here,
    // then 2 bytes for a buffer of 8.
    EXPECT_EQ(QvTupleGetPartialDimensionData(AsTuple(tuple), 0, 3, &length, buffer), STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(QvTupleGetPartialDimensionData(AsTuple(tuple), 1, 8, &length, buffer), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{1, 2}));

    Bytes ten(10, 0x5A);
    // An index read gives the value itself when it fits the stated size; with 8 for a ten-byte
    // value it gives the four-byte CRC instead.
    EXPECT_EQ(QvTupleGetDimensionIndexData(AsTuple(tuple), 0, 10, &length, buffer), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(buffer, buffer + length), ten);
    EXPECT_EQ(QvTupleGetDimensionIndexData(AsTuple(tuple), 0, 8, &length, buffer), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(buffer, buffer + length), Le(ComputeCrc32(0, ten.data(), ten.size()), 4));
}

TEST_F(TupleTest, LayoutReservesRoomAndFillSetsEachDimensionOnce)
{
    const uint32_t lengths[] = {2, 8, 10};
    uint32_t length = 0;
    ASSERT_EQ(QvTupleGetUnpackedLength(3, lengths, &length), STATUS_SUCCESS);
    // The layout knows lengths but no values, so it cannot tell whether the eight-byte value could
    // be packed and reserves room for it: 8 + 10 = 18 bytes after the header and descriptors.
    EXPECT_EQ(length, 8u + 24u + 18u);
    Bytes memory(length);
    QvTupleLayout(memory.data(), length, 3, lengths);
    auto *tuple = reinterpret_cast<QvTuple *>(memory.data());
    EXPECT_EQ(tuple->TableIndex, QV_TUPLE_UNFILLED_TABLE);
    uint32_t read = 0;
    EXPECT_EQ(QvTupleGetDimensionLength(tuple, 1, &read), STATUS_CORRELATOR_DIMENSION_UNFILLED);

    Bytes eight = Le(5, 8), ten(10, 0x33);
    // Dimensions may be filled in any order. The refused fill of dimension 2 below leaves it
    // unfilled, so the next one with the right length succeeds.
    EXPECT_EQ(QvTupleFill(tuple, 1, 8, eight.data()), STATUS_SUCCESS);
    EXPECT_EQ(QvTupleFill(tuple, 2, 9, ten.data()), STATUS_INVALID_PARAMETER); // not the laid-out length
    EXPECT_EQ(QvTupleFill(tuple, 2, 10, ten.data()), STATUS_SUCCESS);
    EXPECT_EQ(QvTupleFill(tuple, 0, 2, "ab"), STATUS_SUCCESS);
    EXPECT_EQ(QvTupleFill(tuple, 0, 2, "cd"), STATUS_INVALID_PARAMETER); // filled already
    EXPECT_EQ(ReadBack(memory, 0), (Bytes{'a', 'b'}));
    EXPECT_EQ(ReadBack(memory, 1), eight); // kept out of line where the layout put it
    // Descriptor 1 starts at 16, so its offset is at 20 and points to 32, just past the three
    // descriptors.
    EXPECT_EQ(Word(memory, 20), 32u);
    EXPECT_EQ(ReadBack(memory, 2), ten);

    // A layout refuses a zero length, while building from values accepts an empty one, as the
    // comparison cases do.
    const uint32_t zero[] = {4, 0};
    EXPECT_EQ(QvTupleGetUnpackedLength(2, zero, &length), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Zero length is invalid:0"));
    const uint32_t high[] = {0x80000000u};
    EXPECT_EQ(QvTupleGetUnpackedLength(1, high, &length), STATUS_INVALID_PARAMETER);
}
} // namespace
