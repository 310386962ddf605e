// The manifest and route look-ups over a compiled blob, and the value sizes of field types.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ConfigSample.h"
#include "EventManifest.h"
#include "Trace.h"
#include "TraceLogCapture.h"

namespace {
// Gives each test a freshly compiled sample manifest and a running capture of error traces.
class Manifest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The capture starts before the blob is compiled, so errors logged while the sample is set
        // up land in it too.
        m_Trace.emplace(TRACE_ERROR);
        m_Copy = std::make_unique<FixedUpCopy>(CompileSample(SampleConfigSource()));
        ASSERT_TRUE(m_Copy->Valid());
    }
    void TearDown() override { m_Trace.reset(); }
    const EventInfoManifest &Events() const { return m_Copy->Root().Manifest; }

    std::optional<TraceLogCapture> m_Trace;
    std::unique_ptr<FixedUpCopy> m_Copy;
};

// Covers the flagged types by hand and the base types from a table, and checks that the error is
// logged exactly when the size is 0.
TEST(FieldTypeSize, EveryKindOfType)
{
    struct Case {
        uint16_t Type;
        uint32_t Size;
    };
    std::vector<Case> cases = {// Strings, buffers and the 16-byte buffer type are held as 16-byte values.
                               {0xA006, 16},
                               {0xA031, 16},
                               {0xA032, 16},
                               {0x2000, 16},
                               {0xC00F, 16},
                               {0xC013, 16},
                               {0xC02A, 16},
                               {0xD011, 16},
                               {0xD02D, 16},
                               {0x4000, 16},
                               {0x8029, 16},
                               // Collections are a reference.
                               {0x8817, 8},
                               {0x8825, 8},
                               {0x0800, 8},
                               // Neither: no size.
                               {0, 0},
                               {51, 0},
                               {0x1000, 0},
                               {0x8001, 0},
                               {0x8033, 0},
                               {0xFFFF & ~0x6800, 0}};
    // Indexed by type number like the table under test, but written out in full so that the two
    // are independent. Element 0 is a filler, because type 0 already has a case above.
    const uint32_t BASE_SIZES[51] = {0, 8, 8, 4, 4, 8, 0, 4, 4, 0, 8, 2, 1, 8, 8, 0, 4,
                                     0, 8, 0, 0, 1, 8, 0, 0, 4, 0, 0, 4, 2, 8, 0, 0, 0,
                                     0, 0, 0, 0, 0, 8, 8, 0, 0, 0, 4, 0, 2, 0, 4, 0, 0};
    for (uint16_t type = 1; type <= 50; type++) {
        cases.push_back({type, BASE_SIZES[type]});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Type);
        // A new capture for each case keeps the message count from including earlier cases.
        TraceLogCapture trace(TRACE_ERROR);
        EXPECT_EQ(GetBaseFieldTypeSize(c.Type), c.Size);
        char message[64];
        snprintf(message, sizeof(message), "Bad field type in GetBaseFieldTypeSize: 0x%08x", c.Type);
        EXPECT_EQ(trace.Count(message), c.Size == 0 ? 1u : 0u) << trace.Text();
    }
}

// Field 700 is the last of 701 entries, counting the unused entry 0, so 701 is the first id beyond
// the table.
TEST_F(Manifest, FieldDataByIdWithinTheTable)
{
    const FIELD_DATA *timeStamp = GetFieldData(Events(), 1);
    ASSERT_NE(timeStamp, nullptr);
    EXPECT_EQ(timeStamp->FieldType, 1);
    const FIELD_DATA *last = GetFieldData(Events(), 700);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->FieldType, 0x8817);
    EXPECT_TRUE(m_Trace->Text().empty());

    for (uint32_t id : {0u, 701u, 0xFFFFu}) {
        // Starting the capture again drops what came before, so a count of 1 belongs to this id
        // alone.
        m_Trace.emplace(TRACE_ERROR);
        EXPECT_EQ(GetFieldData(Events(), id), nullptr) << id;
        EXPECT_EQ(m_Trace->Count("Bad field ID in GetFieldData: " + std::to_string(id)), 1u)
            << m_Trace->Text();
        m_Trace.reset();
    }
}

// Follows a field id through to its size: field 15 has type 0xA006, a string or buffer type, hence
// 16, and field 140 gives 4.
TEST_F(Manifest, FieldTypeAndSizeById)
{
    uint16_t type = 0;
    // A start value that no type has as its size, so a look-up that failed to write its output
    // would show.
    uint32_t size = 99;
    EXPECT_EQ(GetFieldTypeByFieldId(Events(), 15, &type), STATUS_SUCCESS);
    EXPECT_EQ(type, 0xA006);
    EXPECT_EQ(GetFieldSizeByFieldId(Events(), 15, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(GetFieldSizeByFieldId(Events(), 140, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 4u);

    // The failing calls must overwrite the results left by the successful ones: the type becomes
    // 0x8033, the unknown type, and the size drops from 4 to 0.
    EXPECT_EQ(GetFieldTypeByFieldId(Events(), 701, &type), STATUS_QV_UNSUPPORTED_LENGTH);
    EXPECT_EQ(type, 0x8033);
    EXPECT_EQ(GetFieldSizeByFieldId(Events(), 701, &size), STATUS_QV_UNSUPPORTED_LENGTH);
    EXPECT_EQ(size, 0u);
    // Once per look-up.
    EXPECT_EQ(m_Trace->Count("Could not get manifest field data from event bus"), 2u) << m_Trace->Text();
}

// Checks the field list and the attribute bytes of listed events, then that absent ids are refused
// by both look-ups.
TEST_F(Manifest, EventTypeDataAndAttributes)
{
    uint16_t count = 0;
    const EventFieldEntry *fields = nullptr;
    ASSERT_EQ(GetEventTypeData(Events(), 0x31000246, &count, &fields), STATUS_SUCCESS);
    ASSERT_EQ(count, 4);
    EXPECT_EQ(fields[0].FieldId, 140);
    EXPECT_EQ(fields[1].FieldId, 700);
    EXPECT_EQ(fields[1].Flags, EVENT_FIELD_OPTIONAL);

    // Neither byte is 9 in the sample entry, so a look-up that left them unwritten would fail.
    uint8_t a = 9, b = 9;
    ASSERT_EQ(GetEventTypeAttributes(Events(), 0x300000B6, &a, &b), STATUS_SUCCESS);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 1);
    // The two types that share a type number stay apart.
    ASSERT_EQ(GetEventTypeAttributes(Events(), 0x30800246, &a, &b), STATUS_SUCCESS);
    EXPECT_EQ(a, 0);
    ASSERT_EQ(GetEventTypeAttributes(Events(), 0x31000246, &a, &b), STATUS_SUCCESS);
    EXPECT_EQ(a, 2);

    // 0 and 0xFFFFFFFF are the ends of the id range. 0x30000246 shares its low digits with two
    // listed ids, so comparing only part of the id would find a false match.
    for (uint32_t absent : {0u, 0x30000246u, 0x308000ABu, 0xFFFFFFFFu}) {
        EXPECT_EQ(GetEventTypeData(Events(), absent, &count, &fields), STATUS_NOT_FOUND) << absent;
        EXPECT_EQ(GetEventTypeAttributes(Events(), absent, &a, &b), STATUS_NOT_FOUND) << absent;
    }
}

// Field 140 is in the list of event 0x31000246 but not in this one, which shows that the search
// stays within the given type. Field 600 shows that flags combine.
TEST_F(Manifest, FieldOfAnEventType)
{
    const EventTypeEntry *numbered = FindEventType(Events(), 0x300000B6);
    ASSERT_NE(numbered, nullptr);
    const EventFieldEntry *upid = FindEventField(*numbered, 2);
    ASSERT_NE(upid, nullptr);
    EXPECT_EQ(upid->ProtobufNumber, 2);
    EXPECT_EQ(upid->Flags, EVENT_FIELD_OPTIONAL);
    EXPECT_EQ(FindEventField(*numbered, 600)->Flags, EVENT_FIELD_OPTIONAL | EVENT_FIELD_ON_REQUEST);
    EXPECT_EQ(FindEventField(*numbered, 140), nullptr);
}

// The keys are 3, 6 and so on up to 3000. Trying every number from 0 to 3003 covers each key, both
// numbers in each gap, and values below the first and above the last key.
TEST(FindAscending, EveryKeyAndEveryGap)
{
    std::vector<ConfigU32> ids;
    for (uint32_t i = 1; i <= 1000; i++) {
        ids.push_back(ConfigU32{i * 3});
    }
    auto keyOf = [](const ConfigU32 &id) { return id.Value; };
    for (uint32_t key = 0; key <= 3003; key++) {
        const ConfigU32 *found = FindAscending(std::span<const ConfigU32>(ids), key, keyOf);
        // 0 and 3003 are multiples of 3 but are not in the list, hence the two extra conditions.
        if (key % 3 == 0 && key != 0 && key <= 3000) {
            ASSERT_NE(found, nullptr) << key;
            EXPECT_EQ(found->Value, key);
        } else {
            EXPECT_EQ(found, nullptr) << key;
        }
    }
    // An empty list must give null without reading an element.
    EXPECT_EQ(FindAscending(std::span<const ConfigU32>(), 3, keyOf), nullptr);
}
} // namespace
