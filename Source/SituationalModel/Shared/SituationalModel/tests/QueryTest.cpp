// Queries through the model's interface 2001 on a real bus: how definitions and values map to
// statuses, what a row holds, chains through a link, and a result set without an owner.
#include <gtest/gtest.h>

#include "ModelBus.h"
#include "ReleaseColumn.h"
#include "ResultSet.h"

namespace {

using namespace ModelSample;

Json CallerItem(const char *collection, uint16_t index)
{
    return {{"collection", collection}, {"kind", 1}, {"value", {{"index", index}}}};
}

Json QueryOf(uint16_t id, uint16_t parameters, const std::vector<Json> &chain,
             const std::vector<std::string> &columns)
{
    return {{"id", id}, {"parameterCount", parameters}, {"chain", chain}, {"columns", columns}};
}

// 1: the name, flags and tags of a thing; 2: a thing's name through a link; 3: a thing's name by
// the second of two values; 4: a chain whose second item has a literal key of its own (thing 9);
// 5: no chain.
Json QueryDefinitions()
{
    const Json chained = {{"collection", THINGS}, {"kind", 3}, {"value", {{"attribute", TARGET}}}};
    const Json literal = {{"collection", THINGS}, {"kind", 4}, {"value", {{"value", {{"u64", 9}}}}}};
    return {QueryOf(1, 1, {CallerItem(THINGS, 0)}, {NAME, FLAGS, TAGS}),
            QueryOf(2, 1, {CallerItem(LINKS, 0), chained}, {NAME}),
            QueryOf(3, 2, {CallerItem(THINGS, 1)}, {NAME}),
            QueryOf(4, 1, {CallerItem(LINKS, 0), literal}, {NAME}), QueryOf(5, 1, {}, {NAME})};
}

std::vector<uint8_t> Utf16(const std::u16string &text)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
    return std::vector<uint8_t>(bytes, bytes + text.size() * 2);
}

class Queries : public ModelBusTest {
protected:
    void SetUp() override
    {
        ModelBusTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_EQ(Build(Source(Block({}, QueryDefinitions()))), STATUS_SUCCESS) << TraceLog();
        ASSERT_EQ(StoreRecord(THINGS, 1, {{NAME, Utf16(u"one")}, {FLAGS, BytesOfU64(0xF1)}}), STATUS_SUCCESS);
        ASSERT_EQ(StoreRecord(THINGS, 9, {{NAME, Utf16(u"nine")}}), STATUS_SUCCESS);
        ASSERT_EQ(StoreRecord(LINKS, 50, {{TARGET, BytesOfU64(1)}}), STATUS_SUCCESS);
        ASSERT_EQ(StoreRecord(LINKS, 51, {{TARGET, BytesOfU64(77)}}), STATUS_SUCCESS);
        ASSERT_EQ(StoreRecord(LINKS, 52, {}), STATUS_SUCCESS);
    }

    STATUS Run(uint16_t id, const std::vector<QueryValue> &values, std::vector<ResultRow> *rows)
    {
        IResultSet *result = NewResultSet();
        STATUS status = Model()->Query(&id, uint32_t(values.size()), values.data(), 0, result);
        *rows = Rows(result);
        result->Release();
        return status;
    }
};

TEST_F(Queries, DefinitionsAndValuesMapToStatuses)
{
    const uint64_t key = 1;
    const uint32_t shortKey = 1;
    const QueryValue good{&key, sizeof(key)};
    const QueryValue tooShort{&shortKey, sizeof(shortKey)};
    struct Case {
        const char *Name;
        uint16_t Query;
        std::vector<QueryValue> Values;
        STATUS Expected;
        size_t Rows;
    };
    const Case cases[] = {
        {"a query that is configured", 1, {good}, STATUS_SUCCESS, 1},
        {"a query that is not", 6, {good}, STATUS_INVALID_PARAMETER_1, 0},
        {"a query without a chain", 5, {good}, STATUS_INVALID_PARAMETER_1, 0},
        {"no values", 1, {}, STATUS_INVALID_PARAMETER_2, 0},
        {"more values than parameters", 1, {good, good}, STATUS_INVALID_PARAMETER_2, 0},
        {"a value shorter than the index", 1, {tooShort}, STATUS_INVALID_PARAMETER_2, 0},
        // An item takes the value its index names, in validation too.
        {"the second value", 3, {tooShort, good}, STATUS_SUCCESS, 1},
        {"the second value too short", 3, {good, tooShort}, STATUS_INVALID_PARAMETER_2, 0},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.Name);
        std::vector<ResultRow> rows;
        EXPECT_EQ(Run(test.Query, test.Values, &rows), test.Expected) << TraceLog();
        EXPECT_EQ(rows.size(), test.Rows);
    }
    uint16_t id = 1;
    EXPECT_EQ(Model()->Query(&id, 1, &good, 0, nullptr), STATUS_INVALID_PARAMETER_3);
    EXPECT_TRUE(Logged("No result set"));
}

TEST_F(Queries, ARowHoldsTheColumnsOfTheRecord)
{
    std::vector<ResultRow> rows;
    ASSERT_EQ(Query(1, {1}, &rows), STATUS_SUCCESS);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Cells[0], Utf16(u"one"));
    EXPECT_EQ(rows[0].Cells[1], BytesOfU64(0xF1));
    // A tags cell holds the collection: the record has no tags, so an empty one.
    EXPECT_EQ(rows[0].Cells[2].size(), sizeof(void *));
    EXPECT_TRUE(rows[0].Tags[2].empty());
    ASSERT_EQ(Query(1, {9}, &rows), STATUS_SUCCESS);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].Cells[1].empty()); // no flags stored
    ASSERT_EQ(Query(1, {2}, &rows), STATUS_SUCCESS);
    EXPECT_TRUE(rows.empty());
}

// A second item with a key of its own: the current release makes no look-up for the first item;
// the earlier one looks its record up and keeps it, and ends the query when there is none.
TEST_F(Queries, ChainsFollowTheLinkOrEndEmpty)
{
    using Names = std::vector<std::vector<uint8_t>>; // the rows' name cells
    struct Case {
        const char *Name;
        uint16_t Query;
        uint64_t Link;
        STATUS Expected;
        Names Found;
    };
    const Case cases[] = {
        {"a link to a thing", 2, 50, STATUS_SUCCESS, {Utf16(u"one")}},
        {"a link to a thing that is not there", 2, 51, STATUS_SUCCESS, {}},
        {"a link without a target", 2, 52, STATUS_SUCCESS, {}},
        {"no link", 2, 53, STATUS_SUCCESS, {}},
        {"a second item with a key of its own after a link", 4, 50, STATUS_SUCCESS, {Utf16(u"nine")}},
        {"a second item with a key of its own without a link", 4, 53,
         ByRelease(STATUS_SUCCESS, STATUS_NOT_FOUND), ByRelease(Names{Utf16(u"nine")}, Names{})},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.Name);
        std::vector<ResultRow> rows;
        EXPECT_EQ(Query(test.Query, {test.Link}, &rows), test.Expected) << TraceLog();
        Names names;
        for (const ResultRow &row : rows) {
            names.push_back(row.Cells[0]);
        }
        EXPECT_EQ(names, test.Found);
    }
    EXPECT_TRUE(Logged(ByRelease(std::string("Query chaining with records not used"),
                                 "GetRecordByIndex failed for collection id {" + std::string(LINKS) + "}" +
                                     ":STATUS=0xC0000225")))
        << TraceLog();
}

TEST_F(Queries, AResultSetWithoutAnOwnerIsRefused)
{
    IObject *object = nullptr;
    ASSERT_EQ(ResultSetFactory(nullptr, &object), STATUS_SUCCESS);
    IResultSet *ownerless = nullptr;
    ASSERT_EQ(QueryInterfaceAs(object, &ownerless), STATUS_SUCCESS);
    object->Release();
    const uint64_t key = 1;
    const QueryValue value{&key, sizeof(key)};
    uint16_t id = 1;
    EXPECT_EQ(Model()->Query(&id, 1, &value, 0, ownerless), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Result set doesn't have the config context"));
    ownerless->Release();
}

} // namespace
