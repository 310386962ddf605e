// The wire primitives against known byte forms, and the readers against input that lies about
// its lengths.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ProtobufTestSupport.h"
#include "ProtobufWire.h"

namespace {

// Returns just the bytes the writer used, as told by its position, so a form of the wrong length
// fails the comparison as well.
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
    // The values sit at the edges where a form gains a byte or fills its width. Seven bits go into
    // each byte, lowest first, with the top bit set while more follow: 300 leaves 0x2C, written as
    // AC, then 300 >> 7 = 2.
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
        // The computed size must agree with what the writer produces, since a length worked out in
        // advance is useless otherwise.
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
    // A tag is the field number shifted left by three, plus the wire type, written as a varint.
    // 337 with type 1 is 2697, which gives 89 15; 3 with type 5 is 29, one byte 1D.
    ASSERT_EQ(writer.WriteTag(337, WIRE_FIXED64), STATUS_SUCCESS);
    ASSERT_EQ(writer.WriteFixed64(0x0102030405060708), STATUS_SUCCESS);
    ASSERT_EQ(writer.WriteTag(3, WIRE_FIXED32), STATUS_SUCCESS);
    ASSERT_EQ(writer.WriteFixed32(0xA1B2C3D4), STATUS_SUCCESS);
    ASSERT_EQ(writer.WriteLengthDelimited("ab", 2), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(buffer, buffer + writer.Position()),
              (Bytes{0x89, 0x15, 8, 7, 6, 5, 4, 3, 2, 1, 0x1D, 0xD4, 0xC3, 0xB2, 0xA1, 0x02, 'a', 'b'}));

    uint64_t wide;
    uint32_t narrow, used;
    // The first tag takes bytes 0 and 1, so its value starts at 2. The second tag is byte 10,
    // which puts the 32-bit value at 11. Each reader is given exactly as many bytes as it needs.
    ASSERT_EQ(PbReadFixed64(buffer + 2, 8, &wide, &used), STATUS_SUCCESS);
    EXPECT_EQ(wide, 0x0102030405060708u);
    ASSERT_EQ(PbReadFixed32(buffer + 11, 4, &narrow, &used), STATUS_SUCCESS);
    EXPECT_EQ(narrow, 0xA1B2C3D4u);
}

TEST(ProtobufWire, CountingWriterGivesTheSizeAndAShortBufferTakesNothing)
{
    // With a null buffer the writer only counts: the position moves on and nothing is stored,
    // which is why a null source with a length of 200 is acceptable below.
    ProtobufWriter counter(nullptr, 0);
    ASSERT_EQ(counter.WriteVarint(0xFFFF), STATUS_SUCCESS);
    ASSERT_EQ(counter.WriteLengthDelimited(nullptr, 200), STATUS_SUCCESS);
    // 0xFFFF takes three varint bytes, and the length 200 takes two because it is above 127.
    EXPECT_EQ(counter.Position(), 3u + 2u + 200u);

    uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // The writer is told of two bytes although the array has four. The 0xEE filling would reveal a
    // write that stored its first bytes before finding that the rest did not fit.
    ProtobufWriter writer(buffer, 2);
    EXPECT_EQ(writer.WriteVarint(0xFFFF), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(writer.Position(), 0u);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(writer.WriteFixed32(1), STATUS_BUFFER_TOO_SMALL);
    // Needs exactly the two bytes available, so it also shows that the refused writes left the
    // writer usable and its position at the start.
    EXPECT_EQ(writer.WriteVarint(0x80), STATUS_SUCCESS);
    EXPECT_EQ(writer.Position(), 2u);
    // At the end, an empty write passes; 8103 refuses any other as a start beyond the buffer.
    EXPECT_EQ(writer.WriteRaw(nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(writer.WriteFixed32(1), ByRelease(STATUS_BUFFER_TOO_SMALL, STATUS_INVALID_PARAMETER));
    EXPECT_EQ(writer.Position(), 2u);
}

// A write that does not fit fails alike in both releases; the current writers leave the report to
// their callers, 8103's say which step failed, each in its own words.
TEST_F(ProtobufTest, AWriteThatDoesNotFitIsReportedByEachWriterIn8103)
{
    // Static storage lets the lambdas in the table use the array without capturing it.
    static const uint8_t kBytes[200] = {};
    const std::string beyond = "New offset is beyond the Length of the buffer";
    // Status is the result expected now and Earlier the one from 8103, with EarlierMessages
    // listing its trace lines in order. The innermost step reports first and its callers follow,
    // so a nested write such as the length of bytes yields three lines.
    const struct {
        const char *Name;
        uint32_t Capacity;
        std::function<STATUS(ProtobufWriter &)> Write;
        STATUS Status;
        STATUS Earlier;
        std::vector<std::string> EarlierMessages;
    } cases[] = {
        {"varint",
         2,
         [](ProtobufWriter &writer) { return writer.WriteVarint(0xFFFF); },
         STATUS_BUFFER_TOO_SMALL,
         STATUS_BUFFER_TOO_SMALL,
         {beyond, "Could not get Post Write Offset: STATUS=0xC0000023"}},
        {"fixed 32",
         3,
         [](ProtobufWriter &writer) { return writer.WriteFixed32(1); },
         STATUS_BUFFER_TOO_SMALL,
         STATUS_BUFFER_TOO_SMALL,
         {beyond, "Could not get post-write offset: STATUS=0xC0000023"}},
        {"fixed 32 at the end",
         1,
         [](ProtobufWriter &writer) {
             // Fills the one-byte buffer, so the next write starts exactly at its end. In 8103
             // this is a different failure from starting inside the buffer and running over.
             EXPECT_EQ(writer.WriteVarint(1), STATUS_SUCCESS);
             return writer.WriteFixed32(1);
         },
         STATUS_BUFFER_TOO_SMALL,
         STATUS_INVALID_PARAMETER,
         {"Offset exceeds TargetLength", "Could not get post-write offset: STATUS=0xC000000D"}},
        {"fixed 64",
         7,
         [](ProtobufWriter &writer) { return writer.WriteFixed64(1); },
         STATUS_BUFFER_TOO_SMALL,
         STATUS_BUFFER_TOO_SMALL,
         {beyond, "Could not get Post Write Offset STATUS=0xC0000023"}},
        {"bytes",
         100,
         [](ProtobufWriter &writer) { return writer.WriteRaw(kBytes, sizeof(kBytes)); },
         STATUS_BUFFER_TOO_SMALL,
         STATUS_BUFFER_TOO_SMALL,
         {beyond, "Could not get Post Write Offset STATUS=0xC0000023"}},
        {"length of bytes",
         1,
         [](ProtobufWriter &writer) { return writer.WriteLengthDelimited(kBytes, sizeof(kBytes)); },
         STATUS_BUFFER_TOO_SMALL,
         STATUS_BUFFER_TOO_SMALL,
         {beyond, "Could not get Post Write Offset: STATUS=0xC0000023",
          "Could not write length delimiter: STATUS=0xC0000023"}},
        {"length of a text",
         1,
         [](ProtobufWriter &writer) { return PbWriteTextLength(writer, 200); },
         STATUS_BUFFER_TOO_SMALL,
         STATUS_BUFFER_TOO_SMALL,
         {beyond, "Could not get Post Write Offset: STATUS=0xC0000023",
          "Could not write length delimiter for UNICODE_STRING: STATUS=0xC0000023"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        // The array is large enough for the biggest case, and the limit under test comes from
        // Capacity alone.
        uint8_t buffer[sizeof(kBytes)];
        ProtobufWriter writer(buffer, c.Capacity);
        // The trace belongs to the fixture and keeps growing from case to case. Noting its size
        // before the write lets the check below look at this case's messages only.
        const size_t before = m_Trace.Messages().size();
        EXPECT_EQ(c.Write(writer), ByRelease(c.Status, c.Earlier));
        const std::vector<std::string> messages = m_Trace.Messages();
        EXPECT_EQ(std::vector<std::string>(messages.begin() + std::ptrdiff_t(before), messages.end()),
                  ByRelease(std::vector<std::string>{}, c.EarlierMessages));
    }
    // Counting, the text's length is the varint's.
    ProtobufWriter counter(nullptr, 0);
    ASSERT_EQ(PbWriteTextLength(counter, 200), STATUS_SUCCESS);
    // 200 is above 127, so its varint takes two bytes, C8 01. The text itself is not counted, only
    // its length.
    EXPECT_EQ(counter.Position(), 2u);
}

TEST(ProtobufWire, PositionBeyond32BitsIsAnOverflow)
{
    ProtobufWriter counter(nullptr, 0);
    // Counting needs no memory, so the position can be taken close to the 32-bit limit in one
    // step.
    ASSERT_EQ(counter.WriteRaw(nullptr, 0xFFFFFFF0), STATUS_SUCCESS);
    EXPECT_EQ(counter.WriteFixed64(0), STATUS_SUCCESS);
    // The first eight bytes bring the position to 0xFFFFFFF8; eight more would make 0x100000000,
    // which wraps to 0 in 32 bits. The write must fail and leave the position where it was.
    EXPECT_EQ(counter.WriteFixed64(0), STATUS_INTEGER_OVERFLOW);
    EXPECT_EQ(counter.Position(), 0xFFFFFFF8u);
}

// The current readers refuse bits beyond the target width and running out of bytes with 0x80000005;
// 8103 reads any varint of up to 10 bytes, refuses an 11th byte with 0xC0000001 and running out
// with 0xC0000023, and hands out a copy of length-delimited bytes, ended by a zero.
TEST(ProtobufWire, ReadersRefuseWhatRunsPastTheBytesOrTheWidth)
{
    // Width is the number of bits the value may have. The table of delimited inputs further down
    // reuses the type but does not read Width, hence its zeros.
    struct Case {
        const char *Name;
        Bytes Input;
        uint32_t Width;
        STATUS Expected;
        STATUS Earlier;
    };
    // Nine bytes carry 63 bits, so in a tenth byte 01 is bit 63 and 03 adds bit 64. For a width of
    // 32, four bytes carry 28 bits and the fifth may add four: 0F fits, 1F does not. Six bytes are
    // refused for 32 even though their value is zero, while padding that stays within the width,
    // as in 81 80 80 00 for 1, is accepted.
    const std::vector<Case> varints = {
        {"no bytes", {}, 64, STATUS_BUFFER_OVERFLOW, STATUS_BUFFER_TOO_SMALL},
        {"continues past the end", {0x80, 0x80}, 64, STATUS_BUFFER_OVERFLOW, STATUS_BUFFER_TOO_SMALL},
        {"eleven bytes",
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
         64,
         STATUS_QV_OPERAND_LENGTHS_DIFFER,
         STATUS_UNSUCCESSFUL},
        {"ten bytes, bit 64 set",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03},
         64,
         STATUS_QV_OPERAND_LENGTHS_DIFFER,
         STATUS_SUCCESS},
        {"ten bytes",
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
         64,
         STATUS_SUCCESS,
         STATUS_SUCCESS},
        {"33 bits for 32",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x1F},
         32,
         STATUS_QV_OPERAND_LENGTHS_DIFFER,
         STATUS_SUCCESS},
        {"six bytes for 32",
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
         32,
         STATUS_QV_OPERAND_LENGTHS_DIFFER,
         STATUS_SUCCESS},
        {"32 bits for 32", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 32, STATUS_SUCCESS, STATUS_SUCCESS},
        {"padded but within 64", {0x81, 0x80, 0x80, 0x00}, 64, STATUS_SUCCESS, STATUS_SUCCESS},
    };
    for (const Case &c : varints) {
        uint64_t value;
        uint32_t used;
        EXPECT_EQ(PbReadVarint(c.Input.data(), uint32_t(c.Input.size()), c.Width, &value, &used),
                  ByRelease(c.Expected, c.Earlier))
            << c.Name;
    }

    const STATUS shortInput = ByRelease(STATUS_BUFFER_OVERFLOW, STATUS_BUFFER_TOO_SMALL);
    const Bytes seven = {1, 2, 3, 4, 5, 6, 7};
    uint64_t wide;
    uint32_t narrow, used;
    // Each reader gets one byte less than its value takes, the closest miss there is.
    EXPECT_EQ(PbReadFixed64(seven.data(), 7, &wide, &used), shortInput);
    EXPECT_EQ(PbReadFixed32(seven.data(), 3, &narrow, &used), shortInput);

    // The first case claims five bytes where four follow. In the second, adding the length
    // 0xFFFFFFFF to the five prefix bytes would wrap to 4 in 32 bits and seem to fit the six-byte
    // input, so the reader must not be misled by such a sum. The all-ones length is wider than 32
    // bits, and the two releases refuse it with different codes.
    const std::vector<Case> delimited = {
        {"longer than the input", {0x05, 'a', 'b', 'c', 'd'}, 0, shortInput, shortInput},
        {"32-bit length", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'}, 0, shortInput, shortInput},
        {"all-ones length",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'a'},
         0,
         STATUS_QV_OPERAND_LENGTHS_DIFFER,
         STATUS_INTEGER_OVERFLOW},
        {"no length", {}, 0, STATUS_BUFFER_OVERFLOW, STATUS_BUFFER_TOO_SMALL},
    };
    for (const Case &c : delimited) {
        PbDelimitedBytes data;
        uint32_t length;
        EXPECT_EQ(PbReadLengthDelimited(c.Input.data(), uint32_t(c.Input.size()), &data.Data, &length, &used),
                  ByRelease(c.Expected, c.Earlier))
            << c.Name;
    }
    // The trailing 'e' lies outside the field. It shows that the reader stops at the stated
    // length, and it gives the last check a byte to read when the data points into the input.
    const Bytes exact = {0x04, 'a', 'b', 'c', 'd', 'e'};
    PbDelimitedBytes data;
    uint32_t length;
    ASSERT_EQ(PbReadLengthDelimited(exact.data(), 6, &data.Data, &length, &used), STATUS_SUCCESS);
    EXPECT_EQ(length, 4u);
    // One prefix byte plus four bytes of content; a caller moves on by this amount to reach the
    // next field.
    EXPECT_EQ(used, 5u);
    EXPECT_EQ(Bytes(data.Data, data.Data + length), Bytes(exact.begin() + 1, exact.end() - 1));
    // 8103's copy ends with a zero.
    EXPECT_EQ(data.Data[length], ByRelease<uint8_t>('e', 0));
}
} // namespace
