// The model object and its configuration on a real bus: the checks and the translation, the handle
// table, one instance per context, the field dispositions the Uid service reads (also across a
// switch of instances) and mirroring into an empty collection.
#include <gtest/gtest.h>

#include "EventManifest.h"
#include "ModelBus.h"
#include "StandInBus.h"
#include "Uid.h"

namespace {

using namespace ModelSample;

// The things collection's attribute list, as a test may change it.
Json &ThingsAttributes(Json &block)
{
    // A reference into the block itself, so writing through it changes what is built. Entry 1 of
    // the list is the index attribute, which is why the cases below change its flags.
    return block["schema"]["stores"][0]["collections"][0]["attributes"];
}

std::string GuidText(const char *text)
{
    // Trace messages print a GUID in braces, while the sample's constants are bare text.
    return std::string("{") + text + "}";
}

class ModelConfiguration : public ModelBusTest {
protected:
    // The UPID the Uid service gives an id of the Process event's field 6.
    uint64_t UpidOf(uint64_t id)
    {
        // Failed expectations are recorded but do not stop the call; a failed look-up would then
        // return 0. The factory's reference can go as soon as the queried interface holds its own.
        IObject *object = nullptr;
        EXPECT_EQ(UidFactory(nullptr, &object), STATUS_SUCCESS);
        UidState *uids = nullptr;
        EXPECT_EQ(QueryInterfaceAs(object, &uids), STATUS_SUCCESS);
        object->Release();
        uint64_t upid = 0;
        EXPECT_EQ(uids->GetUidForId(F_PROCESS, E_PROCESS, id, &upid), STATUS_SUCCESS);
        uids->Release();
        return upid;
    }

    // A second instance, as a later bus of another context has it, prepared and committed over the
    // block; the caller releases it.
    SituationalModel *CommitSecondInstance(const Json &block, ComponentContext *context)
    {
        // Replaces the bus of an earlier call and with it that bus's blob. The committed state
        // refers to its block in place, so a model from an earlier call must be released before
        // this one.
        m_Second = std::make_unique<StandInBus>(Source(block));
        const SMConfig &config = ModelBlockOf(m_Second->Root());
        IObject *object = nullptr;
        EXPECT_EQ(SituationalModelFactory(context, &object), STATUS_SUCCESS);
        auto *model = dynamic_cast<SituationalModel *>(object);
        // The bus only lends its manifest and the extent of the blob being prepared.
        EXPECT_EQ(model->PrepareSetConfiguration(&config, sizeof(config), context, m_Second.get()),
                  STATUS_SUCCESS);
        EXPECT_EQ(model->SetConfiguration(&config, sizeof(config), context), STATUS_SUCCESS);
        return model;
    }

    void TearDown() override
    {
        m_Second.reset(); // an object too: gone before the fixture counts what outlived the test
        ModelBusTest::TearDown();
    }

    // The bus the second instance is prepared with: the manifest and the blob of its source.
    std::unique_ptr<StandInBus> m_Second;
};

TEST_F(ModelConfiguration, RefusesWhatItCannotTranslate)
{
    struct Case {
        const char *Name;
        // A plain function pointer, so the lambdas below can capture nothing and work on the block
        // and on namespace constants.
        void (*Change)(Json &block);
        STATUS Expected;
        std::string Message;
    };
    const std::string things = GuidText(THINGS);
    const Case cases[] = {
        {"version 3", [](Json &b) { b["version"] = 3; }, STATUS_QV_UNSUPPORTED_CONTENT,
         "Unknown SM config version 3"},
        {"six stores",
         [](Json &b) {
             // Five copies, numbered 2 to 6, join the first store and take the count past the
             // limit of five. The number is the last digit of each GUID, so the ids differ and the
             // count is what gets refused.
             Json store = b["schema"]["stores"][0];
             for (int i = 2; i <= 6; i++) {
                 store["id"] = "5ad0e000-0000-4000-8000-00000000000" + std::to_string(i);
                 b["schema"]["stores"].push_back(store);
             }
         },
         STATUS_QV_UNSUPPORTED_CONTENT, "Supported maximum number of stores was exceeded"},
        {"only a non-unique index", [](Json &b) { ThingsAttributes(b)[1]["flags"] = 2; },
         STATUS_QV_INVALID_CONTENT, "Non-unique index in collection :" + things},
        {"no index", [](Json &b) { ThingsAttributes(b)[1]["flags"] = 0; }, STATUS_QV_INVALID_CONTENT,
         "No index defined in collection :" + things},
        {"no attributes", [](Json &b) { ThingsAttributes(b) = Json::array(); }, STATUS_QV_INVALID_CONTENT,
         "No attrbute definitions"},
        {"a type without a size", [](Json &b) { ThingsAttributes(b)[2]["dataType"] = "0x8800"; },
         STATUS_QV_INVALID_CONTENT, "Invalid ontology data type:  34816"},
        {"no top-level collection",
         [](Json &b) {
             // Flag 1 marks a collection as a sub-collection; with it set throughout, the store
             // has nothing left at its top level.
             for (Json &collection : b["schema"]["stores"][0]["collections"]) {
                 collection["flags"] = 1;
             }
         },
         STATUS_QV_INVALID_CONTENT, "No top-level collection in store {" + std::string(STORE) + "}"},
        {"a sub-collection that is not there",
         [](Json &b) { b["schema"]["stores"][0]["collections"][0]["subCollections"] = {LINKS}; },
         STATUS_QV_INVALID_CONTENT, "Failed to locate parent collection"},
        {"a sub-collection inside itself",
         [](Json &b) {
             // Collection 1 is LINKS. Collection 0 lists it and it lists itself, so following the
             // sub-collections downwards would not end; the translation has to notice the
             // repetition and name the collection.
             Json &links = b["schema"]["stores"][0]["collections"][1];
             links["flags"] = 1;
             links["subCollections"] = {LINKS};
             b["schema"]["stores"][0]["collections"][0]["subCollections"] = {LINKS};
         },
         STATUS_QV_INVALID_CONTENT, "Sub-collections of " + GuidText(LINKS) + " nest in a cycle"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.Name);
        // Each case starts from a fresh block, so one change cannot hide or cause the failure of
        // another.
        Json block = Block();
        test.Change(block);
        EXPECT_EQ(Build(Source(block)), test.Expected);
        EXPECT_TRUE(Logged(test.Message));
        // Retire drops what the build left before the next one starts, and the emptied log keeps
        // an earlier case's message from satisfying Logged in a later one.
        Retire();
        ClearTraceLog();
    }
}

TEST_F(ModelConfiguration, RefusesListsOutsideTheBlob)
{
    // The sample carries one query with a chain of one step, so that the query and chain lists
    // have count fields to damage.
    const std::vector<uint8_t> good = CompileSample(
        Source(Block({}, {{{"id", 7},
                           {"parameterCount", 1},
                           {"chain", {{{"collection", THINGS}, {"kind", 1}, {"value", {{"index", 0}}}}}},
                           {"columns", {NAME}}}})));
    // This copy serves to find the count fields through the typed accessors; the damage itself is
    // done to the unfixed bytes at the offsets read from it.
    FixedUpCopy copy(good);
    const SMConfig &config = ModelBlockOf(copy.Root());
    const SMStoreEntry &store = SchemaStores(*config.Schema.Get())[0];
    const SMCollectionEntry &things = StoreCollections(store)[0];
    const SMQueryDefinition &query = ConfigQueries(config)[0];
    struct Case {
        const char *List;
        uint32_t Offset;
    };
    // Each offset is that of a list's 16-bit count, and each name is the one the log line is
    // expected to give.
    const Case cases[] = {
        {"stores", copy.OffsetOf(&config.Schema.Get()->StoreCount)},
        {"collections", copy.OffsetOf(&store.CollectionCount)},
        {"attributes", copy.OffsetOf(&things.AttributeCount)},
        {"queries", copy.OffsetOf(&config.QueryCount)},
        {"chain", copy.OffsetOf(&query.ChainLength)},
        {"UID dispositions", copy.OffsetOf(&config.UidDispositionCount)},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.List);
        // A new copy of the good bytes for each case, so a single count is wrong and the list
        // named in the log must be that one.
        std::vector<uint8_t> damaged = good;
        // Claims 16384 entries, which would run past the end of the small sample blob; the list's
        // position stays as it was.
        PutAt<uint16_t>(damaged, test.Offset, 0x4000);
        EXPECT_EQ(BuildFromBlob(damaged), STATUS_QV_INVALID_CONTENT);
        EXPECT_TRUE(Logged(std::string("SM config list out of bounds: ") + test.List));
        Retire();
        ClearTraceLog();
    }
}

TEST_F(ModelConfiguration, TheIndexGoesFirstAndTheTagAttributesLast)
{
    ASSERT_EQ(Build(Source(Block())), STATUS_SUCCESS) << TraceLog();
    const CollectionDefinition *things = Model()->ActiveTranslation()->FindCollection(Guid(THINGS));
    ASSERT_NE(things, nullptr);
    const RecordDefinition &record = *things->Record;
    ASSERT_EQ(record.AttributeCount, 7u); // five listed, two for the tag set
    // INDEX is entry 1 of the configured list and moves to the front here, while the other listed
    // attributes follow and the two that TAGS calls for close the record.
    const GUID expected[] = {Guid(INDEX), Guid(COUNTER),           Guid(FLAGS),           Guid(NAME),
                             Guid(TAGS),  TAG_BITMAP_ATTRIBUTE_ID, TAG_ARRAY_ATTRIBUTE_ID};
    for (uint32_t i = 0; i < record.AttributeCount; i++) {
        EXPECT_TRUE(*record.Attributes[i].Guid == expected[i]) << i;
    }
    // The offsets used below are places in the translated record, not in the configuration: 0 is
    // the index, 1 the counter, 3 the name and 5 the tag bitmap.
    EXPECT_EQ(record.UniqueIndex, 1);
    EXPECT_EQ(record.Attributes[0].Type, ATTRIBUTE_TYPE_FIXED);
    EXPECT_EQ(record.Attributes[0].Size, 8u);
    EXPECT_EQ(record.Attributes[1].Size, 4u);
    EXPECT_EQ(record.Attributes[3].Type, ATTRIBUTE_TYPE_VARIABLE_LIMIT);
    EXPECT_EQ(record.Attributes[5].Size, 64u);
    EXPECT_EQ(things->Tags, 1);
    EXPECT_EQ(things->Volatile, 1);
    const CollectionDefinition *links = Model()->ActiveTranslation()->FindCollection(Guid(LINKS));
    // LINKS lists no tags attribute, so nothing is appended and the count stays at two.
    EXPECT_EQ(links->Record->AttributeCount, 2u);
    EXPECT_EQ(links->Tags, 0);
}

TEST_F(ModelConfiguration, HandlesAreTheCollectionsInConfigurationOrder)
{
    ASSERT_EQ(Build(Source(Block())), STATUS_SUCCESS) << TraceLog();
    SituationalModel *model = Model();
    // The position in this array is the expected handle: THINGS 0, LINKS 1 and so on to SHORT_KEYS
    // 4.
    const char *order[] = {THINGS, LINKS, MIRROR_SOURCE, MIRROR_TARGET, SHORT_KEYS};
    for (uint32_t handle = 0; handle < 5; handle++) {
        // Checked in both directions: the GUID gives the handle, and the handle gives back a
        // collection whose definition has that GUID.
        EXPECT_EQ(model->GetCollectionHandle(Guid(order[handle])), handle);
        ICollection *collection = model->GetCollection(handle);
        ASSERT_NE(collection, nullptr);
        EXPECT_TRUE(*collection->GetCollectionDefinition()->Guid == Guid(order[handle]));
        // GetCollection hands out a new reference; kept, it would count as an object that outlived
        // the test.
        collection->Release();
    }
    // Five collections take the handles 0 to 4, so 5 is the first one beyond the table.
    EXPECT_EQ(model->GetCollection(5), nullptr);
    // A store's GUID is well known to the configuration but is no collection, so it has no handle.
    EXPECT_EQ(model->GetCollectionHandle(Guid(STORE)), SM_INVALID_HANDLE);
    EXPECT_TRUE(Logged("Failed to locate handle for requested collection " + GuidText(STORE)));
}

TEST_F(ModelConfiguration, OneInstancePerContext)
{
    ASSERT_EQ(Build(Source(Block())), STATUS_SUCCESS) << TraceLog();
    IObject *same = nullptr;
    IObject *other = nullptr;
    // The bus already registered an instance under this context, so the factory returns that one
    // with a further reference.
    ASSERT_EQ(SituationalModelFactory(Context(), &same), STATUS_SUCCESS);
    // The address of a local differs from the bus's context, and the registry merely compares the
    // pointer, so it can stand for a second context.
    auto *elsewhere = reinterpret_cast<ComponentContext *>(&other);
    ASSERT_EQ(SituationalModelFactory(elsewhere, &other), STATUS_SUCCESS);
    EXPECT_EQ(same, static_cast<IObject *>(Model()));
    EXPECT_NE(other, same);
    SituationalModel *found = SituationalModel::Find(elsewhere);
    EXPECT_EQ(static_cast<IObject *>(found), other);
    // Find took a reference of its own besides the one in other, so both have to be released.
    found->Release();
    // An instance of its own has no configuration yet.
    void *query = nullptr;
    ASSERT_EQ(other->QueryInterface(IID_ISituationalModelQuery, &query), STATUS_SUCCESS);
    uint16_t id = 1;
    EXPECT_EQ(static_cast<ISituationalModelQuery *>(query)->Query(&id, 0, nullptr, 0, nullptr),
              STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Logged("No SM config available"));
    static_cast<ISituationalModelQuery *>(query)->Release();
    // Starts non-null, so the null expected below proves that the refused call cleared it.
    void *absent = &query;
    EXPECT_EQ(other->QueryInterface(IID_IActor, &absent), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(absent, nullptr);
    other->Release();
    same->Release();
}

TEST_F(ModelConfiguration, FieldDispositionsAreTheCommittedOnes)
{
    // Two events with different fields: 6 belongs to the Process event, 2 and 3 to the write
    // event.
    const Json uidDispositions = {
        {{"eventId", "0x30000012"}, {"items", {{{"field", 6}, {"flags", "0x08"}}}}},
        {{"eventId", "0x30000010"},
         {"items", {{{"field", 2}, {"flags", "0x04"}}, {{"field", 3}, {"flags", "0x08"}}}}}};
    ASSERT_EQ(Build(Source(Block({}, {}, uidDispositions))), STATUS_SUCCESS) << TraceLog();
    struct Case {
        uint16_t Field;
        uint32_t Event;
        STATUS Status;
        uint16_t Flags;
    };
    // The last three rows mix known fields with the wrong event or an event without an entry:
    // field 6 has flags under the Process event but must not be found under the write event.
    const Case cases[] = {
        {6, E_PROCESS, STATUS_SUCCESS, 0x08}, {2, E_WRITE, STATUS_SUCCESS, 0x04},
        {3, E_WRITE, STATUS_SUCCESS, 0x08},   {6, E_WRITE, STATUS_NOT_FOUND, 0},
        {3, E_PROCESS, STATUS_NOT_FOUND, 0},  {6, E_OTHER, STATUS_NOT_FOUND, 0},
    };
    for (const Case &test : cases) {
        // Starts at 0xFFFF, so a 0 in the failing rows shows that the method cleared the flags
        // itself.
        uint16_t flags = 0xFFFF;
        EXPECT_EQ(Model()->GetFieldDisposition(test.Field, test.Event, &flags), test.Status) << test.Field;
        EXPECT_EQ(flags, test.Flags) << test.Field;
    }
    // The Uid service follows them: a new UPID for every Process event.
    EXPECT_NE(UpidOf(42), UpidOf(42));

    IObject *fresh = nullptr;
    // An instance under a new context, registered but not configured, answers differently from a
    // configured one that lacks the field.
    ASSERT_EQ(SituationalModelFactory(reinterpret_cast<ComponentContext *>(&fresh), &fresh), STATUS_SUCCESS);
    uint16_t flags = 0;
    EXPECT_EQ(dynamic_cast<SituationalModel *>(fresh)->GetFieldDisposition(6, E_PROCESS, &flags),
              STATUS_INSTANCE_NOT_AVAILABLE);
    EXPECT_TRUE(Logged("SM Config not ready"));
    fresh->Release();
}

TEST_F(ModelConfiguration, TheUidServiceFollowsTheLatestLiveInstanceAcrossASwitch)
{
    // Flags 0x08 on field 6 of the Process event make the service give a new UPID at each look-up,
    // so two calls with one id tell which instance supplies the dispositions.
    const Json renewing = {{{"eventId", "0x30000012"}, {"items", {{{"field", 6}, {"flags", "0x08"}}}}}};
    ASSERT_EQ(Build(Source(Block({}, {}, renewing))), STATUS_SUCCESS) << TraceLog();
    EXPECT_NE(UpidOf(7), UpidOf(7));
    // A later bus commits an instance without the disposition: the same id keeps its UPID.
    SituationalModel *later = CommitSecondInstance(Block(), reinterpret_cast<ComponentContext *>(&m_Second));
    EXPECT_EQ(UpidOf(7), UpidOf(7));
    // Rolled back: the later instance goes, the earlier one supplies the dispositions again.
    later->Release();
    // The release dropped the later instance's last reference, so its destructor has already
    // detached it from the Uid service when these look-ups run.
    EXPECT_NE(UpidOf(7), UpidOf(7));
}

TEST_F(ModelConfiguration, AnEmptyMirrorTargetGetsTheSourcesRecords)
{
    // Query 1: the tags of a record of the target.
    const Json query = {
        {{"id", 1},
         {"parameterCount", 1},
         {"chain", Json::array({{{"collection", MIRROR_TARGET}, {"kind", 1}, {"value", {{"index", 0}}}}})},
         {"columns", Json::array({TAGS})}}};
    ASSERT_EQ(Build(Source(Block({}, query))), STATUS_SUCCESS) << TraceLog();
    // The text "ab" as UTF-16 bytes, low byte first.
    const std::vector<uint8_t> name = {'a', 0, 'b', 0};
    ASSERT_EQ(StoreRecord(MIRROR_SOURCE, 1, {{NAME, name}}), STATUS_SUCCESS);
    // A record without further values, to show that the copy does not depend on the optional
    // attributes.
    ASSERT_EQ(StoreRecord(MIRROR_SOURCE, 2, {}), STATUS_SUCCESS);
    // Storing into the source does not reach the target by itself; the copy is made when a later
    // instance is configured.
    ASSERT_FALSE(HasRecord(MIRROR_TARGET, 1));
    std::vector<ResultRow> rows;
    // Parameter 0 is the key of the first chain step, so this asks for record 1 of the target,
    // which is still absent.
    ASSERT_EQ(Query(1, {1}, &rows), STATUS_SUCCESS);
    ASSERT_TRUE(rows.empty()); // and the cache holds that the record is absent
    // The next configuration is prepared while the records live on in their store.
    SituationalModel *later = CommitSecondInstance(Block(), reinterpret_cast<ComponentContext *>(&m_Second));
    EXPECT_TRUE(HasRecord(MIRROR_TARGET, 1));
    EXPECT_TRUE(HasRecord(MIRROR_TARGET, 2));
    EXPECT_EQ(StoredValue(MIRROR_TARGET, 1, NAME), name);
    // The copy dropped the cached absence.
    ASSERT_EQ(Query(1, {1}, &rows), STATUS_SUCCESS);
    // With the cached absence still in place this would be no rows, although the record is now
    // stored.
    EXPECT_EQ(rows.size(), 1u);
    // Must go before the next CommitSecondInstance, which replaces the bus and reuses the same
    // context: still alive, this instance would be found again instead of a new one being made.
    later->Release();
    // A target that holds a record is left as it is.
    ASSERT_EQ(StoreRecord(MIRROR_SOURCE, 3, {}), STATUS_SUCCESS);
    // The target now holds records 1 and 2, so it is not empty and the source's new record 3 stays
    // behind.
    later = CommitSecondInstance(Block(), reinterpret_cast<ComponentContext *>(&m_Second));
    EXPECT_FALSE(HasRecord(MIRROR_TARGET, 3));
    later->Release();
}

TEST_F(ModelConfiguration, AFailedMirrorStillLetsTheConfigurationBeCommitted)
{
    Json block = Block();
    // The target's records cannot take the source's: it has an attribute more.
    block["schema"]["stores"][0]["collections"][3]["attributes"].push_back(
        {{"id", COUNTER}, {"dataType", "0x0003"}});
    // The source is still empty at this first build, so there is no record to copy and the
    // mismatch does not show yet.
    ASSERT_EQ(Build(Source(block)), STATUS_SUCCESS) << TraceLog();
    ASSERT_EQ(StoreRecord(MIRROR_SOURCE, 1, {}), STATUS_SUCCESS);
    // The helper itself expects prepare and commit to succeed, so a mirror failure that stopped
    // the configuration would be reported there.
    SituationalModel *later = CommitSecondInstance(block, reinterpret_cast<ComponentContext *>(&m_Second));
    EXPECT_TRUE(Logged("Failed to mirror persistent SM state:STATUS=0xC000000D"));
    // Compares addresses: the new configuration is the active one, read in place from the second
    // bus's blob.
    EXPECT_EQ(later->ActiveConfig(), &ModelBlockOf(m_Second->Root()));
    EXPECT_FALSE(HasRecord(MIRROR_TARGET, 1));
    later->Release();
}

} // namespace
