// Tuples built from events and from other tuples: each kind of field contributes the bytes the
// key must compare by, an optional field the event lacks becomes the absent-value marker, and a
// derived tuple equals one built from the chosen values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "EventTestSupport.h"
#include "TupleBuilders.h"

namespace {
using Bytes = std::vector<uint8_t>;

// Asks for the length first so the copy has exactly the stored size. If the length query fails,
// the test records it and length stays 0.
Bytes Dimension(const QvTuple *tuple, uint32_t dimension)
{
    uint32_t length = 0;
    EXPECT_EQ(QvTupleGetDimensionLength(tuple, dimension, &length), STATUS_SUCCESS);
    Bytes value(length);
    EXPECT_EQ(QvTupleGetDimensionData(tuple, dimension, length, value.data()), STATUS_SUCCESS);
    return value;
}

// Gives the value's bytes as they lie in memory, in the machine's own byte order. T has to be a
// type that can be copied with memcpy.
template <class T> Bytes BytesOfValue(const T &value)
{
    Bytes bytes(sizeof(value));
    std::memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
}

// Also wraps the dimension indices in the derived tuple test, which are passed as the same 16-bit
// type.
Le16 FieldIdOf(uint16_t id)
{
    return Le16(id);
}

// A test stores its event in m_Context, and TearDown releases it from there. Tuples built on the
// context's heap are freed by the tests themselves, before that heap is destroyed.
class TupleBuildersTest : public EventRecordTest {
protected:
    void SetUp() override
    {
        EventRecordTest::SetUp();
        ASSERT_EQ(LocalHeapCreate(&m_Context.Heap, nullptr, 4096, 0), STATUS_SUCCESS);
        m_Context.Bus = &m_Bus;
    }
    void TearDown() override
    {
        // The derived tuple test builds no event, so there may be nothing to release.
        if (m_Context.Event != nullptr) {
            m_Context.Event->Release();
        }
        LocalHeapDestroy(&m_Context.Heap);
        EventRecordTest::TearDown();
    }

    // Builds with table index 2 and one dimension per id, in the order given. onHeap also decides
    // how the caller must free the result: FreeHeapTuple when true, FreePoolTuple when false.
    STATUS Build(std::vector<uint16_t> ids, QvTuple **tuple, bool onHeap = true)
    {
        std::vector<Le16> fields;
        for (uint16_t id : ids) {
            fields.push_back(FieldIdOf(id));
        }
        return CreateAndInitializeTupleByEvent(&m_Context, onHeap, 2, uint16_t(fields.size()), fields.data(),
                                               tuple);
    }

    CorrelationContext m_Context;
};

// Strings and buffers contribute what they point to, not their descriptors: "abc" gives 6 bytes of
// UTF-16 without a terminator, and the buffer gives its 6 raw bytes. Fixed-size fields give their
// own bytes, so the 8-bit 7 is a single byte.
TEST_F(TupleBuildersTest, EachKindOfFieldContributesItsValueBytes)
{
    uint64_t time = 0x0102030405060708;
    uint32_t u32 = 0xDEADBEEF;
    uint16_t u16 = 0xFFFF;
    uint8_t u8 = 7;
    std::u16string text = u"abc";
    UNICODE_STRING string = Text(text);
    uint8_t raw[] = {9, 8, 7, 6, 5, 4};
    FieldBuffer buffer = {sizeof(raw), raw};
    ITagCollection *tags = NewTagCollection();
    auto fields = EventFields(F_TIME, &time, F_U32, &u32, F_U16, &u16, F_U8, &u8, F_STRING, &string, F_BUFFER,
                              &buffer, F_TAGS, &tags);
    m_Context.Event = PopulatedEvent(&m_Bus, E_EVERY_KIND, fields.data());
    ASSERT_NE(m_Context.Event, nullptr);

    QvTuple *tuple = nullptr;
    // The position in this list is the dimension number checked below, so F_BUFFER_16, the last of
    // eight, is dimension 7.
    ASSERT_EQ(Build({F_TIME, F_U32, F_U16, F_U8, F_STRING, F_BUFFER, F_TAGS, F_BUFFER_16}, &tuple),
              STATUS_SUCCESS);
    EXPECT_EQ(tuple->TableIndex, 2);
    EXPECT_EQ(Dimension(tuple, 0), BytesOfValue(time));
    EXPECT_EQ(Dimension(tuple, 1), BytesOfValue(u32));
    EXPECT_EQ(Dimension(tuple, 2), BytesOfValue(u16));
    EXPECT_EQ(Dimension(tuple, 3), Bytes{7});
    EXPECT_EQ(Dimension(tuple, 4), (Bytes{'a', 0, 'b', 0, 'c', 0}));
    EXPECT_EQ(Dimension(tuple, 5), Bytes(raw, raw + sizeof(raw)));
    // A collection is keyed by the 8 bytes the event holds for it.
    const void *held = m_Context.Event->GetFieldPointer(F_TAGS);
    EXPECT_EQ(Dimension(tuple, 6),
              Bytes(static_cast<const uint8_t *>(held), static_cast<const uint8_t *>(held) + 8));
    // The optional F_BUFFER_16 is absent: the marker.
    EXPECT_EQ(Dimension(tuple, 7), BytesOfValue(CORRELATOR_ABSENT_VALUE));
    FreeHeapTuple(&m_Context, tuple);
}

// Each failure has its own status and log line: a required field that is missing, a type without a
// known size, and an id the event does not define. The lines all differ, so the log need not be
// cleared between cases.
TEST_F(TupleBuildersTest, FieldsThatCannotBeReadFailWithTheirLine)
{
    uint32_t u32 = 1;
    auto fields = EventFields(F_U32, &u32);
    m_Context.Event = PopulatedEvent(&m_Bus, E_OPTIONAL, fields.data());
    ASSERT_NE(m_Context.Event, nullptr);
    struct Case {
        uint16_t FieldId;
        STATUS Status;
        const char *Line;
    } cases[] = {
        {F_UPID, STATUS_QV_FIELD_ABSENT, "Unable to get required field id 2 from event"},
        {F_SIZELESS, STATUS_QV_INVALID_FIELD, "Unable to get field size for field type 6"},
        {F_UNKNOWN, STATUS_QV_UNSUPPORTED_LENGTH, "Unable to get field type from field id 90"},
    };
    for (const Case &c : cases) {
        QvTuple *tuple = nullptr;
        // The readable F_U32 comes first, so the failure happens after one field has been
        // accepted. The output pointer must still be null afterwards.
        EXPECT_EQ(Build({F_U32, c.FieldId}, &tuple, false), c.Status) << c.Line;
        EXPECT_EQ(tuple, nullptr);
        EXPECT_TRUE(Logged(c.Line));
    }
}

TEST_F(TupleBuildersTest, PoolTuplesCarryTheirTagAndEmptyTuplesAreEightBytes)
{
    uint32_t u32 = 5;
    auto fields = EventFields(F_U32, &u32);
    m_Context.Event = PopulatedEvent(&m_Bus, E_OPTIONAL, fields.data());
    // The tag is watched before the build so that the allocation is counted; the count then goes
    // to 1 and returns to 0 on the free.
    ASSERT_TRUE(PoolTagCounts::Watch(POOL_TAG_EVENT_TUPLE));
    QvTuple *tuple = nullptr;
    ASSERT_EQ(Build({F_U32}, &tuple, false), STATUS_SUCCESS);
    EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_EVENT_TUPLE), 1);
    FreePoolTuple(tuple);
    EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_EVENT_TUPLE), 0);
    PoolTagCounts::Reset();

    // The fault stays active until PoolFaults::Reset, so it is lifted before the next tuple is
    // created.
    PoolFaults::FailTag(POOL_TAG_EVENT_TUPLE);
    EXPECT_EQ(Build({F_U32}, &tuple, false), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(Logged("Allocation failed #2:STATUS=0xC000009A"));
    PoolFaults::Reset();

    // With no dimensions the tuple is just its header, hence 8 bytes, and it still carries the
    // table index it was given.
    ASSERT_EQ(CreateAndInitializeEmptyTuple(&m_Context, true, 9, &tuple), STATUS_SUCCESS);
    EXPECT_EQ(tuple->TotalLength, 8u);
    EXPECT_EQ(tuple->DimensionCount, 0);
    EXPECT_EQ(tuple->TableIndex, 9);
    FreeHeapTuple(&m_Context, tuple);
}

// Picks dimensions 2, 0 and 1 of a source whose values are 2, 8 and 10 bytes long, giving lengths
// of 10, 2 and 8. The different lengths make a mix-up of order or offsets show in the comparison.
TEST_F(TupleBuildersTest, DerivedTuplesEqualTuplesBuiltFromTheChosenValues)
{
    Bytes ab = {'a', 'b'}, packed(8, 0), ten(10, 0x44);
    packed[0] = 2;
    std::vector<QvUnpackedValue> values = {{2, ab.data()}, {8, packed.data()}, {10, ten.data()}};
    uint32_t length = 0;
    // The length is computed first because QvTupleBuild writes into a buffer the caller provides.
    ASSERT_EQ(QvTupleGetLength(3, values.data(), &length), STATUS_SUCCESS);
    Bytes source(length);
    QvTupleBuild(source.data(), length, 1, 3, values.data());

    const Le16 chosen[] = {FieldIdOf(2), FieldIdOf(0), FieldIdOf(1)};
    QvTuple *derived = nullptr;
    ASSERT_EQ(PopulateTupleByDimensions(&m_Context, reinterpret_cast<QvTuple *>(source.data()), 5, 3, chosen,
                                        &derived),
              STATUS_SUCCESS);
    // The same three values in another order, so the source's length serves for the expected tuple
    // as well.
    std::vector<QvUnpackedValue> expectedValues = {values[2], values[0], values[1]};
    Bytes expected(length);
    QvTupleBuild(expected.data(), length, 5, 3, expectedValues.data());
    ASSERT_EQ(derived->TotalLength, length);
    // Compares the whole tuple byte by byte, which covers the header with the new table index 5 as
    // well as the values.
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(derived), reinterpret_cast<uint8_t *>(derived) + length),
              expected);
    FreeHeapTuple(&m_Context, derived);

    // The source has dimensions 0 to 2, so 3 is the first index out of range.
    const Le16 beyond[] = {FieldIdOf(3)};
    EXPECT_EQ(PopulateTupleByDimensions(&m_Context, reinterpret_cast<QvTuple *>(source.data()), 5, 1, beyond,
                                        &derived),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Invalid input dimesnion index:3, max:3"));
}
} // namespace
