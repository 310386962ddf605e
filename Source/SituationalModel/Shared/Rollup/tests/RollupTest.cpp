// Rollups on a real bus: the receiver builds them after its record dispositions and throws them in
// order; what field, attribute and parameter specifications put into the new event, tree ids from
// process ids, patterns recorded for a tree, and that one failing rollup stops them all.
#include <gtest/gtest.h>

#include "ModelBus.h"
#include "Uid.h"

namespace {

using namespace ModelSample;

// Write events go to disposition 0, Process events to disposition 1; rollups reach the recorder.
Json Routes()
{
    return {{"Write", {{{"filter", "pass"}, {"pass", {{{"sync", "SMReceiver"}, {"value", 0}}}}}}},
            {"Process", {{{"filter", "pass"}, {"pass", {{{"sync", "SMReceiver"}, {"value", 1}}}}}}},
            {"Rolled", {{{"filter", "pass"}, {"pass", {{{"sync", "recorder"}}}}}}}};
}

const Json RECEIVER = {{{"class", "SMReceiver"}}};

// Rolled events create a missing tree id and may take one from a parent, and accept patterns.
const Json UID_DISPOSITIONS = {
    {{"eventId", "0x30000011"},
     {"items", {{{"field", 72}, {"flags", "0x18"}}, {{"field", 74}, {"flags", "0x20"}}}}}};

// List parameters are vectors: a braced list of one Json would be taken as that Json itself.
Json Rollup(const std::vector<Json> &fields, const std::vector<Json> &attributes = {},
            const std::vector<Json> &parameters = {})
{
    return {{"eventId", "0x30000011"},
            {"fields", fields},
            {"attributes", attributes},
            {"parameters", parameters}};
}

Json Literal(const Json &bytes)
{
    return {{"value", bytes}};
}

// A Write disposition that unions the event's tags into its thing, with these rollups; a Process
// disposition with those.
Json ModelWith(const std::vector<Json> &writeRollups, const std::vector<Json> &processRollups = {})
{
    Json write = {{"records",
                   {{{"key", {{"collection", THINGS}, {"kind", 2}, {"value", {{"field", F_KEY}}}}},
                     {"type", 1},
                     {"fields", {{{"field", F_TAGS}, {"attribute", TAGS}, {"operation", 6}}}}}}},
                  {"rollups", writeRollups}};
    Json process = {{"records", Json::array()}, {"rollups", processRollups}};
    return Block(Json::array({write, process}), Json::array(), UID_DISPOSITIONS);
}

class Rollups : public ModelBusTest {
protected:
    UidState *Uids()
    {
        if (m_Uids == nullptr) {
            IObject *object = nullptr;
            EXPECT_EQ(UidFactory(nullptr, &object), STATUS_SUCCESS);
            EXPECT_EQ(QueryInterfaceAs(object, &m_Uids), STATUS_SUCCESS);
            object->Release();
        }
        return m_Uids;
    }

    void TearDown() override
    {
        if (m_Uids != nullptr) {
            m_Uids->Release();
        }
        ModelBusTest::TearDown();
    }

    void WriteThing(uint64_t key, std::optional<uint64_t> link = {}, ITagCollection *tags = nullptr)
    {
        uint64_t linked = link.value_or(0);
        Throw(E_WRITE, EventFields(F_KEY, &key, F_LINK, link ? &linked : nullptr, F_TAGS,
                                   tags != nullptr ? &tags : nullptr)
                           .data());
    }

    UidState *m_Uids = nullptr;
};

TEST_F(Rollups, FieldsAreCopiedOrSkipped)
{
    // The name is absent and skipped; the link is not a field of the new type and ignored.
    const Json fields = {{{"source", F_NAME}, {"target", F_NAME}},
                         {{"source", F_KEY}, {"target", F_KEY}},
                         {{"source", F_KEY}, {"target", F_LINK}}};
    ASSERT_EQ(Build(Source(ModelWith({Rollup(fields)}), Routes(), RECEIVER)), STATUS_SUCCESS) << TraceLog();
    WriteThing(5);
    std::vector<RecordedEvent> rolled = Recorded();
    ASSERT_EQ(rolled.size(), 1u) << TraceLog();
    EXPECT_EQ(rolled[0].EventId, E_ROLLED);
    EXPECT_EQ(rolled[0].U64(F_KEY), 5u);
    EXPECT_FALSE(rolled[0].Has(F_NAME));
}

TEST_F(Rollups, TreeIdsFromProcessIds)
{
    const Json withParent = {{{"source", F_PROCESS}, {"parent", F_PARENT}, {"target", F_TREE}}};
    const Json withoutParent = {{{"source", F_PROCESS}, {"target", F_TREE}}};
    struct Case {
        const char *Name;
        const Json &Fields;
        uint64_t Process;
        std::optional<uint64_t> Parent;
        enum { ROOT_TREE, NEW_TREE, NONE, NOT_THROWN } Expected;
    };
    const Case cases[] = {
        {"a process with a tree id", withoutParent, 100, {}, Case::ROOT_TREE},
        {"a process without gets a new one", withoutParent, 300, {}, Case::NEW_TREE},
        {"a child takes its parent's", withParent, 200, 100, Case::ROOT_TREE},
        {"a child of a parent without gets none", withParent, 400, 500, Case::NONE},
        {"a child event without its parent field", withParent, 600, {}, Case::NOT_THROWN},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.Name);
        ASSERT_EQ(Build(Source(ModelWith({}, {Rollup(test.Fields)}), Routes(), RECEIVER)), STATUS_SUCCESS)
            << TraceLog();
        uint64_t root = 0;
        ASSERT_EQ(Uids()->GetUidForId(F_TREE, E_ROLLED, 100, &root), STATUS_SUCCESS);
        ASSERT_NE(root, 0u);
        const size_t before = Recorded().size();
        uint64_t process = test.Process;
        uint64_t parent = test.Parent.value_or(0);
        Throw(E_PROCESS, EventFields(F_PROCESS, &process, F_PARENT, test.Parent ? &parent : nullptr).data());
        std::vector<RecordedEvent> rolled = Recorded();
        if (test.Expected == Case::NOT_THROWN) {
            EXPECT_EQ(rolled.size(), before);
            EXPECT_TRUE(Logged("GetFieldPointer for eventId:30000011 failed :STATUS=0xE0000008"));
        } else {
            ASSERT_EQ(rolled.size(), before + 1);
            const uint64_t tree = rolled.back().U64(F_TREE);
            if (test.Expected == Case::ROOT_TREE) {
                EXPECT_EQ(tree, root);
            } else if (test.Expected == Case::NEW_TREE) {
                EXPECT_NE(tree, 0u);
                EXPECT_NE(tree, root);
            } else {
                EXPECT_EQ(tree, 0u);
            }
        }
        m_Uids->Release();
        m_Uids = nullptr;
        Retire();
        ClearTraceLog();
    }
}

TEST_F(Rollups, AttributesComeFromRecordsUntilAQueryFindsNone)
{
    const Json attributes = {
        {{"chain", {{{"collection", THINGS}, {"kind", 2}, {"value", {{"field", F_LINK}}}}}},
         {"columns", {TAGS}},
         {"targets", {F_TAGS}}},
        {{"chain", {{{"collection", THINGS}, {"kind", 2}, {"value", {{"field", F_KEY}}}}}},
         {"columns", {INDEX}},
         {"targets", {F_KEY}}}};
    const Json parameters = {{{"target", F_COUNTER}, {"values", {Literal({{"u32", 9}})}}}};
    ASSERT_EQ(Build(Source(ModelWith({Rollup({}, attributes, parameters)}), Routes(), RECEIVER)),
              STATUS_SUCCESS)
        << TraceLog();
    WriteThing(1, {}, Tags({7}));
    WriteThing(2, 1);
    WriteThing(3, 99); // thing 99 does not exist
    std::vector<RecordedEvent> rolled = Recorded();
    ASSERT_EQ(rolled.size(), 3u) << TraceLog();
    // Thing 2 links to thing 1, whose tags it gets, then its own index.
    EXPECT_EQ(rolled[1].TagsOf(F_TAGS), std::vector<TagValue>{7});
    EXPECT_EQ(rolled[1].U64(F_KEY), 2u);
    // Thing 3's link finds nothing: no attribute of it or of a later specification, parameters still.
    EXPECT_FALSE(rolled[2].Has(F_TAGS));
    EXPECT_FALSE(rolled[2].Has(F_KEY));
    EXPECT_EQ(rolled[2].U64(F_COUNTER), 9u);
}

TEST_F(Rollups, TagParametersAndOneFailingRollupStopsAll)
{
    const Json threeBytes = {
        {{"target", F_TAGS}, {"values", {Literal({{"hex", "010203"}}), Literal({{"u16", 5}})}}},
        {{"target", F_COUNTER}, {"values", {Literal({{"u32", 1}})}}}};
    const Json second = {{{"target", F_COUNTER}, {"values", {Literal({{"u32", 2}})}}}};
    ASSERT_EQ(
        Build(Source(ModelWith({Rollup({}, {}, threeBytes), Rollup({}, {}, second)}), Routes(), RECEIVER)),
        STATUS_SUCCESS)
        << TraceLog();
    WriteThing(1);
    std::vector<RecordedEvent> rolled = Recorded();
    ASSERT_EQ(rolled.size(), 2u) << TraceLog();
    // In order, each with exactly the configured tags, zero-extended.
    EXPECT_EQ(rolled[0].TagsOf(F_TAGS), (std::vector<TagValue>{5, 0x030201}));
    EXPECT_EQ(rolled[0].U64(F_COUNTER), 1u);
    EXPECT_EQ(rolled[1].U64(F_COUNTER), 2u);
    Retire();

    const Json nineBytes = {{{"target", F_TAGS}, {"values", {Literal({{"hex", "010203040506070809"}})}}}};
    ASSERT_EQ(
        Build(Source(ModelWith({Rollup({}, {}, second), Rollup({}, {}, nineBytes)}), Routes(), RECEIVER)),
        STATUS_SUCCESS)
        << TraceLog();
    const size_t before = Recorded().size();
    WriteThing(1, {}, Tags({4}));
    EXPECT_EQ(Recorded().size(), before);
    EXPECT_TRUE(Logged("Unexpected tag length :9"));
    EXPECT_TRUE(Logged("Failed to process a rollup:STATUS=0xE0000003"));
    // The record disposition stays.
    EXPECT_TRUE(HasRecord(THINGS, 1));
}

TEST_F(Rollups, PatternsAreRecordedForTheNewEventsTree)
{
    const Json fields = {{{"source", F_PROCESS}, {"target", F_TREE}},
                         {{"source", F_PATTERN}, {"target", F_PATTERN}}};
    const Json parameters = {{{"target", F_PATTERN}, {"values", {Literal({{"hex", "0201"}})}}}};
    ASSERT_EQ(
        Build(Source(ModelWith({}, {Rollup(fields),
                                    Rollup({{{"source", F_PROCESS}, {"target", F_TREE}}}, {}, parameters)}),
                     Routes(), RECEIVER)),
        STATUS_SUCCESS)
        << TraceLog();
    uint64_t process = 100;
    uint32_t pattern = 0xABCD;
    Throw(E_PROCESS, EventFields(F_PROCESS, &process, F_PATTERN, &pattern).data());
    std::vector<RecordedEvent> rolled = Recorded();
    ASSERT_EQ(rolled.size(), 2u) << TraceLog();
    const uint64_t tree = rolled[0].U64(F_TREE);
    ASSERT_NE(tree, 0u);
    EXPECT_EQ(rolled[0].U64(F_PATTERN), 0xABCDu);
    EXPECT_EQ(rolled[1].U64(F_PATTERN), 0x0102u);
    // The first pattern recorded for the tree stays (the disposition does not overwrite).
    uint64_t accepted = 0;
    EXPECT_EQ(Uids()->GetUidForId(F_PATTERN, E_OTHER, tree, &accepted), STATUS_SUCCESS);
    EXPECT_EQ(accepted, 0xABCDu);
}

} // namespace
