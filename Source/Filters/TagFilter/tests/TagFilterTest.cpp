#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

#include "FilterEvents.h"
#include "ObjectLifetime.h"
#include "Pool.h"
#include "TagFilter.h"

namespace {

using Tags = TagList;

// Answers and call counts are kept per query id, so the first operand and a later one need
// different ids to be told apart.
constexpr uint16_t QUERY_SUBJECT = 7;
constexpr uint16_t QUERY_OPERAND = 8;

// Tags are written as u64, the width a configuration set needs; the same entry with a u32 passes
// the block's checks but fails when the set is built.
Json TagsValue(const Tags &tags)
{
    Json entries = Json::array();
    for (TagValue tag : tags) {
        entries.push_back({{"type", TagFilterTagType}, {"value", {{"u64", tag}}}});
    }
    return {{"entries", entries}};
}

// Operand sources.
Json FieldOperand(uint16_t operation)
{
    return {{"operation", operation}, {"field", F_TAGS}};
}
Json ConfigOperand(uint16_t operation, const Tags &tags)
{
    return {{"operation", operation}, {"values", TagsValue(tags)}};
}
// The single 4-byte value is there because a query operand without values is refused. The tests
// choose the model's answer by query id alone, so its content does not matter to them.
Json QueryOperand(uint16_t operation, uint16_t query)
{
    return {{"operation", operation},
            {"query", query},
            {"values", {{"entries", {{{"type", TAG_QUERY_VALUE_BYTES}, {"value", {{"u32", 1}}}}}}}}};
}

class TagFilterTest : public FilterTest {
protected:
    std::span<const uint8_t> Compile(const Json &block)
    {
        return FilterTest::Compile("TagFilter", CLSID_TagFilter, block);
    }

    // A configured filter with the model pushed; null with the status when configuration fails.
    TagFilter *Make(std::span<const uint8_t> block, STATUS *status = nullptr)
    {
        // The pointer returned is borrowed: on success the creation reference goes to Hold, so
        // tests never release a filter made here. On failure the reference is dropped before
        // returning null.
        IObject *object = nullptr;
        EXPECT_EQ(TagFilterFactory(nullptr, &object), STATUS_SUCCESS);
        auto *filter = dynamic_cast<TagFilter *>(object);
        STATUS configured = filter->SetConfiguration(block.data(), block.size());
        if (status != nullptr) {
            *status = configured;
        }
        if (QV_FAILED(configured)) {
            object->Release();
            return nullptr;
        }
        // The parameter is a void pointer, so the cast to the interface must be made here. Without
        // it the address of the model object itself would be passed, which need not be the address
        // of its ISituationalModelQuery part.
        EXPECT_EQ(filter->ReceiveInterface(CLSID_SituationalModel, IID_ISituationalModelQuery,
                                           static_cast<ISituationalModelQuery *>(m_Model)),
                  STATUS_SUCCESS);
        Hold(object);
        return filter;
    }
    TagFilter *Make(const Json &block) { return Make(Compile(block)); }

    // An event whose tags field holds the tags (none: absent, or a null collection), evaluated once.
    uint8_t Evaluate(TagFilter *filter, std::optional<Tags> eventTags, bool nullTags = false)
    {
        // Three states of the field are kept apart: nullopt leaves it out of the event, an empty
        // list gives a collection without tags, and nullTags gives a field whose collection
        // pointer is null.
        FilterEventValues values;
        values.Tags = eventTags;
        values.NullTags = nullTags;
        return FilterTest::Evaluate(filter, values);
    }
};

struct RefusalRow {
    const char *Name;
    Json Block;
    STATUS Status;
    const char *Message;
};

// Each row has one fault and must be refused twice with the same status: by SetConfiguration,
// which also logs the message, and by the check that the build runs.
TEST_F(TagFilterTest, RefusesFaultyBlocksWithTheirMessages)
{
    const Tags one = {5};
    const Json ok = ConfigOperand(0, one);
    // Type 3 is right for a configuration tag but unknown for a query value, where only 1 and 2
    // exist. The tag rows below do the reverse and put type 1 where a tag is expected.
    const Json badQueryType = {{"query", 3},
                               {"values", {{"entries", {{{"type", 3}, {"value", {{"u32", 1}}}}}}}}};
    const Json emptyQueryValue = {{"query", 3}, {"values", {{"entries", {{{"type", 2}}}}}}};
    const Json badTagType = {{"values", {{"entries", {{{"type", 1}, {"value", {{"u64", 1}}}}}}}}};
    const Json emptyTag = {{"values", {{"entries", {{{"type", 3}}}}}}};
    // In the rows about an operand, a good operand 0 comes first and the fault is in operand 1,
    // which is the index the log must name. Operation 5 is the first value past
    // TAG_OP_NOT_IN_LIMITS, and one operand is just below the minimum of two.
    const std::vector<RefusalRow> rows = {
        {"version",
         {{"version", 3}, {"operands", {ok, ok}}},
         STATUS_QV_UNSUPPORTED_CONTENT,
         "Filter config contains invalid version 3, expected 2"},
        {"one operand",
         {{"operands", {ok}}},
         STATUS_QV_UNSUPPORTED_CONTENT,
         "Filter config contains invalid operand count1"},
        {"operation",
         {{"operands", {ok, ConfigOperand(5, one)}}},
         STATUS_QV_INVALID_CONTENT,
         "Filter config contains invalid operation"},
        {"query and field",
         {{"operands", {ok, {{"query", 3}, {"field", 30}}}}},
         STATUS_QV_INVALID_CONTENT,
         "FieldId must be eFIInvalidField when QueryId is specified"},
        {"query without values",
         {{"operands", {ok, {{"query", 3}}}}},
         STATUS_QV_INVALID_CONTENT,
         "QueryValues expected"},
        {"query value type",
         {{"operands", {ok, badQueryType}}},
         STATUS_QV_INVALID_CONTENT,
         "Invalid tag value type: 3"},
        {"empty query value",
         {{"operands", {ok, emptyQueryValue}}},
         STATUS_QV_INVALID_CONTENT,
         "Invalid, empty query value"},
        {"field with values",
         {{"operands", {ok, {{"field", 30}, {"values", TagsValue(one)}}}}},
         STATUS_QV_INVALID_CONTENT,
         "Invalid to also specify values when a FieldId is specified"},
        {"no source",
         {{"operands", {ok, Json::object()}}},
         STATUS_QV_INVALID_CONTENT,
         "Expected configuration tags"},
        {"no tags",
         {{"operands", {ok, {{"values", {{"entries", Json::array()}}}}}}},
         STATUS_QV_INVALID_CONTENT,
         "At least 1 tag expected"},
        {"tag type",
         {{"operands", {ok, badTagType}}},
         STATUS_QV_INVALID_CONTENT,
         "TagFilterTagType expected, received: 1"},
        {"empty tag", {{"operands", {ok, emptyTag}}}, STATUS_QV_INVALID_CONTENT, "Invalid, empty tag value"},
    };
    for (const RefusalRow &row : rows) {
        SCOPED_TRACE(row.Name);
        // Many rows share a status and so the same closing message; without clearing, a message
        // left by an earlier row would satisfy this one.
        ClearTraceLog();
        STATUS status = STATUS_SUCCESS;
        EXPECT_EQ(Make(Compile(row.Block), &status), nullptr);
        EXPECT_EQ(status, row.Status);
        EXPECT_TRUE(Logged(row.Message));
        EXPECT_TRUE(Logged("Failed to validate filter configuration:  " + StatusText(row.Status)));
        // The version and operand count rows have the other status: they concern the block as a
        // whole, so no operand is named.
        if (row.Status == STATUS_QV_INVALID_CONTENT) {
            EXPECT_TRUE(Logged("Invalid operand;1"));
        }
        // The build's check, bounded by the blob, refuses it alike.
        std::span<const uint8_t> block = Compile(row.Block);
        // The range is taken after the compile above, so that it describes the blob holding this
        // very block.
        ConfigBlobRange blob = Blob();
        EXPECT_EQ(CheckTagFilterConfig(block.data(), block.size(), &blob), row.Status);
    }
    // A default span gives a null pointer and size 0, the case in which there is no block to read
    // at all.
    STATUS status = STATUS_SUCCESS;
    EXPECT_EQ(Make(std::span<const uint8_t>(), &status), nullptr);
    EXPECT_EQ(status, STATUS_QV_INVALID_CONTENT);
    EXPECT_TRUE(Logged("Filter received null or empty configuration"));
}

// Tag width is looked at only when the sets are built, so a block can pass the check and still
// fail SetConfiguration. The second half makes the allocation for a good block fail instead.
TEST_F(TagFilterTest, ConfigurationTagsOfTheWrongWidthFailConfiguration)
{
    const Json narrow = {{"values", {{"entries", {{{"type", 3}, {"value", {{"u32", 1}}}}}}}}};
    std::span<const uint8_t> block = Compile({{"operands", {FieldOperand(0), narrow}}});
    EXPECT_EQ(CheckTagFilterConfig(block.data(), block.size(), nullptr), STATUS_SUCCESS);
    STATUS status = STATUS_SUCCESS;
    EXPECT_EQ(Make(block, &status), nullptr);
    EXPECT_EQ(status, STATUS_QV_INVALID_CONTENT);
    EXPECT_TRUE(Logged("Could not populate tag set: " + StatusText(STATUS_QV_INVALID_CONTENT)));
    EXPECT_TRUE(Logged("InstantiateConfigTagSet failed:" + StatusText(STATUS_QV_INVALID_CONTENT)));

    std::span<const uint8_t> good = Compile({{"operands", {FieldOperand(0), ConfigOperand(0, {1})}}});
    IObject *object = nullptr;
    ASSERT_EQ(TagFilterFactory(nullptr, &object), STATUS_SUCCESS);
    // Armed after the factory has run, so that creating the filter cannot use up the fault and it
    // strikes inside SetConfiguration.
    PoolFaults::FailNth(1);
    status = dynamic_cast<TagFilter *>(object)->SetConfiguration(good.data(), good.size());
    // This also runs the destructor on a filter whose configuration stopped halfway.
    object->Release();
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(Logged("Failed to allocate config tag values"));
    // The fault setting outlives the filter, so it is cleared before other tests allocate.
    PoolFaults::Reset();
}

// One relation between a subject set and an operand set.
struct RelationRow {
    // Subject is the set of the first operand and Operand that of the second, which carries the
    // operation. Subset thus means that Subject lies within Operand.
    uint16_t Operation;
    Tags Subject;
    Tags Operand;
    uint8_t Passes;
};

// Runs the 11 relations over 5 source pairs, 55 filters in all, so that a relation gives the same
// result wherever its sets come from.
TEST_F(TagFilterTest, EachOperationOverEverySourcePair)
{
    // Its low 32 bits equal the small tag 2. If tags were cut to 32 bits, {1, 2} would equal {1,
    // 2, large} and be a superset of {large}, and both rows expecting 0 would fail.
    const TagValue large = 0x0000000100000002; // beyond the 512 small tags
    // For limits, one member inside is enough: with 10 and 700, the 600 in {5, 600} passes
    // although 5 is too low. {5, 800} spans the whole range but has no member in it, so
    // overlapping ranges do not count. {7} against {7} shows that both limits are inclusive and
    // may come from a single tag.
    const std::vector<RelationRow> rows = {
        {TAG_OP_EQUAL, {1, 2, large}, {1, 2, large}, 1},
        {TAG_OP_EQUAL, {1, 2}, {1, 2, large}, 0},
        {TAG_OP_SUBSET, {2, large}, {1, 2, large}, 1},
        {TAG_OP_SUBSET, {2, 3}, {1, 2, large}, 0},
        {TAG_OP_SUPERSET, {1, 2, large}, {large}, 1},
        {TAG_OP_SUPERSET, {1, 2}, {large}, 0},
        {TAG_OP_IN_LIMITS, {5, 600}, {10, 700}, 1},
        {TAG_OP_IN_LIMITS, {5, 800}, {10, 700}, 0},
        {TAG_OP_IN_LIMITS, {7}, {7}, 1},
        {TAG_OP_NOT_IN_LIMITS, {5, 800}, {10, 700}, 1},
        {TAG_OP_NOT_IN_LIMITS, {5, 600}, {10, 700}, 0},
    };
    enum Source { Field, Query, Config };
    // Field cannot stand on both sides, as both operands would read the same F_TAGS and the second
    // would overwrite the event's tags.
    const std::vector<std::pair<Source, Source>> pairs = {
        {Field, Config}, {Field, Query}, {Query, Config}, {Query, Field}, {Config, Field}};
    for (const RelationRow &row : rows) {
        for (auto [subjectSource, operandSource] : pairs) {
            SCOPED_TRACE(testing::Message()
                         << "operation " << row.Operation << " subject " << subjectSource << " operand "
                         << operandSource << " first tag " << row.Subject[0]);
            // Stays empty for the pair of query and configuration, so the event then has no tags
            // field and the evaluation must manage without it.
            std::optional<Tags> eventTags;
            // Besides returning the operand's JSON, this puts the tags where the operand will look
            // for them: in the event or in the model's answer for the query. Both calls must
            // therefore come before the evaluation.
            auto operand = [&](Source source, uint16_t operation, const Tags &tags, uint16_t query) -> Json {
                switch (source) {
                case Field:
                    eventTags = tags;
                    return FieldOperand(operation);
                case Query:
                    m_Model->Answers[query] = ModelAnswer{tags};
                    return QueryOperand(operation, query);
                default:
                    return ConfigOperand(operation, tags);
                }
            };
            Json subject = operand(subjectSource, 0, row.Subject, QUERY_SUBJECT);
            Json other = operand(operandSource, row.Operation, row.Operand, QUERY_OPERAND);
            TagFilter *filter = Make(Json{{"operands", {subject, other}}});
            ASSERT_NE(filter, nullptr);
            EXPECT_EQ(Evaluate(filter, eventTags), row.Passes);
        }
    }
}

// Wherever both sets are readable and not empty, the subject {1} lies within the limits 1 to 9 and
// would give 1. A result of 0 with answer 0 therefore proves that the failure decided, and answer
// 1 shows that the configured value is used and not a fixed 0.
TEST_F(TagFilterTest, FailuresGiveTheConfiguredAnswer)
{
    struct Row {
        const char *Name;
        ModelAnswer Subject;        // of query QUERY_SUBJECT
        std::optional<Tags> Limits; // the event's tags; none: absent
        const char *Message;        // null: none expected
    };
    // The third and fourth values of a ModelAnswer are its row and column counts, and the second
    // replaces the cell by raw bytes, here 4 where a 64-bit pointer needs 8. The last row has a
    // tags field that is present but empty: no limits can be drawn from it, which counts as a
    // failure without a message.
    const std::vector<Row> rows = {
        {"no record", ModelAnswer{}, Tags{1, 9}, nullptr},
        {"two rows", ModelAnswer{Tags{1}, std::nullopt, 2}, Tags{1, 9}, "Row count is not 1 (2)"},
        {"two columns", ModelAnswer{Tags{1}, std::nullopt, 1, 2}, Tags{1, 9}, "Column count is not 1 (2)"},
        {"cell not a pointer", ModelAnswer{std::nullopt, std::vector<uint8_t>(4)}, Tags{1, 9},
         "Incorrect size, expected pointer"},
        {"event without tags", ModelAnswer{Tags{1}}, std::nullopt, "Unable to get field id 30 from event"},
        {"empty limits", ModelAnswer{Tags{1}}, Tags{}, nullptr},
    };
    for (uint16_t answer : {0, 1}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(testing::Message() << row.Name << " answer " << answer);
            ClearTraceLog();
            m_Model->Answers[QUERY_SUBJECT] = row.Subject;
            // Subject from the model, limits from the event: a failure on either side.
            TagFilter *filter =
                Make(Json{{"answerOnFailure", answer},
                          {"operands", {QueryOperand(0, QUERY_SUBJECT), FieldOperand(TAG_OP_IN_LIMITS)}}});
            ASSERT_NE(filter, nullptr);
            EXPECT_EQ(Evaluate(filter, row.Limits), answer);
            if (row.Message != nullptr) {
                EXPECT_TRUE(Logged(row.Message)) << TraceLog();
            }
        }
    }
}

TEST_F(TagFilterTest, NullCollectionAndMissingModelGiveTheConfiguredAnswer)
{
    for (uint16_t answer : {0, 1}) {
        ClearTraceLog();
        TagFilter *byField =
            Make(Json{{"answerOnFailure", answer}, {"operands", {FieldOperand(0), ConfigOperand(0, {1})}}});
        ASSERT_NE(byField, nullptr);
        EXPECT_EQ(Evaluate(byField, std::nullopt, true), answer);
        EXPECT_TRUE(Logged("NULL tags in field 30"));

        // Made without Make, which would push the model. The configuration itself must still
        // succeed, as a missing model shows only at evaluation.
        IObject *object = nullptr;
        ASSERT_EQ(TagFilterFactory(nullptr, &object), STATUS_SUCCESS);
        auto *unwired = dynamic_cast<TagFilter *>(object);
        std::span<const uint8_t> block =
            Compile({{"answerOnFailure", answer},
                     {"operands", {QueryOperand(0, QUERY_SUBJECT), ConfigOperand(0, {1})}}});
        ASSERT_EQ(unwired->SetConfiguration(block.data(), block.size()), STATUS_SUCCESS);
        // This answer would make the relation true, so a 0 with answer 0, together with the call
        // count of 0, shows that the model was not reached.
        m_Model->Answers[QUERY_SUBJECT] = ModelAnswer{Tags{1}};
        EXPECT_EQ(Evaluate(unwired, Tags{1}), answer);
        EXPECT_EQ(m_Model->Calls[QUERY_SUBJECT], 0);
        object->Release();
    }
}

// With the tag 2 the equality to {1} is false, while the subset of {1, 2} would hold; the result
// is 0 and the query is not sent. With the tag 1 both hold, and the model is asked once.
TEST_F(TagFilterTest, AFalseRelationEndsTheEvaluation)
{
    m_Model->Answers[QUERY_OPERAND] = ModelAnswer{Tags{1, 2}};
    TagFilter *filter = Make(Json{
        {"operands",
         {FieldOperand(0), ConfigOperand(TAG_OP_EQUAL, {1}), QueryOperand(TAG_OP_SUBSET, QUERY_OPERAND)}}});
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(Evaluate(filter, Tags{2}), 0);
    EXPECT_EQ(m_Model->Calls[QUERY_OPERAND], 0);
    EXPECT_EQ(Evaluate(filter, Tags{1}), 1);
    EXPECT_EQ(m_Model->Calls[QUERY_OPERAND], 1);
}

// Checks the raw key bytes that the model receives, in the order of the configured entries, and
// then a key that cannot be built.
TEST_F(TagFilterTest, QueryKeysComeFromEventFieldsAndTheConfiguration)
{
    auto fieldKey = [](uint16_t field) {
        return Json{{"type", TAG_QUERY_VALUE_FIELD}, {"value", {{"u16", field}}}};
    };
    Json entries = {fieldKey(F_U32),
                    fieldKey(F_U16),
                    fieldKey(F_STRING),
                    fieldKey(F_BUFFER),
                    {{"type", TAG_QUERY_VALUE_BYTES}, {"value", {{"hex", "aabb"}}}}};
    m_Model->Answers[QUERY_SUBJECT] = ModelAnswer{Tags{4}};
    TagFilter *filter = Make(Json{{"operands",
                                   {{{"query", QUERY_SUBJECT}, {"values", {{"entries", entries}}}},
                                    ConfigOperand(TAG_OP_EQUAL, {4})}}});
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(Evaluate(filter, Tags{}), 1);
    // Integers arrive in little-endian order at the width of their field: four bytes for the u32
    // 0x01020304, two for the u16 2. The string is UTF-16 without a terminator, and the buffer and
    // the configured hex bytes come unchanged.
    const std::vector<std::vector<uint8_t>> expected = {
        {4, 3, 2, 1}, {2, 0}, {'c', 0, 'm', 0, 'd', 0}, {9, 8, 7}, {0xaa, 0xbb}};
    EXPECT_EQ(m_Model->Values, expected);

    // A key field the event lacks: the answer on failure, and the model is not asked.
    TagFilter *lacking =
        Make(Json{{"answerOnFailure", 1},
                  {"operands",
                   {{{"query", QUERY_SUBJECT}, {"values", {{"entries", {fieldKey(F_BUFFER_16)}}}}},
                    ConfigOperand(TAG_OP_EQUAL, {5})}}});
    ASSERT_NE(lacking, nullptr);
    // The first filter has already used this query, so the count is compared with its value before
    // the call and not with 0. The model would still answer {4}, which does not equal {5} and
    // would give 0; the expected 1 can only be the answer on failure.
    const int calls = m_Model->Calls[QUERY_SUBJECT];
    EXPECT_EQ(Evaluate(lacking, Tags{}), 1);
    EXPECT_EQ(m_Model->Calls[QUERY_SUBJECT], calls);
    EXPECT_TRUE(Logged("Unable to get field id 21 from event"));
    EXPECT_TRUE(Logged("GetValue failed with status " + StatusText(STATUS_QV_FIELD_ABSENT)));
}

// Relies on exact reference counts: a refused lookup or a refused push must leave no reference
// behind, or the counts at the end would be too high.
TEST_F(TagFilterTest, InterfacesAndPushedModel)
{
    IObject *object = nullptr;
    ASSERT_EQ(TagFilterFactory(nullptr, &object), STATUS_SUCCESS);
    for (uint32_t id : {IID_IObject, IID_IConfigurable, IID_IFilter, IID_IReceiveInterface}) {
        void *found = nullptr;
        EXPECT_EQ(object->QueryInterface(id, &found), STATUS_SUCCESS) << id;
        // Each successful lookup adds a reference to the same object; unless it is dropped here,
        // the last Release below would not reach 0.
        static_cast<IObject *>(object)->Release();
    }
    void *none = nullptr;
    EXPECT_EQ(object->QueryInterface(IID_IActor, &none), STATUS_NOINTERFACE);
    auto *filter = dynamic_cast<TagFilter *>(object);
    EXPECT_EQ(filter->ReceiveInterface(CLSID_Uid, IID_ISituationalModelQuery, m_Model),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Bad class / interface ID in ReceiveInterface: 800003fd 000007d1"));
    // The filter holds the model until it goes.
    EXPECT_EQ(filter->ReceiveInterface(CLSID_SituationalModel, IID_ISituationalModelQuery,
                                       static_cast<ISituationalModelQuery *>(m_Model)),
              STATUS_SUCCESS);
    // Adding and releasing a reference reads the count without changing it: 2 is the fixture's
    // reference and the filter's, and 1 remains once the filter is gone.
    m_Model->AddRef();
    EXPECT_EQ(m_Model->Release(), 2);
    EXPECT_EQ(object->Release(), 0);
    m_Model->AddRef();
    EXPECT_EQ(m_Model->Release(), 1);
}

} // namespace
