// The model enhancer on a real bus: what it adds from the event, from records and from constants,
// that it never overwrites, and that a failing query ends the enhancement of that event.
#include <gtest/gtest.h>

#include "ModelBus.h"
#include "SMEnhancer.h"

namespace {

using namespace ModelSample;

// Write events pass the enhancer, then the recorder.
Json Routes()
{
    // The order matters: the recorder must come second to see the fields the enhancer added.
    return {{"Write", {{{"filter", "pass"}, {"pass", {{{"sync", "enhancer"}}, {{"sync", "recorder"}}}}}}}};
}

// The name has to match the "sync" entry in Routes, or the events would not reach this enhancer.
Json EnhancerReceiver(const Json &block)
{
    return {{{"name", "enhancer"}, {"class", "SMEnhancer"}, {"block", block}}};
}

// One step of a query chain, looking up THINGS by the value the event carries in the given field.
Json ThingBy(uint16_t field)
{
    return {{"collection", THINGS}, {"kind", 2}, {"value", {{"field", field}}}};
}

// The bytes as they lie in memory, two per character and without a terminator: "four" gives 8
// bytes.
std::vector<uint8_t> Utf16(const std::u16string &text)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
    return std::vector<uint8_t>(bytes, bytes + text.size() * 2);
}

class Enhancer : public ModelBusTest {
protected:
    // Throws a Write event with the key and the extra fields, and returns the last event recorded.
    // The list in more must end with field id 0; that end mark is not copied, so a new one is
    // added after the last pair.
    RecordedEvent WriteAndRecord(uint64_t key, const FieldPair *more = nullptr)
    {
        std::vector<FieldPair> fields{{F_KEY, &key}};
        for (; more != nullptr && more->FieldId != 0; more++) {
            fields.push_back(*more);
        }
        fields.push_back({0, nullptr});
        Throw(E_WRITE, fields.data());
        std::vector<RecordedEvent> recorded = Recorded();
        // A fatal assertion cannot be used in a function that returns a value, so an empty
        // recording is reported here and an empty event returned.
        EXPECT_FALSE(recorded.empty());
        return recorded.empty() ? RecordedEvent{} : recorded.back();
    }
};

// One block uses all three passes on key 4: the link becomes a copy of the key, the name comes
// from record 4, and the counter is the constant 3.
TEST_F(Enhancer, AddsFromTheEventRecordsAndConstants)
{
    const Json block = {
        {"fields", {{{"source", F_KEY}, {"target", F_LINK}}}},
        {"attributes",
         {{{"chain", {ThingBy(F_KEY)}}, {"columns", {NAME, TAGS}}, {"targets", {F_NAME, F_TAGS}}}}},
        {"parameters", {{{"target", F_COUNTER}, {"values", {{{"value", {{"u32", 3}}}}}}}}}};
    ASSERT_EQ(Build(Source(Block(), Routes(), EnhancerReceiver(block))), STATUS_SUCCESS) << TraceLog();
    // The record must be there before the event is thrown, since the query runs while the event is
    // dispatched.
    ASSERT_EQ(StoreRecord(THINGS, 4, {{NAME, Utf16(u"four")}}), STATUS_SUCCESS);
    RecordedEvent event = WriteAndRecord(4);
    EXPECT_EQ(event.U64(F_LINK), 4u);
    EXPECT_EQ(event.Text(F_NAME), u"four");
    // The record has no tags: an empty set is still its tag set.
    EXPECT_TRUE(event.Has(F_TAGS));
    EXPECT_TRUE(event.TagsOf(F_TAGS).empty());
    EXPECT_EQ(event.U64(F_COUNTER), 3u);
}

// Each pass aims at a field the event already carries, with a value that would differ: link 4
// against 9, "four" against "mine", tag 77 against 5.
TEST_F(Enhancer, NeverOverwritesAField)
{
    const Json block = {
        {"fields", {{{"source", F_KEY}, {"target", F_LINK}}}},
        {"attributes", {{{"chain", {ThingBy(F_KEY)}}, {"columns", {NAME}}, {"targets", {F_NAME}}}}},
        {"parameters", {{{"target", F_TAGS}, {"values", {{{"value", {{"u64", 77}}}}}}}}}};
    ASSERT_EQ(Build(Source(Block(), Routes(), EnhancerReceiver(block))), STATUS_SUCCESS) << TraceLog();
    ASSERT_EQ(StoreRecord(THINGS, 4, {{NAME, Utf16(u"four")}}), STATUS_SUCCESS);
    uint64_t link = 9;
    std::u16string name = u"mine";
    // Both lengths count bytes: four characters of two bytes make 8.
    UNICODE_STRING text{8, 8, name.data()};
    ITagCollection *tags = Tags({5});
    // A tag field's data is the collection pointer, so the address of that pointer is passed.
    auto carried = EventFields(F_LINK, &link, F_NAME, &text, F_TAGS, &tags);
    RecordedEvent event = WriteAndRecord(4, carried.data());
    EXPECT_EQ(event.U64(F_LINK), 9u);
    EXPECT_EQ(event.Text(F_NAME), u"mine");
    EXPECT_EQ(event.TagsOf(F_TAGS), std::vector<TagValue>{5});
}

// The counter constant tells the two outcomes apart: no matching row ends the attribute pass with
// success and the counter is added, while a failed query keeps the parameter pass from running.
TEST_F(Enhancer, AQueryWithoutRecordAddsNothingAndAFailingOneEndsTheEnhancement)
{
    const Json parameters = {{{"target", F_COUNTER}, {"values", {{{"value", {{"u32", 3}}}}}}}};
    const Json finding = {
        {"attributes", {{{"chain", {ThingBy(F_KEY)}}, {"columns", {NAME}}, {"targets", {F_NAME}}}}},
        {"parameters", parameters}};
    ASSERT_EQ(Build(Source(Block(), Routes(), EnhancerReceiver(finding))), STATUS_SUCCESS) << TraceLog();
    // No record was stored, so key 4 finds no row.
    RecordedEvent none = WriteAndRecord(4);
    EXPECT_FALSE(none.Has(F_NAME));
    EXPECT_EQ(none.U64(F_COUNTER), 3u);
    Retire();

    // A 2-byte key cannot find an 8-byte index: the query fails, and with it the enhancement.
    const Json failing = {
        {"attributes", {{{"chain", {ThingBy(F_SHORT)}}, {"columns", {NAME}}, {"targets", {F_NAME}}}}},
        {"parameters", parameters}};
    ASSERT_EQ(Build(Source(Block(), Routes(), EnhancerReceiver(failing))), STATUS_SUCCESS) << TraceLog();
    uint16_t shortKey = 4;
    auto more = EventFields(F_SHORT, &shortKey);
    RecordedEvent stopped = WriteAndRecord(4, more.data());
    // The constant itself is valid, as the first half showed; it is absent because its pass was
    // never reached.
    EXPECT_FALSE(stopped.Has(F_COUNTER));
    EXPECT_TRUE(Logged("ProcessAttribute for event 30000010 failed: STATUS=0xC00000F0"));
}

// A copy that does not fit is skipped without ending the pass: the 2-byte field is not put into
// the link, yet the next entry still copies key 6 into the flags.
TEST_F(Enhancer, ACopyFromASmallerFieldIsLeftOut)
{
    const Json block = {
        {"fields", {{{"source", F_SHORT}, {"target", F_LINK}}, {{"source", F_KEY}, {"target", F_FLAGS}}}}};
    ASSERT_EQ(Build(Source(Block(), Routes(), EnhancerReceiver(block))), STATUS_SUCCESS) << TraceLog();
    uint16_t shortKey = 4;
    auto more = EventFields(F_SHORT, &shortKey);
    RecordedEvent event = WriteAndRecord(6, more.data());
    EXPECT_FALSE(event.Has(F_LINK));
    EXPECT_TRUE(Logged("Field 26 cannot be copied into field 24"));
    EXPECT_EQ(event.U64(F_FLAGS), 6u);
}

// The enhancer is made by its factory and called directly, so that ProcessEvent can be reached
// without an accepted configuration.
TEST_F(Enhancer, AShortOrOtherVersionBlockLeavesItUnconfigured)
{
    ASSERT_EQ(Build(Source(Block())), STATUS_SUCCESS) << TraceLog();
    IObject *object = nullptr;
    ASSERT_EQ(SMEnhancerFactory(Context(), &object), STATUS_SUCCESS);
    auto *enhancer = dynamic_cast<SMEnhancer *>(object);
    // The first byte makes the version 1 and the rest are zero. The spare byte lets the later call
    // pass a size above the minimum.
    uint8_t block[sizeof(SMEnhancerConfig) + 1] = {1};
    // The version is right here, so only the size, one byte short, can cause the refusal.
    EXPECT_EQ(enhancer->SetConfiguration(block, sizeof(SMEnhancerConfig) - 1), STATUS_QV_INVALID_CONTENT);
    EXPECT_TRUE(Logged("SMEnhancer config size too small"));
    // Now the size is sufficient and only the version is wrong.
    block[0] = 2;
    EXPECT_EQ(enhancer->SetConfiguration(block, sizeof(block)), STATUS_QV_INVALID_CONTENT);
    EXPECT_TRUE(Logged("SMEnhancer config version unexpected: 2 != 1"));
    uint64_t key = 1;
    IEvent *event = MakeEvent(E_WRITE, EventFields(F_KEY, &key).data());
    ASSERT_NE(event, nullptr);
    DispatchContext dispatch{Bus(), nullptr};
    EXPECT_EQ(enhancer->ProcessEvent(&dispatch, event, 0), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Logged("SMEnhancer unconfigured"));
    EXPECT_EQ(event->GetFieldPointer(F_NAME), nullptr);
    event->Release();
    // Starts as a non-null pointer, so the check below shows that a refused query clears it.
    void *absent = &object;
    EXPECT_EQ(object->QueryInterface(IID_IResultSet, &absent), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(absent, nullptr);
    object->Release();
}

} // namespace
