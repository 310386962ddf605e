// The wire primitives against known byte forms, and the readers against input that lies about
// its lengths.
#include <gtest/gtest.h>

#include <vector>

#include "ProtobufWire.h"

namespace {
using Bytes = std::vector<uint8_t>;

Bytes WrittenVarint(uint64_t value)
{
    uint8_t buffer[PB_MAX_VARINT_SIZE];
    ProtobufWriter writer(buffer, sizeof(buffer));
    EXPECT_EQ(writer.WriteVarint(value), STATUS_SUCCESS);
    return Bytes(buffer, buffer + writer.Position());
}

TEST(ProtobufWire, VarintsBothWays)
{
    struct Case {
        uint64_t Value;
        Bytes Form;
    };
    const std::vector<Case> cases = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {0xFFFF, {0xFF, 0xFF, 0x03}},
        {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {0x8000000000000000, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
        {~0ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(WrittenVarint(c.Value), c.Form) << c.Value;
        EXPECT_EQ(PbVarintSize(c.Value), c.Form.size()) << c.Value;
        uint64_t value = 0;
        uint32_t used = 0;
        ASSERT_EQ(PbReadVarint(c.Form.data(), uint32_t(c.Form.size()), 64, &value, &used), STATUS_SUCCESS);
        EXPECT_EQ(value, c.Value);
        EXPECT_EQ(used, c.Form.size());
    }
}

TEST(ProtobufWire, FixedValuesAreLittleEndianAndTagsCarryTheWireType)
{
    uint8_t buffer[32];
    ProtobufWriter writer(buffer, sizeof(buffer));
    ASSERT_EQ(writer.WriteTag(337, WIRE_FIXED64), STATUS_SUCCESS);
    ASSERT_EQ(writer.WriteFixed64(0x0102030405060708), STATUS_SUCCESS);
    ASSERT_EQ(writer.WriteTag(3, WIRE_FIXED32), STATUS_SUCCESS);
    ASSERT_EQ(writer.WriteFixed32(0xA1B2C3D4), STATUS_SUCCESS);
    ASSERT_EQ(writer.WriteLengthDelimited("ab", 2), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(buffer, buffer + writer.Position()),
              (Bytes{0x89, 0x15, 8, 7, 6, 5, 4, 3, 2, 1, 0x1D, 0xD4, 0xC3, 0xB2, 0xA1, 0x02, 'a', 'b'}));

    uint64_t wide;
    uint32_t narrow, used;
    ASSERT_EQ(PbReadFixed64(buffer + 2, 8, &wide, &used), STATUS_SUCCESS);
    EXPECT_EQ(wide, 0x0102030405060708u);
    ASSERT_EQ(PbReadFixed32(buffer + 11, 4, &narrow, &used), STATUS_SUCCESS);
    EXPECT_EQ(narrow, 0xA1B2C3D4u);
}

TEST(ProtobufWire, CountingWriterGivesTheSizeAndAShortBufferTakesNothing)
{
    ProtobufWriter counter(nullptr, 0);
    ASSERT_EQ(counter.WriteVarint(0xFFFF), STATUS_SUCCESS);
    ASSERT_EQ(counter.WriteLengthDelimited(nullptr, 200), STATUS_SUCCESS);
    EXPECT_EQ(counter.Position(), 3u + 2u + 200u);

    uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    ProtobufWriter writer(buffer, 2);
    EXPECT_EQ(writer.WriteVarint(0xFFFF), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(writer.Position(), 0u);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(writer.WriteFixed32(1), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(writer.WriteVarint(0x80), STATUS_SUCCESS);
    EXPECT_EQ(writer.Position(), 2u);
}

TEST(ProtobufWire, PositionBeyond32BitsIsAnOverflow)
{
    ProtobufWriter counter(nullptr, 0);
    ASSERT_EQ(counter.WriteRaw(nullptr, 0xFFFFFFF0), STATUS_SUCCESS);
    EXPECT_EQ(counter.WriteFixed64(0), STATUS_SUCCESS);
    EXPECT_EQ(counter.WriteFixed64(0), STATUS_INTEGER_OVERFLOW);
    EXPECT_EQ(counter.Position(), 0xFFFFFFF8u);
}

TEST(ProtobufWire, ReadersRefuseWhatRunsPastTheBytesOrTheWidth)
{
    struct Case {
        const char *Name;
        Bytes Input;
        uint32_t Width;
        STATUS Expected;
    };
    const std::vector<Case> varints = {
        {"no bytes", {}, 64, STATUS_BUFFER_OVERFLOW},
        {"continues past the end", {0x80, 0x80}, 64, STATUS_BUFFER_OVERFLOW},
        {"eleven bytes",
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
         64,
         STATUS_QV_OPERAND_LENGTHS_DIFFER},
        {"ten bytes, bit 64 set",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03},
         64,
         STATUS_QV_OPERAND_LENGTHS_DIFFER},
        {"33 bits for 32", {0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, 32, STATUS_QV_OPERAND_LENGTHS_DIFFER},
        {"six bytes for 32", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 32, STATUS_QV_OPERAND_LENGTHS_DIFFER},
        {"32 bits for 32", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 32, STATUS_SUCCESS},
        {"padded but within 64", {0x81, 0x80, 0x80, 0x00}, 64, STATUS_SUCCESS},
    };
    for (const Case &c : varints) {
        uint64_t value;
        uint32_t used;
        EXPECT_EQ(PbReadVarint(c.Input.data(), uint32_t(c.Input.size()), c.Width, &value, &used), c.Expected)
            << c.Name;
    }

    const Bytes seven = {1, 2, 3, 4, 5, 6, 7};
    uint64_t wide;
    uint32_t narrow, used;
    EXPECT_EQ(PbReadFixed64(seven.data(), 7, &wide, &used), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(PbReadFixed32(seven.data(), 3, &narrow, &used), STATUS_BUFFER_OVERFLOW);

    const uint8_t *data;
    uint32_t length;
    const Bytes longer = {0x05, 'a', 'b', 'c', 'd'};
    EXPECT_EQ(PbReadLengthDelimited(longer.data(), 5, &data, &length, &used), STATUS_BUFFER_OVERFLOW);
    const Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'};
    EXPECT_EQ(PbReadLengthDelimited(huge.data(), 6, &data, &length, &used), STATUS_BUFFER_OVERFLOW);
    ASSERT_EQ(PbReadLengthDelimited(longer.data(), 5 - 1, &data, &length, &used), STATUS_BUFFER_OVERFLOW);
    const Bytes exact = {0x04, 'a', 'b', 'c', 'd'};
    ASSERT_EQ(PbReadLengthDelimited(exact.data(), 5, &data, &length, &used), STATUS_SUCCESS);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(used, 5u);
    EXPECT_EQ(data, exact.data() + 1);
}
} // namespace
