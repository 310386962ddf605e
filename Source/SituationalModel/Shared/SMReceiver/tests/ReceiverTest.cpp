// The receiver on a real bus: which records each disposition type creates, updates or deletes, what
// each field operation stores, what the tag-set operations leave, the route value and the failures
// that end an event, and that a query never answers with tags older than the record's.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "ModelBus.h"
#include "PartRecords.h"
#include "ReleaseColumn.h"
#include "Uid.h"

namespace {

using namespace ModelSample;

// Kind 2 has the receiver take the record's key from a field of the event. Other tests write their
// keys out by hand: kind 4 is a literal value, and kind 1 is an index into a query's parameters,
// which the receiver refuses in a record disposition.
Json KeyOf(uint16_t field, const char *collection = THINGS)
{
    return {{"collection", collection}, {"kind", 2}, {"value", {{"field", field}}}};
}

// The tests use operation 0 to set, 1 to set if absent, 2 to clear, 3 to increment, 10 to
// decrement, 4 and 5 for bitwise or and and, and 6, 8 and 11 on tag sets. Clearing and counting
// read nothing from the event, so the cases on COUNTER pass field 0.
Json FieldOf(uint16_t field, const char *attribute, int operation)
{
    return {{"field", field}, {"attribute", attribute}, {"operation", operation}};
}

// A list parameter is a vector: a braced list of one Json would be taken as that Json itself.
Json RecordOf(int type, const std::vector<Json> &fields, const Json &key = KeyOf(F_KEY))
{
    Json record = {{"key", key}, {"type", type}};
    // An empty list leaves the member out altogether. A deleting record (type 16) works without
    // it, while a record of type 1 is refused.
    if (!fields.empty()) {
        record["fields"] = fields;
    }
    return record;
}

// Each event type of the list goes to the receiver with the route value of its position.
Json RoutesTo(std::initializer_list<const char *> events)
{
    // The value counts up from 0, so the events must stand in the order of the dispositions given
    // to Block: with {"Write", "Rolled"} a Write event uses disposition 0 and a Rolled event
    // disposition 1.
    Json routes = Json::object();
    int value = 0;
    for (const char *event : events) {
        routes[event] = {{{"filter", "pass"}, {"pass", {{{"sync", "SMReceiver"}, {"value", value++}}}}}};
    }
    return routes;
}

const Json RECEIVER = {{{"class", "SMReceiver"}}};
// Query 1: the tags of a thing; query 2: its name.
const Json QUERIES = {{{"id", 1},
                       {"parameterCount", 1},
                       {"chain", {{{"collection", THINGS}, {"kind", 1}, {"value", {{"index", 0}}}}}},
                       {"columns", {TAGS}}},
                      {{"id", 2},
                       {"parameterCount", 1},
                       {"chain", {{{"collection", THINGS}, {"kind", 1}, {"value", {{"index", 0}}}}}},
                       {"columns", {NAME}}}};

// A counter as the store keeps it: four bytes in the machine's own order, ready to compare byte
// for byte with StoredValue.
std::vector<uint8_t> U32(uint32_t value)
{
    std::vector<uint8_t> bytes(sizeof(value));
    std::memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
}

// A name is stored as two bytes a character with no terminator, so u"old" gives six bytes. Empty
// text gives an empty vector, which is also what StoredValue returns where there is no record or
// no value.
std::vector<uint8_t> Utf16(const std::u16string &text)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
    return std::vector<uint8_t>(bytes, bytes + text.size() * 2);
}

// Each test builds a configuration, throws events at the receiver and then looks at the result in
// two ways: straight in the store (HasRecord, StoredValue) or through a query, which may answer
// from the tag cache. Tests that loop over cases call Retire between them, so that each case
// starts with an empty model.
class Receiver : public ModelBusTest {
protected:
    // One Write event with a key and, when given, a name, flags and tags.
    void Write(uint64_t key, const std::optional<std::u16string> &name = {},
               std::optional<uint64_t> flags = {}, ITagCollection *tags = nullptr)
    {
        // UNICODE_STRING holds a pointer and lengths in bytes, not a copy, so this text must live
        // until Throw returns and its size is doubled: u"old" counts 6.
        std::u16string text = name.value_or(u"");
        UNICODE_STRING counted{USHORT(text.size() * 2), USHORT(text.size() * 2), text.data()};
        uint64_t bits = flags.value_or(0);
        // A null pointer leaves the field out of the event. This differs from a pointer to a null
        // collection, which TagSetOperations throws to have the tags field present but without a
        // collection.
        auto fields = EventFields(F_KEY, &key, F_NAME, name ? &counted : nullptr, F_FLAGS,
                                  flags ? &bits : nullptr, F_TAGS, tags != nullptr ? &tags : nullptr);
        Throw(E_WRITE, fields.data());
    }

    // An empty result means either no record or a record without tags; QueryFinds tells the two
    // apart. The query also leaves its answer in the tag cache, so calling this before a write
    // sets up a stale entry that the write has to drop.
    std::vector<TagValue> TagsOfThing(uint64_t key)
    {
        std::vector<ResultRow> rows;
        EXPECT_EQ(Query(1, {key}, &rows), STATUS_SUCCESS);
        return rows.size() == 1 ? rows[0].Tags[0] : std::vector<TagValue>{};
    }

    // Counts rows instead of looking at tags, so a record without tags is still found. An absent
    // record gives no row, yet the query itself succeeds.
    bool QueryFinds(uint64_t key)
    {
        std::vector<ResultRow> rows;
        EXPECT_EQ(Query(1, {key}, &rows), STATUS_SUCCESS);
        return rows.size() == 1;
    }

    // Whether the tag cache holds an answer (tags or absence) for thing key.
    bool TagsCached(uint64_t key)
    {
        SMCacheKey cacheKey;
        // The cache key takes the raw bytes of the index value, here all eight of the 64-bit key.
        // It must match the key the query stored its answer under, or the look-up misses.
        EXPECT_TRUE(SMCache::MakeKey(m_Things, TAGS_ATTRIBUTE_ID, &key, sizeof(key), &cacheKey));
        ITagCollection *tags = nullptr;
        // Success with null tags is a hit as well: it stands for a cached answer that has no
        // collection. Only the status tells it from a miss, so the pointer is not tested for the
        // result.
        const STATUS status = SituationalModel::Cache().Lookup(cacheKey, &tags);
        // Lookup adds a reference for its caller, which is given back here.
        if (tags != nullptr) {
            tags->Release();
        }
        return QV_SUCCESS(status);
    }

    // MakeKey wants the collection as a GUID, while the configurations name it by its text.
    const GUID m_Things = Guid(THINGS);
};

// Runs each record type against a store with and without thing 7, with one field disposition that
// sets the name.
TEST_F(Receiver, RecordTypesWithAndWithoutARecord)
{
    struct Case {
        int Type;
        bool Existing;
        bool RecordAfter;
        std::u16string NameAfter;
    };
    // Types 0 and 1, and 99 which has no meaning of its own, write the record whether or not it
    // exists. Type 4 changes an existing record only: {4, false} leaves no record and so no name.
    // Type 16 deletes and does not mind a missing record. Type 2 is tried on an existing record
    // only.
    const Case cases[] = {
        {1, false, true, u"new"},  {1, true, true, u"new"},  {0, false, true, u"new"},
        {0, true, true, u"new"},   {2, true, true, u"new"},  {4, false, false, u""},
        {4, true, true, u"new"},   {16, false, false, u""},  {16, true, false, u""},
        {99, false, true, u"new"}, {99, true, true, u"new"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.Type);
        SCOPED_TRACE(test.Existing);
        Json dispositions = {{{"records", {RecordOf(test.Type, {FieldOf(F_NAME, NAME, 0)})}}}};
        ASSERT_EQ(Build(Source(Block(dispositions), RoutesTo({"Write"}), RECEIVER)), STATUS_SUCCESS)
            << TraceLog();
        if (test.Existing) {
            // The old record goes straight into the store without an event, so the receiver's own
            // creating path plays no part in the setup.
            ASSERT_EQ(StoreRecord(THINGS, 7, {{NAME, Utf16(u"old")}}), STATUS_SUCCESS);
        }
        Write(7, u"new");
        EXPECT_EQ(HasRecord(THINGS, 7), test.RecordAfter);
        EXPECT_EQ(StoredValue(THINGS, 7, NAME), Utf16(test.NameAfter));
        // Thing 7 must be gone before the next case, which expects it to be absent unless the case
        // stores it itself.
        Retire();
    }
}

// A record of type 0 needs a collection whose key has a unique index. The flags changed below take
// that away from the key of LINKS, the second collection, and the event then creates nothing.
TEST_F(Receiver, UniqueTypesNeedAUniqueIndex)
{
    Json block = Block({{{"records", {RecordOf(0, {FieldOf(F_LINK, TARGET, 0)}, KeyOf(F_KEY, LINKS))}}}});
    block["schema"]["stores"][0]["collections"][1]["attributes"][0]["flags"] = 4;
    ASSERT_EQ(Build(Source(block, RoutesTo({"Write"}), RECEIVER)), STATUS_SUCCESS) << TraceLog();
    uint64_t key = 3;
    uint64_t link = 9;
    auto fields = EventFields(F_KEY, &key, F_LINK, &link);
    Throw(E_WRITE, fields.data());
    EXPECT_FALSE(HasRecord(LINKS, 3));
    // The earlier storage looks records up by a unique index only, so the look-up fails first.
    EXPECT_TRUE(Logged(ByRelease("Cannot apply an update disposition to collections with non-unique index",
                                 "FindRecordByIndex failed: STATUS=0xC0000002")))
        << TraceLog();
}

// Applies one operation to one attribute in each case, through a record of type 1, which creates
// the thing when it is absent. A case that expects a message expects the stored bytes to stay as
// they were.
TEST_F(Receiver, SimpleOperationsOnNewAndExistingValues)
{
    struct Case {
        const char *Name;
        const char *Attribute;
        uint16_t Field;
        int Operation;
        std::optional<std::vector<uint8_t>> Before; // none: no record
        std::vector<uint8_t> After;                 // the value afterwards (the old one when refused)
        const char *Message = nullptr;              // logged when the operation is refused
    };
    const std::vector<uint8_t> none;
    // On a new record the arithmetic starts from zero: an increment gives 1, or with 0x0F gives
    // 0x0F, and with 0x0F gives 0. On existing values 0xF0 or 0x0F gives 0xFF, and 0xFF and 0x0F
    // gives 0x0F. Counters stop at both ends instead of wrapping: UINT32_MAX and 0 stay and the
    // failure is logged. A decrement has no such start and fails on a new record.
    const Case cases[] = {
        {"set new", NAME, F_NAME, 0, {}, Utf16(u"x")},
        {"set existing", NAME, F_NAME, 0, Utf16(u"old"), Utf16(u"x")},
        {"set if absent, new", NAME, F_NAME, 1, {}, Utf16(u"x")},
        {"set if absent keeps", NAME, F_NAME, 1, Utf16(u"old"), Utf16(u"old")},
        {"clear", COUNTER, 0, 2, U32(5), U32(0)},
        {"clear new", COUNTER, 0, 2, {}, U32(0)},
        {"clear a variable attribute", NAME, 0, 2, Utf16(u"old"), Utf16(u"old"),
         "Unsupported STM attribute type (3)"},
        {"increment new", COUNTER, 0, 3, {}, U32(1)},
        {"increment", COUNTER, 0, 3, U32(5), U32(6)},
        {"increment at the top", COUNTER, 0, 3, U32(UINT32_MAX), U32(UINT32_MAX),
         "Arithmetic overflow incrementing attribute {5ad0e000-0000-4000-8000-0000000000a1} for UPID 7"},
        {"or new", FLAGS, F_FLAGS, 4, {}, BytesOfU64(0x0F)},
        {"or", FLAGS, F_FLAGS, 4, BytesOfU64(0xF0), BytesOfU64(0xFF)},
        {"and new", FLAGS, F_FLAGS, 5, {}, BytesOfU64(0)},
        {"and", FLAGS, F_FLAGS, 5, BytesOfU64(0xFF), BytesOfU64(0x0F)},
        {"decrement", COUNTER, 0, 10, U32(5), U32(4)},
        {"decrement at zero", COUNTER, 0, 10, U32(0), U32(0),
         "Arithmetic failure (STATUS=0xC0000095) decrementing attribute "
         "{5ad0e000-0000-4000-8000-0000000000a1} for "
         "UPID 7"},
        {"decrement new", COUNTER, 0, 10, {}, none, "Attempted to allocate non-existent attribute"},
        {"an unknown operation", NAME, F_NAME, 12, Utf16(u"old"), Utf16(u"old"),
         "Processing field disposition failed:STATUS=0xC0000001"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.Name);
        Json dispositions = {
            {{"records", {RecordOf(1, {FieldOf(test.Field, test.Attribute, test.Operation)})}}}};
        ASSERT_EQ(Build(Source(Block(dispositions), RoutesTo({"Write"}), RECEIVER)), STATUS_SUCCESS)
            << TraceLog();
        if (test.Before) {
            ASSERT_EQ(StoreRecord(THINGS, 7, {{test.Attribute, *test.Before}}), STATUS_SUCCESS);
        }
        // One event serves every case: it carries both a name and flags, and the disposition picks
        // the field it needs, or none.
        Write(7, u"x", 0x0F);
        EXPECT_EQ(StoredValue(THINGS, 7, test.Attribute), test.After);
        // A refused operation leaves the record unwritten: a new one is not created.
        EXPECT_EQ(HasRecord(THINGS, 7), test.Before.has_value() || test.Message == nullptr);
        if (test.Message != nullptr) {
            EXPECT_TRUE(Logged(test.Message));
        }
        Retire();
        ClearTraceLog();
    }
}

// The trace line prints the key in hexadecimal whatever its width. This one is two bytes long,
// 0x1234, and must show as 1234 with no stray bytes from beyond it. The counter is stored at its
// maximum so that a single increment brings out the line.
TEST_F(Receiver, OverflowLinesPrintAShortKeyZeroExtended)
{
    Json dispositions = {{{"records", {RecordOf(1, {FieldOf(0, COUNTER, 3)}, KeyOf(F_SHORT, SHORT_KEYS))}}}};
    ASSERT_EQ(Build(Source(Block(dispositions), RoutesTo({"Write"}), RECEIVER)), STATUS_SUCCESS)
        << TraceLog();
    ASSERT_EQ(StoreRecord(SHORT_KEYS, 0x1234, {{COUNTER, U32(UINT32_MAX)}}), STATUS_SUCCESS);
    // The disposition takes its key from F_SHORT, so this value names no record here.
    uint64_t key = 1;
    uint16_t shortKey = 0x1234;
    auto fields = EventFields(F_KEY, &key, F_SHORT, &shortKey);
    Throw(E_WRITE, fields.data());
    EXPECT_TRUE(Logged(
        "Arithmetic overflow incrementing attribute {5ad0e000-0000-4000-8000-0000000000a1} for UPID 1234"));
}

// Each case sets up tags by one event, applies an operation by another and reads the result by
// query, so the store, the receiver and the tag cache all have to agree.
TEST_F(Receiver, TagSetOperations)
{
    struct Case {
        const char *Name;
        int Operation;
        std::vector<TagValue> Before;
        std::optional<std::vector<TagValue>> Event; // none: the event's tags field holds no collection
        std::vector<TagValue> After;
        const char *Message = nullptr;
    };
    // A and B have the same upper 32 bits (1) and C has others (2), while A and C have the same
    // lower 32 bits. Taking the group {A, B} from {1, A, B, C} has to leave {1, C}: C stays
    // although its lower half equals that of A.
    const TagValue A = 0x100000001, B = 0x100000005, C = 0x200000001;
    // In the Event column {} stands for no collection and {{}} for an empty one. The difference
    // matters for overwriting, where no collection empties the set {1, 2}; a union or a match
    // group removal without a collection leaves the tags alone.
    const Case cases[] = {
        {"overwrite", 0, {1, 2}, {{3, A}}, {3, A}},
        {"overwrite without a collection", 0, {1, 2}, {}, {}},
        {"overwrite if empty, not empty", 1, {1, 2}, {{3}}, {1, 2}},
        {"overwrite if empty, empty", 1, {}, {{3}}, {3}},
        {"clear", 2, {1, A}, {}, {}},
        {"union", 6, {1}, {{2, A}}, {1, 2, A}},
        {"union of an empty collection", 6, {1}, {{}}, {1}},
        {"union without a collection", 6, {1}, {}, {1}},
        {"remove", 8, {1, 2, A}, {{2, A}}, {1}},
        {"remove an empty collection", 8, {1, 2}, {{}}, {1, 2}},
        {"remove a match group", 11, {1, A, B, C}, {{A, B}}, {1, C}},
        {"remove an empty match group", 11, {1, A}, {{}}, {1, A}},
        {"remove a match group without a collection", 11, {1, A}, {}, {1, A}},
        {"operation 7", 7, {1}, {{2}}, {1}, "Unsupported collection disposition:7"},
        {"operation 9", 9, {1}, {{2}}, {1}, "Unsupported collection disposition:9"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.Name);
        // Rolled events set a thing's tags, Write events apply the operation.
        Json dispositions = {{{"records", {RecordOf(1, {FieldOf(F_TAGS, TAGS, test.Operation)})}}},
                             {{"records", {RecordOf(1, {FieldOf(F_TAGS, TAGS, 0)})}}}};
        ASSERT_EQ(Build(Source(Block(dispositions, QUERIES), RoutesTo({"Write", "Rolled"}), RECEIVER)),
                  STATUS_SUCCESS)
            << TraceLog();
        // With nothing to set up, no event is thrown and thing 7 does not exist yet, so the
        // operation meets a new record.
        if (!test.Before.empty()) {
            uint64_t key = 7;
            ITagCollection *before = Tags(test.Before);
            Throw(E_ROLLED, EventFields(F_KEY, &key, F_TAGS, &before).data());
        }
        // Besides checking the setup, this query puts the old answer into the tag cache. The query
        // after the Write event can then only be right if the write dropped that entry.
        ASSERT_EQ(TagsOfThing(7).size(), test.Before.size());
        // The event carries its tags field, holding no collection where the case has none.
        uint64_t key = 7;
        ITagCollection *eventTags = test.Event ? Tags(*test.Event) : nullptr;
        Throw(E_WRITE, EventFields(F_KEY, &key, F_TAGS, &eventTags).data());
        // Vectors compare in order, so the tags must also come back ascending: {1} with {2, A}
        // added reads {1, 2, A}.
        EXPECT_EQ(TagsOfThing(7), test.After);
        if (test.Message != nullptr) {
            EXPECT_TRUE(Logged(test.Message));
        }
        Retire();
        ClearTraceLog();
    }
}

// The only disposition has index 0 and the route value is 1, the first one past the end. The
// receiver logs the failed look-up and writes no record.
TEST_F(Receiver, ARouteValuePastTheDispositionsChangesNothing)
{
    Json dispositions = {{{"records", {RecordOf(1, {FieldOf(F_NAME, NAME, 0)})}}}};
    // RoutesTo counts from 0 and would give the valid index, so the route is written out here.
    Json routes = {{"Write", {{{"filter", "pass"}, {"pass", {{{"sync", "SMReceiver"}, {"value", 1}}}}}}}};
    ASSERT_EQ(Build(Source(Block(dispositions), routes, RECEIVER)), STATUS_SUCCESS) << TraceLog();
    Write(7, u"x");
    EXPECT_FALSE(HasRecord(THINGS, 7));
    EXPECT_TRUE(Logged("Unable to locate event disposition for index 1"));
    EXPECT_TRUE(Logged("GetEventDispositionByEventTypet failed: STATUS=0xC0000225"));
}

// Shows how far a failure reaches. A fault in the field dispositions (none at all, a field the
// event lacks, an attribute the collection lacks) costs only that record, and the next disposition
// runs. A fault in the key or its collection ends the whole event, so later records are not
// touched either.
TEST_F(Receiver, DispositionsThatEndTheEventOrOnlyTheirRecord)
{
    struct Case {
        const char *Name;
        Json First;      // a record disposition before one that sets the name of thing 8
        bool SecondRuns; // whether the second one still runs
        const char *Message;
    };
    const Case cases[] = {
        {"no field dispositions", RecordOf(1, {}), true, "ApplyRecordDisposition failed: STATUS=0xE0000002"},
        {"a field the event type lacks", RecordOf(1, {FieldOf(F_NAME, NAME, 0)}), true,
         "Unable to get data from required field id 23 from event"},
        {"an attribute the collection lacks", RecordOf(1, {FieldOf(F_NAME, TARGET, 0)}), true,
         "Attribute not found in record: STATUS=0xC0000225"},
        {"a key of kind 1",
         RecordOf(1, {FieldOf(F_KEY, NAME, 0)},
                  {{"collection", THINGS}, {"kind", 1}, {"value", {{"index", 0}}}}),
         false, "ValidateRecordDisposition failed: STATUS=0xE0000002"},
        {"three keys",
         [] {
             // The kind of a record disposition is its number of keys. RecordOf does not set it,
             // so the refused value 3 is added afterwards.
             Json record = RecordOf(1, {FieldOf(F_KEY, NAME, 0)});
             record["kind"] = 3;
             return record;
         }(),
         false, "ValidateRecordDisposition failed: STATUS=0xE0000002"},
        {"a key field the event lacks", RecordOf(1, {FieldOf(F_KEY, NAME, 0)}, KeyOf(F_NAME)), false,
         "Unable to get field id 23 (primary key) from event"},
        {"a collection without a handle", RecordOf(1, {FieldOf(F_KEY, NAME, 0)}, KeyOf(F_KEY, STORE)), false,
         "Failed to locate handle for top-level collection"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.Name);
        // The second increments the counter of thing 8, a literal key.
        const Json second =
            RecordOf(1, {FieldOf(0, COUNTER, 3)},
                     {{"collection", THINGS}, {"kind", 4}, {"value", {{"value", {{"u64", 8}}}}}});
        Json dispositions = {{{"records", {test.First, second}}}};
        ASSERT_EQ(Build(Source(Block(dispositions), RoutesTo({"Other"}), RECEIVER)), STATUS_SUCCESS)
            << TraceLog();
        uint64_t key = 7;
        Throw(E_OTHER, EventFields(F_KEY, &key).data());
        // The first disposition fails in every case, so thing 7 is never created, whichever way
        // the event goes on.
        EXPECT_FALSE(HasRecord(THINGS, 7));
        EXPECT_EQ(HasRecord(THINGS, 8), test.SecondRuns);
        EXPECT_TRUE(Logged(test.Message));
        Retire();
        // Two cases expect the same message; without clearing the log, the second would pass on
        // the line left by the first.
        ClearTraceLog();
    }
}

// A disposition with two keys: thing 7 by the event's key, then part 5 of it in the sub-collection.
// The current release takes one key only; the earlier one opens the part under the thing, which
// must exist.
TEST_F(Receiver, TwoKeysReachAPartOfAThing)
{
    constexpr char PARTS[] = "5ad0e000-0000-4000-8000-000000000015";
    // Builds an ordinary configuration with one key for each record, plus a query whose chain
    // holds the two keys wanted. The compiled bytes are then changed so that the first record
    // disposition uses that chain.
    Json block =
        Block({{{"records",
                 {RecordOf(1, {FieldOf(0, COUNTER, 3)}),
                  RecordOf(1, {FieldOf(0, COUNTER, 3)},
                           {{"collection", THINGS}, {"kind", 4}, {"value", {{"value", {{"u64", 8}}}}}})}}}},
              // The two keys in a row, written as a query's chain; the first disposition is led there.
              {{{"id", 9},
                {"parameterCount", 1},
                {"chain",
                 {KeyOf(F_KEY), {{"collection", PARTS}, {"kind", 4}, {"value", {{"value", {{"u64", 5}}}}}}}},
                {"columns", {COUNTER}}}});
    Json &collections = block["schema"]["stores"][0]["collections"];
    // The sub-collection must be both named under its parent, here THINGS as the first collection,
    // and defined as a collection of its own with its attributes.
    collections[0]["subCollections"] = {PARTS};
    collections.push_back({{"id", PARTS},
                           {"flags", 1},
                           {"attributes",
                            {{{"id", INDEX}, {"dataType", "0x0001"}, {"flags", 1}},
                             {{"id", COUNTER}, {"dataType", "0x0003"}}}}});
    const std::vector<uint8_t> compiled = CompileSample(Source(block, RoutesTo({"Other"}), RECEIVER));
    // The pointers inside the blob can be followed only in a fixed-up copy. The copy serves to
    // find the offsets; the changes go into the unfixed bytes, which are what BuildFromBlob gets.
    FixedUpCopy copy(compiled);
    const SMConfig &config = ModelBlockOf(copy.Root());
    const SMRecordDisposition &first = RecordDispositions(ConfigDispositions(config)[0])[0];
    std::vector<uint8_t> twoKeys = compiled;
    // The count and the pointer have to change together: a count of 2 over the old pointer would
    // read past the single key stored there.
    PutAt<uint16_t>(twoKeys, copy.OffsetOf(&first.Kind), 2);
    // A stored pointer's low half is its target; the high half links the blob's pointers.
    PutAt(twoKeys, copy.OffsetOf(&first.Key),
          GetAt<uint32_t>(compiled, copy.OffsetOf(&ConfigQueries(config)[0].Chain)));
    struct Case {
        const char *Name;
        bool ThingStored;
        const char *Message; // by release
        const char *EarlierMessage;
        bool SecondRuns;
    };
    const char *refused = "ValidateRecordDisposition failed: STATUS=0xE0000002";
    // Where two keys are refused, both cases end the event, with or without the thing. Where they
    // are taken, a missing thing still ends it, but an existing one lets the part be counted and
    // the second disposition run.
    const Case cases[] = {
        {"no thing", false, refused, "A top-level collection record is required", false},
        {"a thing", true, refused, nullptr, ByRelease(false, true)},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.Name);
        ASSERT_EQ(BuildFromBlob(twoKeys), STATUS_SUCCESS) << TraceLog();
        if (test.ThingStored) {
            ASSERT_EQ(StoreRecord(THINGS, 7, {}), STATUS_SUCCESS);
        }
        // Part 5 of the thing is made by the first event and found again by the second.
        uint64_t key = 7;
        for (uint32_t count = 1; count <= 2; count++) {
            Throw(E_OTHER, EventFields(F_KEY, &key).data());
            const std::vector<uint8_t> part = StoredPartValue(Model(), THINGS, 7, PARTS, 5, COUNTER);
            // When the disposition runs, the part's counter reads 1 after the first event and 2
            // after the second, so the second event found the same part instead of making another.
            // Otherwise there is no value at all.
            EXPECT_EQ(part, test.SecondRuns ? U32(count) : std::vector<uint8_t>{}) << count;
        }
        // The thing itself never changes: with two keys the part is the record changed.
        EXPECT_EQ(HasRecord(THINGS, 7), test.ThingStored);
        EXPECT_TRUE(StoredValue(THINGS, 7, COUNTER).empty());
        EXPECT_EQ(HasRecord(THINGS, 8), test.SecondRuns);
        // Null means that this case should succeed, and then neither of the two refusals may be in
        // the log.
        if (const char *message = ByRelease(test.Message, test.EarlierMessage)) {
            EXPECT_TRUE(Logged(message)) << TraceLog();
        } else {
            EXPECT_FALSE(Logged(refused) || Logged("A top-level collection record is required"))
                << TraceLog();
        }
        Retire();
        ClearTraceLog();
    }
}

// The event leaves out its flags, and their disposition stands first, so the name can only be
// written if the receiver goes on past the missing field. A required field that is missing would
// cost the whole record instead.
TEST_F(Receiver, AnAbsentOptionalFieldSkipsItsDispositionOnly)
{
    Json dispositions = {
        {{"records", {RecordOf(1, {FieldOf(F_FLAGS, FLAGS, 0), FieldOf(F_NAME, NAME, 0)})}}}};
    ASSERT_EQ(Build(Source(Block(dispositions), RoutesTo({"Write"}), RECEIVER)), STATUS_SUCCESS)
        << TraceLog();
    Write(7, u"named");
    EXPECT_EQ(StoredValue(THINGS, 7, NAME), Utf16(u"named"));
    EXPECT_TRUE(StoredValue(THINGS, 7, FLAGS).empty());
}

// Follows one thing through absence, two tag changes, a write without tags and deletion, with a
// query before each step so that an outdated answer is there to be given by mistake. Write events
// add tags and set the name; Other events delete the record.
TEST_F(Receiver, QueriesNeverAnswerWithOlderTags)
{
    Json dispositions = {{{"records", {RecordOf(1, {FieldOf(F_TAGS, TAGS, 6), FieldOf(F_NAME, NAME, 0)})}}},
                         {{"records", {RecordOf(16, {})}}}};
    ASSERT_EQ(Build(Source(Block(dispositions, QUERIES), RoutesTo({"Write", "Other"}), RECEIVER)),
              STATUS_SUCCESS)
        << TraceLog();
    // An absent record is cached too, and answered without reading the store again: a record
    // stored behind the receiver's back is not seen.
    EXPECT_FALSE(QueryFinds(7));
    EXPECT_TRUE(TagsCached(7));
    ASSERT_EQ(StoreRecord(THINGS, 7, {}), STATUS_SUCCESS);
    EXPECT_FALSE(QueryFinds(7));
    // This write creates nothing new in the store, but it must drop the cached absence, or the
    // next query would still find no thing.
    Write(7, {}, {}, Tags({1}));
    EXPECT_EQ(TagsOfThing(7), std::vector<TagValue>{1});
    Write(7, {}, {}, Tags({2}));
    EXPECT_EQ(TagsOfThing(7), (std::vector<TagValue>{1, 2}));
    // A write that leaves the tags as they were still drops the cached ones.
    EXPECT_TRUE(TagsCached(7));
    Write(7, u"renamed");
    EXPECT_FALSE(TagsCached(7));
    EXPECT_EQ(TagsOfThing(7), (std::vector<TagValue>{1, 2}));
    EXPECT_TRUE(TagsCached(7));
    // A deleted record is not answered from the cache.
    uint64_t key = 7;
    // The last query cached the tags {1, 2}, so the deletion has to drop that entry as well as the
    // record.
    Throw(E_OTHER, EventFields(F_KEY, &key).data());
    EXPECT_FALSE(QueryFinds(7));
}

// An increment reads, adds and writes back. If two threads could do that at once on thing 7, both
// would store the same number and the total would fall short of 80000.
TEST_F(Receiver, IncrementsOnOneKeyFromEightThreadsAllCount)
{
    Json dispositions = {{{"records", {RecordOf(1, {FieldOf(0, COUNTER, 3)})}}}};
    ASSERT_EQ(Build(Source(Block(dispositions), RoutesTo({"Other"}), RECEIVER)), STATUS_SUCCESS)
        << TraceLog();
    constexpr uint32_t THREADS = 8;
    constexpr uint32_t EACH = 10000;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < THREADS; t++) {
        // Each thread has its own key variable, since the event's fields point at it, but all the
        // keys are 7 and lead to the same record.
        threads.emplace_back([this] {
            uint64_t key = 7;
            for (uint32_t i = 0; i < EACH; i++) {
                Throw(E_OTHER, EventFields(F_KEY, &key).data());
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(StoredValue(THINGS, 7, COUNTER), U32(THREADS * EACH));
}

} // namespace

namespace {

// Creates 500 process records without ending any process. The Uid service keeps a limited number
// of live ids, and the events it throws for the oldest ones must delete their records.
TEST_F(Receiver, WithoutExitsTheRecordsOfEndedProcessesGoAtReaping)
{
    // Process events create a record per process; the Uid service's ReapProcess deletes it.
    Json dispositions = {{{"records", {RecordOf(1, {FieldOf(F_NAME, NAME, 0)}, KeyOf(F_PROCESS))}}},
                         {{"records", {RecordOf(16, {}, KeyOf(F_UPID))}}}};
    // Process events use disposition 0, which creates by the F_PROCESS field; ReapProcess events
    // use disposition 1, which deletes by F_UPID. Both fields hold the same id, so a reap finds
    // the record its process made.
    ASSERT_EQ(Build(Source(Block(dispositions), RoutesTo({"Process", "ReapProcess"}), RECEIVER)),
              STATUS_SUCCESS)
        << TraceLog();
    constexpr uint32_t LIMIT = 64;
    // This setting does not belong to one service object, so the test puts it back to 0 at the
    // end.
    SetUidLiveIdLimit(LIMIT);
    IObject *service = nullptr;
    ASSERT_EQ(UidFactory(nullptr, &service), STATUS_SUCCESS);
    UidState *uids = nullptr;
    ASSERT_EQ(QueryInterfaceAs(service, &uids), STATUS_SUCCESS);
    // The query for UidState took a reference of its own, which keeps the service alive through
    // the loop; the factory's reference is no longer needed.
    service->Release();
    std::vector<uint64_t> upids;
    for (uint64_t id = 1; id <= 500; id++) {
        uint64_t upid = 0;
        ASSERT_EQ(uids->GetUidForId(F_PROCESS, E_OTHER, id, &upid), STATUS_SUCCESS);
        upids.push_back(upid);
        Throw(E_PROCESS, EventFields(F_PROCESS, &upid).data());
    }
    uids->Release();
    // The reaps come through the bus's queue.
    for (int wait = 0; wait < 500 && RecordCount(THINGS) > LIMIT + 32; wait++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    SetUidLiveIdLimit(0);
    // Of the 500 records 404 are gone and 96 (64 + 32) remain, the newest ones. The first id is
    // therefore deleted, and index 404 is the oldest survivor.
    EXPECT_EQ(RecordCount(THINGS), LIMIT + 32);
    EXPECT_FALSE(HasRecord(THINGS, upids.front()));
    EXPECT_TRUE(HasRecord(THINGS, upids.back()));
    EXPECT_TRUE(HasRecord(THINGS, upids[500 - LIMIT - 32]));
}

} // namespace
