// The Uid service's memory stays bounded: a tree id goes when its process's unique id is reaped,
// and a table whose ids never end (exits lost) holds no more live ids than its limit, ending the
// oldest as an exit would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "UidTestSupport.h"

using namespace UidTesting;

namespace {

constexpr uint32_t EVENT_END = 0x308004BA;

std::string Hex64(uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
    return text;
}
constexpr uint32_t LIMIT = 64;

class UidBoundsTest : public UidTest {
protected:
    void SetUp() override
    {
        UidTest::SetUp();
        if (!IsSkipped()) {
            SetUidLiveIdLimit(LIMIT);
            StartService();
        }
    }

    void TearDown() override
    {
        SetUidLiveIdLimit(0);
        UidTest::TearDown();
    }

    uint64_t UidOf(uint16_t field, uint32_t event, uint64_t id)
    {
        uint64_t uid = 0;
        EXPECT_EQ(Service()->GetUidForId(field, event, id, &uid), STATUS_SUCCESS);
        return uid;
    }

    UidServiceSizes Sizes()
    {
        UidServiceSizes sizes{};
        EXPECT_TRUE(UidGetServiceSizes(&sizes));
        return sizes;
    }

    std::vector<uint64_t> Reaped()
    {
        std::vector<uint64_t> reaped;
        for (const ThrownEvent &event : ThrownEvents()) {
            reaped.push_back(event.Field2);
        }
        return reaped;
    }
};

TEST_F(UidBoundsTest, ATreeIdGoesWhenItsProcessIsReaped)
{
    m_Source.Set(EVENT_CREATE_PROCESS, FIELD_TREEID, 0x18);
    m_Source.Set(EVENT_END, FIELD_UPID, 0x04);
    const uint64_t upid = UidOf(FIELD_UPID, EVENT_OTHER, 500);
    const uint64_t tree = UidOf(FIELD_TREEID, EVENT_CREATE_PROCESS, upid);
    uint64_t child = 0;
    ASSERT_EQ(Service()->PropagateUid(FIELD_TREEID, EVENT_CREATE_PROCESS, upid, upid + 1, &child),
              STATUS_SUCCESS);
    EXPECT_EQ(child, tree);
    EXPECT_EQ(Sizes().Trees, 2u);
    UidOf(FIELD_UPID, EVENT_END, 500);
    // Still queued: the tree id stays while the unique id resolves.
    EXPECT_EQ(UidOf(FIELD_TREEID, EVENT_OTHER, upid), tree);
    for (uint64_t id = 1; id <= 32; id++) {
        UidOf(FIELD_UPID, EVENT_END, 1000 + id);
    }
    EXPECT_EQ(Reaped(), std::vector<uint64_t>{upid});
    uint64_t gone = 1;
    EXPECT_EQ(Service()->GetUidForId(FIELD_TREEID, EVENT_OTHER, upid, &gone), STATUS_NOT_FOUND);
    EXPECT_EQ(gone, 0u);
    // The child's own entry is its own business.
    EXPECT_EQ(Sizes().Trees, 1u);
}

TEST_F(UidBoundsTest, WithoutExitsATableStopsAtItsLimit)
{
    std::vector<uint64_t> upids;
    for (uint64_t id = 1; id <= 1000; id++) {
        upids.push_back(UidOf(FIELD_UPID, EVENT_OTHER, id));
        UidOf(FIELD_UTID, EVENT_OTHER, id);
    }
    const UidServiceSizes sizes = Sizes();
    for (const UidTableSizes &table : {sizes.Upids, sizes.Utids}) {
        EXPECT_EQ(table.Live, LIMIT);
        EXPECT_LE(table.Ids, LIMIT + 32);
        EXPECT_LE(table.Uids, LIMIT + 32);
        EXPECT_EQ(table.LimitDeletions, 1000 - LIMIT);
    }
    // The oldest went first, as exits: their unique ids were reaped in order, the newest stay.
    std::vector<uint64_t> reaped = Reaped();
    ASSERT_EQ(reaped.size(), 1000 - LIMIT - 32);
    EXPECT_TRUE(std::equal(reaped.begin(), reaped.end(), upids.begin()));
    EXPECT_EQ(UidOf(FIELD_UPID, EVENT_OTHER, 1000), upids.back());
    EXPECT_EQ(UidOf(FIELD_UPID, EVENT_OTHER, 1000 - LIMIT + 1), upids[1000 - LIMIT]);
    // Logged once for a while, for each table.
    for (const char *table : {"UPID", "UTID"}) {
        EXPECT_TRUE(Logged(std::string(table) +
                           " table holds 64 live ids: id 1 ends with the oldest unique id " +
                           Hex64(upids[0]) + " (1 so far)"));
    }
    const std::string log = TraceLog();
    size_t lines = 0;
    for (size_t at = log.find("table holds"); at != std::string::npos; at = log.find("table holds", at + 1)) {
        lines++;
    }
    EXPECT_EQ(lines, 2u);
}

} // namespace
