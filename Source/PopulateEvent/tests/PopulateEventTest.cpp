/*
 * Drives the event record only through its interfaces: a record is created through the class
 * table, typed against the fixture's bus, filled, completed and then read back. Outcomes are
 * judged by status, by the stored values and by the text in the trace log, so the wording of the
 * messages is pinned here too. The fixture gathers the object references that it has to give back
 * at tear-down. The pool fault and pool count helpers are static, so a test that uses them resets
 * them before it ends. The hook forms run against a fake Uid service that notes the calls it gets.
 */
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "EcbClassTable.h"
#include "EventTestSupport.h"
#include "PopulateEvent.h"
#include "QvFile.h"
#include "ReleaseVersion.h"
#include "Rtl.h"
#include "UidState.h"

namespace {
// The tests compare Logged(...) with !kEarlierRelease, so the list form's message must be present
// in one build and absent in the other, not merely tolerated. Going through string_view compares
// the characters; == on plain character pointers would compare addresses.
constexpr bool kEarlierRelease = std::string_view(RELEASE_NUMBER_TEXT) == "8103";

// A Uid service that answers one UPID per process id, or fails.
class FakeUidState final : public Implements<UidState> {
public:
    // The tests keep this object on their stack, where it is gone before TearDown releases the
    // records. That works because a record has no member for the service and uses it only while
    // the call that passes it is running.
    FakeUidState() : ObjectBase(nullptr) {}
    ~FakeUidState() override = default;

    // The call is noted before Answer is looked at, so failed lookups count as well. A failure
    // leaves *uid unwritten: a zero found in the record afterwards was put there by the record. On
    // success the id 4242 (0x1092) gives 0x7000000000001092, which cannot be mistaken for the bare
    // process id.
    STATUS GetUidForId(uint16_t fieldId, uint32_t eventId, uint64_t id, uint64_t *uid) override
    {
        Calls.push_back({fieldId, eventId, id});
        if (QV_FAILED(Answer)) {
            return Answer;
        }
        *uid = 0x7000000000000000 | id;
        return STATUS_SUCCESS;
    }
    STATUS GetIdForUid(uint16_t, uint64_t, UidLookup *) override { return STATUS_NOT_IMPLEMENTED; }
    STATUS PropagateUid(uint16_t, uint32_t, uint64_t, uint64_t, uint64_t *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STATUS AcceptUid(uint16_t, uint32_t, uint64_t, uint64_t *) override { return STATUS_NOT_IMPLEMENTED; }

    struct Call {
        uint16_t FieldId;
        uint32_t EventId;
        uint64_t Id;
    };
    // In call order. Tests check the length as well as the contents, which shows that a hook
    // record makes a single lookup, for the UPID, and none for the UTID.
    std::vector<Call> Calls;
    STATUS Answer = STATUS_SUCCESS;
};

// Each entry of m_Objects stands for one reference to give back, so an object with two references,
// such as a completed record and its event view, is entered twice. A test that releases something
// by hand must first take its entry out, or TearDown releases it a second time.
class PopulateEventTest : public EventRecordTest {
protected:
    void SetUp() override
    {
        EventRecordTest::SetUp();
        m_Record = NewRecord();
    }
    void TearDown() override
    {
        // The order of the entries does not matter, as the object goes with whichever reference is
        // released last. The base fixture is torn down afterwards because the records point to its
        // bus and may hold tag collections.
        for (IObject *object : m_Objects) {
            object->Release();
        }
        EventRecordTest::TearDown();
    }

    // A record made the way producers make one: class 0x3F9 through the class table.
    IPopulateEvent *NewRecord()
    {
        void *object = nullptr;
        // The result comes back as a void pointer to the interface asked for, so the cast below is
        // valid only as long as the id and the cast type name the same interface. On failure the
        // null is returned but not entered in m_Objects, which TearDown walks without checking for
        // null.
        EXPECT_EQ(CreateClassInstance(ClassTable(EcbClassTable), nullptr, ClassIndex(CLSID_PopulateEvent),
                                      IID_IPopulateEvent, &object),
                  STATUS_SUCCESS);
        auto *record = static_cast<IPopulateEvent *>(object);
        if (record != nullptr) {
            m_Objects.push_back(record);
        }
        return record;
    }
    // Takes over the reference that a completed event was handed out with. Null is let through, so
    // a test can call it without first asking whether completion succeeded. Call it once for each
    // reference, as each entry is released once.
    IEvent *Keep(IEvent *event)
    {
        if (event != nullptr) {
            m_Objects.push_back(event);
        }
        return event;
    }
    // The record typed Three with U32 and U16 set to 1 and its completion failed, so that it has
    // forgotten its field list; its enhancement view (null and a test failure otherwise).
    IEnhanceEvent *IncompleteThreeRecord()
    {
        uint32_t value = 1;
        auto two = EventFields(F_U32, &value, F_U16, &value);
        IEvent *event = nullptr;
        IEnhanceEvent *enhance = nullptr;
        EXPECT_EQ(m_Record->SetEventType(E_THREE, &m_Bus), STATUS_SUCCESS);
        EXPECT_EQ(m_Record->SetFields(two.data()), STATUS_SUCCESS);
        // U8 is mandatory and still unset, so completion fails. Two of the type's three slots are
        // used at this point, which leaves the enhancement tests exactly one to fill.
        EXPECT_EQ(m_Record->EventCompleted(&event), STATUS_NOT_FOUND);
        EXPECT_EQ(QueryInterfaceAs(static_cast<IObject *>(m_Record), &enhance), STATUS_SUCCESS);
        if (enhance != nullptr) {
            m_Objects.push_back(enhance);
        }
        return enhance;
    }
    // CreateClassInstance takes a position in the class table, not a class id, so the id is
    // searched for. An id that is not listed gives UINT32_MAX, which lies outside the table.
    static uint32_t ClassIndex(uint32_t classId)
    {
        for (uint32_t index = 0; index < ClassTable(EcbClassTable).size(); ++index) {
            if (ClassTable(EcbClassTable)[index].ClassId == classId) {
                return index;
            }
        }
        return UINT32_MAX;
    }

    // Not a reference of its own: the one it relies on is the first entry of m_Objects.
    IPopulateEvent *m_Record = nullptr;
    std::vector<IObject *> m_Objects;
};

TEST_F(PopulateEventTest, AnswersPopulateAndEnhanceButNotEvent)
{
    for (uint32_t id : {IID_IObject, IID_IPopulateEvent, IID_IEnhanceEvent}) {
        void *found = nullptr;
        ASSERT_EQ(m_Record->QueryInterface(id, &found), STATUS_SUCCESS) << id;
        // Each successful query adds a reference to the one object behind its interfaces, so it
        // can be given back through m_Record whichever interface was asked for.
        m_Record->Release();
    }
    // Starts out non-null so that the null check below proves that a refused query clears the
    // result instead of leaving it alone.
    void *found = m_Record;
    EXPECT_EQ(m_Record->QueryInterface(IID_IEvent, &found), STATUS_NOINTERFACE);
    EXPECT_EQ(found, nullptr);
}

TEST_F(PopulateEventTest, CompletedRecordCarriesCopiesOfEveryKindOfValue)
{
    ITagCollection *tags = NewTagCollection();
    // Taken before the record sees the collection, so the later comparison counts only the
    // record's own reference, however many the collection starts with.
    LONG tagReferences = tags->GetRefCount();
    uint64_t time = 0x01DB000000000001;
    uint32_t u32 = 0xA1B2C3D4;
    uint16_t u16 = 0xBEEF;
    uint8_t u8 = 0x7F;
    std::u16string text = u"C:\\tavrin";
    UNICODE_STRING string = Text(text);
    uint8_t bytes[] = {0, 1, 2, 3};
    FieldBuffer buffer{sizeof(bytes), bytes};
    auto fields = EventFields(F_TIME, &time, F_U32, &u32, F_U16, &u16, F_U8, &u8, F_STRING, &string, F_BUFFER,
                              &buffer, F_TAGS, &tags);
    IEvent *event = nullptr;
    ASSERT_EQ(m_Record->FastPopulate(E_EVERY_KIND, &m_Bus, &event, fields.data()), STATUS_SUCCESS)
        << TraceLog();
    Keep(event);
    // Both sources are overwritten after completion. Had the record kept pointers to them, the
    // reads below would return question marks and 0xFF bytes.
    text.assign(text.size(), u'?');
    std::memset(bytes, 0xFF, sizeof(bytes));

    EXPECT_EQ(event->GetEventId(), E_EVERY_KIND);
    EXPECT_TRUE(event->IsPopulated());
    EXPECT_EQ(event->Marshal(), STATUS_SUCCESS);
    EXPECT_EQ(ScalarOf<uint64_t>(event->GetFieldPointer(F_TIME)), time);
    EXPECT_EQ(ScalarOf<uint32_t>(event->GetFieldPointer(F_U32)), u32);
    EXPECT_EQ(ScalarOf<uint16_t>(event->GetFieldPointer(F_U16)), u16);
    EXPECT_EQ(ScalarOf<uint8_t>(event->GetFieldPointer(F_U8)), u8);
    const auto *stored = static_cast<const UNICODE_STRING *>(event->GetFieldPointer(F_STRING));
    EXPECT_EQ(TextOf(stored), u"C:\\tavrin");
    // Length counts bytes and the buffer is indexed in 16-bit units. The nine characters of the
    // path give Length 18, and 18 / 2 = 9 is the unit just past the text, where the terminator
    // stands.
    EXPECT_EQ(stored->Buffer[stored->Length / 2], 0);
    EXPECT_EQ(BytesOf(event->GetFieldPointer(F_BUFFER)), (std::vector<uint8_t>{0, 1, 2, 3}));
    // For a tag field the stored value is the interface pointer itself, so the field pointer has
    // to be followed once to reach it. The collection is shared, not copied, which the reference
    // count on the next line confirms.
    EXPECT_EQ(*static_cast<ITagCollection *const *>(event->GetFieldPointer(F_TAGS)), tags);
    EXPECT_EQ(tags->GetRefCount(), tagReferences + 1);
    EXPECT_EQ(event->GetFieldPointer(F_BUFFER_16), nullptr) << "an optional field left unset";
    // No pair set this field; the record answers for it with its own event id.
    EXPECT_EQ(ScalarOf<uint32_t>(event->GetFieldPointer(FIELD_ID_EVENT_ID)), E_EVERY_KIND);
    // The event view and the record are one object.
    EXPECT_EQ(m_Record->GetRefCount(), 2);
    EXPECT_EQ(m_Record->GetFieldPointer(F_U32), event->GetFieldPointer(F_U32));
    EXPECT_EQ(m_Record->GetEventId(), E_EVERY_KIND);
}

TEST_F(PopulateEventTest, FieldTheTypeDoesNotListIsRefused)
{
    ASSERT_EQ(m_Record->SetEventType(E_THREE, &m_Bus), STATUS_SUCCESS);
    uint64_t value = 1;
    EXPECT_EQ(m_Record->SetFieldData(F_TIME, &value), STATUS_NOT_FOUND);
    EXPECT_TRUE(Logged("ValidFieldId for 1 failed: " + StatusText(STATUS_NOT_FOUND)));
    EXPECT_EQ(m_Record->GetFieldPointer(F_TIME), nullptr);
}

// With all three slots of type Three used, a second U16 breaks two rules at once: no slot is free
// and the field is already set. STATUS_UNSUCCESSFUL instead of STATUS_QV_SET_FIELD_FAILED shows
// which is checked first.
TEST_F(PopulateEventTest, SlotLimitComesBeforeTheDuplicateCheck)
{
    ASSERT_EQ(m_Record->SetEventType(E_THREE, &m_Bus), STATUS_SUCCESS);
    uint32_t value = 3;
    auto fields = EventFields(F_U32, &value, F_U16, &value, F_U8, &value);
    ASSERT_EQ(m_Record->SetFields(fields.data()), STATUS_SUCCESS);
    EXPECT_EQ(m_Record->SetFieldData(F_U16, &value), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Logged("Event field count limit :3 reached"));
}

TEST_F(PopulateEventTest, SecondValueOfAFieldIsRefusedSilently)
{
    ASSERT_EQ(m_Record->SetEventType(E_THREE, &m_Bus), STATUS_SUCCESS);
    uint32_t first = 1;
    uint32_t second = 2;
    ASSERT_EQ(m_Record->SetFieldData(F_U32, &first), STATUS_SUCCESS);
    // Emptied here so that the comparison with an empty log covers the second set alone. Two of
    // the three slots are still free, so the refusal comes from the duplicate check and not from
    // the slot limit.
    ClearTraceLog();
    EXPECT_EQ(m_Record->SetFieldData(F_U32, &second), STATUS_QV_SET_FIELD_FAILED);
    EXPECT_EQ(TraceLog(), "");
    EXPECT_EQ(ScalarOf<uint32_t>(m_Record->GetFieldPointer(F_U32)), 1u);
}

TEST_F(PopulateEventTest, NullValueSetsNothingAndFailsOnlyForAMandatoryField)
{
    ASSERT_EQ(m_Record->SetEventType(E_HOOK, &m_Bus), STATUS_SUCCESS);
    EXPECT_EQ(m_Record->SetFieldData(F_U32, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(m_Record->GetFieldPointer(F_U32), nullptr);
    EXPECT_EQ(m_Record->SetFieldData(F_UPID, nullptr), STATUS_INVALID_PARAMETER);
    // The message ends in a line break of its own, so the capture sees it as a line of its own.
    EXPECT_NE(TraceLog().find("No Data for Event 2!\n"), std::string::npos) << TraceLog();
    // Neither counted: all four slots are still free.
    uint64_t value = 9;
    auto fields = EventFields(F_TIME, &value, F_UPID, &value, F_UTID, &value, F_U32, &value);
    // Had either null taken a slot, the last of these four pairs would run into the limit of four.
    // Had it marked its field as set, that field's pair would be refused as a duplicate.
    EXPECT_EQ(m_Record->SetFieldsList(fields.data()), STATUS_SUCCESS);
}

struct Completion {
    const char *Name;
    uint32_t EventId;
    std::vector<uint32_t> Set; // fields given a value
    STATUS Status;
    uint32_t Missing = F_U16; // the mandatory field named when completion fails
};

class PopulateCompletionTest : public PopulateEventTest, public ::testing::WithParamInterface<Completion> {};

TEST_P(PopulateCompletionTest, CompletesOnlyWithEveryMandatoryFieldSet)
{
    const Completion &completion = GetParam();
    ASSERT_EQ(m_Record->SetEventType(completion.EventId, &m_Bus), STATUS_SUCCESS);
    // One 64-bit source serves fields of every width used in the cases, since the record reads
    // only as many bytes as the field's type has.
    uint64_t value = 1;
    for (uint32_t field : completion.Set) {
        ASSERT_EQ(m_Record->SetFieldData(field, &value), STATUS_SUCCESS) << field;
    }
    // Any non-null pattern will do; it is never followed. It makes the check below show that a
    // failed completion sets the result to null.
    IEvent *event = reinterpret_cast<IEvent *>(&value);
    EXPECT_EQ(m_Record->EventCompleted(&event), completion.Status);
    Keep(event);
    EXPECT_EQ(event != nullptr, QV_SUCCESS(completion.Status));
    if (QV_FAILED(completion.Status)) {
        EXPECT_TRUE(Logged("FieldIdIsSet failed for fieldID:" + std::to_string(completion.Missing) + " (" +
                           StatusText(STATUS_NOT_FOUND) + ")"));
        // Still only the creator's reference: a failed completion must not leave one behind for a
        // view that it did not hand out.
        EXPECT_EQ(m_Record->GetRefCount(), 1);
        // The record stays incomplete however often completion is asked for.
        EXPECT_EQ(m_Record->EventCompleted(&event), STATUS_NOT_FOUND);
    }
}

// Type Three lists U32, U16 and U8 at positions 0, 1 and 2. Setting U8 first jumps to position 2,
// so the cases that start with it check that fields before the last one set are still accounted
// for: {U8, U32} leaves position 1 open, and completion has to name U16.
INSTANTIATE_TEST_SUITE_P(
    Cases, PopulateCompletionTest,
    ::testing::Values(
        Completion{"AllSet", E_THREE, {F_U32, F_U16, F_U8}, STATUS_SUCCESS},
        Completion{"AllSetAgainstListOrder", E_THREE, {F_U8, F_U16, F_U32}, STATUS_SUCCESS},
        Completion{"MandatoryMissingAfterALaterField", E_THREE, {F_U8, F_U32}, STATUS_NOT_FOUND},
        Completion{"MandatoryMissing", E_THREE, {F_U32, F_U8}, STATUS_NOT_FOUND},
        Completion{"OptionalUnset", E_HOOK, {F_TIME, F_UPID, F_UTID}, STATUS_SUCCESS},
        // Field 1 stands at position 0: the set positions 1 to 3 must not pass for ids 1 to 3.
        Completion{"FirstMandatoryMissing", E_HOOK, {F_UPID, F_UTID, F_U32}, STATUS_NOT_FOUND, F_TIME},
        Completion{"NoFields", E_EMPTY, {}, STATUS_SUCCESS},
        Completion{"OnlyOptional", E_OPTIONAL, {}, STATUS_SUCCESS}),
    [](const auto &info) { return std::string(info.param.Name); });

// A record without a type fails with STATUS_UNSUCCESSFUL, which keeps this case apart from the
// STATUS_NOT_FOUND of a typed record that lacks a mandatory field.
TEST_F(PopulateEventTest, CompletionNeedsAType)
{
    IEvent *event = nullptr;
    EXPECT_EQ(m_Record->EventCompleted(&event), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Logged("Event not initialized"));
    EXPECT_EQ(event, nullptr);
}

TEST_F(PopulateEventTest, FastPopulateOfAnEmptyListCompletesOnlyWithoutMandatoryFields)
{
    auto none = EventFields();
    IEvent *event = nullptr;
    EXPECT_EQ(m_Record->FastPopulate(E_OPTIONAL, &m_Bus, &event, none.data()), STATUS_SUCCESS);
    Keep(event);
    IPopulateEvent *other = NewRecord();
    // The variable still points to the first event here, so the null check that follows proves
    // that the failing call cleared it. The first event is not lost, as Keep has already entered
    // its reference.
    EXPECT_EQ(other->FastPopulate(E_THREE, &m_Bus, &event, none.data()), STATUS_NOT_FOUND);
    EXPECT_EQ(event, nullptr);
    EXPECT_TRUE(Logged("Event completion failed: " + StatusText(STATUS_NOT_FOUND)));
    // The earlier release's FastPopulate does the steps itself: no line of the list form.
    EXPECT_EQ(Logged("FastPopulateList failed: " + StatusText(STATUS_NOT_FOUND)), !kEarlierRelease);
}

TEST_F(PopulateEventTest, FastPopulateReportsEachStep)
{
    IEvent *event = nullptr;
    auto none = EventFields();
    EXPECT_EQ(m_Record->FastPopulate(E_UNLISTED, &m_Bus, &event, none.data()), STATUS_NOT_FOUND);
    EXPECT_TRUE(Logged("Couldn't get event type data:" + StatusText(STATUS_NOT_FOUND)));
    EXPECT_TRUE(Logged("Couldn't set event type: " + StatusText(STATUS_NOT_FOUND)));
    EXPECT_EQ(Logged("FastPopulateList failed: " + StatusText(STATUS_NOT_FOUND)), !kEarlierRelease);

    IPopulateEvent *other = NewRecord();
    uint32_t value = 1;
    // The pair that type Three does not list stands in the middle on purpose. The fields are set
    // in order and the first failure ends the walk without undoing anything: U32 stays, U16 is
    // never reached.
    auto fields = EventFields(F_U32, &value, F_TIME, &value, F_U16, &value);
    EXPECT_EQ(other->FastPopulateList(E_THREE, &m_Bus, &event, fields.data()), STATUS_NOT_FOUND);
    EXPECT_TRUE(Logged("Fast-population of field 0x1 failed: " + StatusText(STATUS_NOT_FOUND)));
    EXPECT_TRUE(Logged("Fast-population of fields failed: " + StatusText(STATUS_NOT_FOUND)));
    EXPECT_NE(other->GetFieldPointer(F_U32), nullptr) << "fields set before the failure stay";
    EXPECT_EQ(other->GetFieldPointer(F_U16), nullptr) << "fields after it are not set";
}

// The first pair's message gives the field as "1", a later pair's as "0x1". The failed first call
// uses no slot, so the same record can take the second list.
TEST_F(PopulateEventTest, SetFieldsReportsItsFirstPairApart)
{
    ASSERT_EQ(m_Record->SetEventType(E_THREE, &m_Bus), STATUS_SUCCESS);
    uint32_t value = 1;
    auto firstFails = EventFields(F_TIME, &value);
    EXPECT_EQ(m_Record->SetFields(firstFails.data()), STATUS_NOT_FOUND);
    EXPECT_TRUE(Logged("Fast-population of field 1 failed: " + StatusText(STATUS_NOT_FOUND)));
    auto secondFails = EventFields(F_U32, &value, F_TIME, &value);
    EXPECT_EQ(m_Record->SetFields(secondFails.data()), STATUS_NOT_FOUND);
    EXPECT_TRUE(Logged("Fast-population of field 0x1 failed: " + StatusText(STATUS_NOT_FOUND)));
}

TEST_F(PopulateEventTest, SecondTypeIsRefusedAndTheFirstStays)
{
    ASSERT_EQ(m_Record->SetEventType(E_THREE, &m_Bus), STATUS_SUCCESS);
    // The type is fixed once it has been set successfully. A SetEventType that failed leaves the
    // record untyped, and the call can then be repeated, as the width test does.
    EXPECT_EQ(m_Record->SetEventType(E_HOOK, &m_Bus), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Event type already set: 30000003"));
    EXPECT_EQ(m_Record->GetEventId(), E_THREE);
}

struct BadValue {
    const char *Name;
    uint32_t EventId;
    uint32_t FieldId;
    STATUS Status;
    const char *Message;
};

class PopulateBadValueTest : public PopulateEventTest, public ::testing::WithParamInterface<BadValue> {};

TEST_P(PopulateBadValueTest, IsRefusedWithItsMessageAndSetsNothing)
{
    const BadValue &bad = GetParam();
    ASSERT_EQ(m_Record->SetEventType(bad.EventId, &m_Bus), STATUS_SUCCESS);
    std::u16string odd = u"ab";
    // Length 3 is one and a half 16-bit units, so the text would end in the middle of its second
    // character. Such a string is refused as a whole instead of being cut to the units that fit.
    UNICODE_STRING string{3, 4, odd.data()};
    uint64_t scalar = 1;
    // For the fields that are not strings the value only has to be non-null. The scalar 1 is no
    // usable collection pointer, so the other-collection case relies on the type being refused
    // before the value is used as one.
    const void *value = bad.FieldId == F_STRING ? static_cast<const void *>(&string) : &scalar;
    EXPECT_EQ(m_Record->SetFieldData(bad.FieldId, value), bad.Status);
    EXPECT_TRUE(Logged(bad.Message));
    EXPECT_EQ(m_Record->GetFieldPointer(bad.FieldId), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Values, PopulateBadValueTest,
    ::testing::Values(BadValue{"OtherCollection", E_ODD, F_OTHER_SET, STATUS_UNSUCCESSFUL,
                               "Unknown collection type:2049"},
                      BadValue{"TypeWithoutSize", E_ODD, F_SIZELESS, STATUS_QV_INVALID_FIELD,
                               "Invalid field data length for type:6."},
                      BadValue{"NoType", E_ODD, F_UNTYPED, STATUS_QV_INVALID_FIELD,
                               "Invalid field data length for type:0."},
                      BadValue{"OddString", E_EVERY_KIND, F_STRING, STATUS_INVALID_PARAMETER,
                               "Could not marshal the input string:STATUS=0xC000000D"}),
    [](const auto &info) { return std::string(info.param.Name); });

TEST_F(PopulateEventTest, FailedCopyLeavesTheSlotFree)
{
    ASSERT_EQ(m_Record->SetEventType(E_EVERY_KIND, &m_Bus), STATUS_SUCCESS);
    // Too long for the record's own room, so the copy needs the pool.
    std::vector<uint8_t> bytes(POPULATE_EVENT_COPY_BYTES + 1, 7);
    FieldBuffer buffer{uint32_t(bytes.size()), bytes.data()};
    PoolFaults::FailTag(PoolTag("QVpb"));
    EXPECT_EQ(m_Record->SetFieldData(F_BUFFER, &buffer), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(Logged("Could not marshal the input buffer:" + StatusText(STATUS_INSUFFICIENT_RESOURCES)));
    PoolFaults::Reset();
    EXPECT_EQ(m_Record->GetFieldPointer(F_BUFFER), nullptr);
    // The same field is accepted on the second try, so the failed copy neither used up a slot nor
    // marked the field as set.
    ASSERT_EQ(m_Record->SetFieldData(F_BUFFER, &buffer), STATUS_SUCCESS);
    EXPECT_EQ(BytesOf(m_Record->GetFieldPointer(F_BUFFER)), bytes);
}

// Texts and buffers are copied into the record's own room while they fit there, and into blocks
// from the pool once they do not; either copy is the record's, terminated for a text, and the
// pool's blocks are freed with the record.
TEST_F(PopulateEventTest, CopiesGoIntoTheRecordWhileTheyFitAndToThePoolAfter)
{
    const uint32_t bufferTag = PoolTag("QVpb");
    ASSERT_TRUE(PoolTagCounts::Watch(bufferTag));
    ASSERT_TRUE(PoolTagCounts::Watch(POOL_TAG_RTL_STRING));
    // TextUnits counts 16-bit units and the next two count bytes. The Pooled members are the pool
    // blocks expected to be outstanding while the record is alive.
    struct Fill {
        size_t TextUnits, Bytes, MoreBytes;
        int64_t PooledTexts, PooledBuffers;
    };
    const uint32_t room = POPULATE_EVENT_COPY_BYTES;
    // With 256 bytes of room, the first fill needs 22 for the text and its terminator plus 200, so
    // all of it fits. In the second, 128 units are 256 bytes and the terminator makes 258, so the
    // text is pooled. In the third, 2 + 156 leaves 98, too few for 101. In the fourth, 256 bytes
    // no longer fit behind the 22 of the text, yet the 8 after them do: a value sent to the pool
    // does not close the record's room to later, shorter ones.
    for (const Fill &fill : {Fill{10, 100, 100, 0, 0}, Fill{room / 2, 100, 100, 1, 0},
                             Fill{0, room - 100, 101, 0, 1}, Fill{10, room, 8, 0, 1}}) {
        IPopulateEvent *record = NewRecord();
        ASSERT_EQ(record->SetEventType(E_EVERY_KIND, &m_Bus), STATUS_SUCCESS);
        std::u16string text(fill.TextUnits, u'x');
        UNICODE_STRING counted = Text(text);
        std::vector<uint8_t> bytes(fill.Bytes, 1);
        std::vector<uint8_t> more(fill.MoreBytes, 2);
        FieldBuffer buffer{uint32_t(bytes.size()), bytes.data()};
        FieldBuffer moreBuffer{uint32_t(more.size()), more.data()};
        auto fields = EventFields(F_STRING, &counted, F_BUFFER, &buffer, F_BUFFER_16, &moreBuffer);
        ASSERT_EQ(record->SetFieldsList(fields.data()), STATUS_SUCCESS) << fill.TextUnits;
        EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_RTL_STRING), fill.PooledTexts) << fill.TextUnits;
        EXPECT_EQ(PoolTagCounts::Outstanding(bufferTag), fill.PooledBuffers) << fill.TextUnits;
        const auto *stored = static_cast<const UNICODE_STRING *>(record->GetFieldPointer(F_STRING));
        text[0] = u'y'; // the record holds a copy
        EXPECT_EQ(TextOf(stored), std::u16string(fill.TextUnits, u'x'));
        // MaximumLength includes the terminator and Length does not: ten units give 20 and 22.
        EXPECT_EQ(stored->MaximumLength, stored->Length + sizeof(WCHAR));
        EXPECT_EQ(stored->Buffer[fill.TextUnits], 0);
        EXPECT_EQ(BytesOf(record->GetFieldPointer(F_BUFFER)), bytes);
        EXPECT_EQ(BytesOf(record->GetFieldPointer(F_BUFFER_16)), more);
        // NewRecord entered this record last, so this removes its entry. The release by hand can
        // then free it here, where the pool counts are checked, without TearDown releasing it
        // again.
        m_Objects.pop_back();
        record->Release();
        EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_RTL_STRING), 0);
        EXPECT_EQ(PoolTagCounts::Outstanding(bufferTag), 0);
    }
    PoolTagCounts::Reset();
}

// The record holds the slots of a type of up to POPULATE_EVENT_INLINE_SLOTS fields itself; a longer
// type takes a slot array from the pool, whose failure fails the type. Either way every field of
// the type can be set once, no more, and read back after completion; a list of more than 64
// fields is also the one the record searches instead of keeping bits per position.
class PopulateWidthTest : public PopulateEventTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    static constexpr uint32_t FIRST_FIELD = 100;
    // Must stay equal to the id that WideSource writes as text; otherwise the bus would not know
    // the type the test asks for.
    static constexpr uint32_t E_WIDE = 0x30000010;
    // The test configuration plus the type Wide of `width` mandatory 32-bit fields.
    static Json WideSource(uint32_t width)
    {
        // A field has to appear twice in the source: once among the fields with its type, and once
        // by id in the list of the event. Ids run up from FIRST_FIELD, so a field's position in
        // the type is its id less 100.
        Json source = EventRecordTestSource();
        Json fields = Json::array();
        for (uint32_t index = 0; index < width; ++index) {
            source["fields"].push_back(
                Json{{"id", FIRST_FIELD + index}, {"name", "W" + std::to_string(index)}, {"type", "0x0003"}});
            fields.push_back(Json{{"id", FIRST_FIELD + index}});
        }
        source["events"].push_back(Json{{"id", "0x30000010"}, {"name", "Wide"}, {"fields", fields}});
        return source;
    }
};

TEST_P(PopulateWidthTest, EveryFieldOfTheTypeHasASlotAndALongTypeAnArray)
{
    const uint32_t width = GetParam();
    const bool needsArray = width > POPULATE_EVENT_INLINE_SLOTS;
    const uint32_t arrayTag = PoolTag("QVps");
    StandInBus wide(WideSource(width));
    ASSERT_TRUE(PoolTagCounts::Watch(arrayTag));

    // The fault is armed for every width. For a type that fits into the record it has nothing to
    // strike, so success under it proves that no slot array was asked for.
    PoolFaults::FailTag(arrayTag);
    STATUS failed = m_Record->SetEventType(E_WIDE, &wide);
    PoolFaults::Reset();
    if (needsArray) {
        EXPECT_EQ(failed, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_TRUE(
            Logged("Could not allocate the field array:" + StatusText(STATUS_INSUFFICIENT_RESOURCES)));
        ASSERT_EQ(m_Record->SetEventType(E_WIDE, &wide), STATUS_SUCCESS) << "a failed type can be set again";
    } else {
        ASSERT_EQ(failed, STATUS_SUCCESS) << "no allocation needed";
    }
    EXPECT_EQ(PoolTagCounts::Outstanding(arrayTag), needsArray ? 1 : 0);

    for (uint32_t index = 0; index < width; ++index) {
        // Each field gets a value of its own, so a lookup that returned another field's slot would
        // show up when the values are read back.
        uint32_t value = 0x5000 + index;
        ASSERT_EQ(m_Record->SetFieldData(FIRST_FIELD + index, &value), STATUS_SUCCESS) << index;
    }
    uint32_t again = 1;
    EXPECT_EQ(m_Record->SetFieldData(FIRST_FIELD, &again), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Logged("Event field count limit :" + std::to_string(width) + " reached"));
    IEvent *event = nullptr;
    ASSERT_EQ(m_Record->EventCompleted(&event), STATUS_SUCCESS);
    for (uint32_t index = 0; index < width; ++index) {
        ASSERT_NE(event->GetFieldPointer(FIRST_FIELD + index), nullptr) << index;
        EXPECT_EQ(ScalarOf<uint32_t>(event->GetFieldPointer(FIRST_FIELD + index)), 0x5000 + index);
    }

    event->Release();
    // All references go before the test body ends. The record keeps an uncounted pointer to the
    // local bus, and TearDown would run only after that bus is destroyed. Clearing the list also
    // keeps TearDown from touching the freed record.
    m_Objects.clear();
    m_Record->Release();
    EXPECT_EQ(PoolTagCounts::Outstanding(arrayTag), 0);
    PoolTagCounts::Reset();
}

// The widths sit at the edges: 24 is the last that the record holds itself, 25 the first that
// takes an array, and 70 exceeds the 64 positions that the bits can describe.
INSTANTIATE_TEST_SUITE_P(Widths, PopulateWidthTest,
                         ::testing::Values(1u, POPULATE_EVENT_INLINE_SLOTS, POPULATE_EVENT_INLINE_SLOTS + 1,
                                           70u));

TEST_F(PopulateEventTest, RawBytesBecomeValuesOfTheFieldsType)
{
    ASSERT_EQ(m_Record->SetEventType(E_EVERY_KIND, &m_Bus), STATUS_SUCCESS);
    uint8_t low[] = {0x78, 0x56};
    uint8_t bytes[] = {9, 8, 7};
    // Null with size 0 is a value here, unlike the null of SetFieldData, which sets nothing. A
    // string is stored empty but with a terminated buffer, whereas an empty buffer field is stored
    // with null data.
    ASSERT_EQ(m_Record->SetFieldDataRaw(F_STRING, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(m_Record->SetFieldDataRaw(F_BUFFER, bytes, 3), STATUS_SUCCESS);
    ASSERT_EQ(m_Record->SetFieldDataRaw(F_BUFFER_16, nullptr, 0), STATUS_SUCCESS);
    // Raw scalars are read in little-endian order and fitted to the field. The bytes 78 56 become
    // 0x00005678 in the 32-bit field; of 21 43 65 the 16-bit field keeps the first two, 0x4321.
    ASSERT_EQ(m_Record->SetFieldDataRaw(F_U32, low, 2), STATUS_SUCCESS);
    const uint8_t wide[] = {0x21, 0x43, 0x65};
    ASSERT_EQ(m_Record->SetFieldDataRaw(F_U16, wide, 3), STATUS_SUCCESS);
    const auto *empty = static_cast<const UNICODE_STRING *>(m_Record->GetFieldPointer(F_STRING));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->Length, 0);
    ASSERT_NE(empty->Buffer, nullptr) << "an empty string is stored, terminated";
    EXPECT_EQ(empty->Buffer[0], 0);
    EXPECT_EQ(BytesOf(m_Record->GetFieldPointer(F_BUFFER)), (std::vector<uint8_t>{9, 8, 7}));
    const auto *none = static_cast<const FieldBuffer *>(m_Record->GetFieldPointer(F_BUFFER_16));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->Length, 0u);
    EXPECT_EQ(none->Data, nullptr);
    EXPECT_EQ(ScalarOf<uint32_t>(m_Record->GetFieldPointer(F_U32)), 0x5678u) << "widened with zeros";
    EXPECT_EQ(ScalarOf<uint16_t>(m_Record->GetFieldPointer(F_U16)), 0x4321u) << "the low bytes of wider data";
}

TEST_F(PopulateEventTest, RawRefusals)
{
    ASSERT_EQ(m_Record->SetEventType(E_EVERY_KIND, &m_Bus), STATUS_SUCCESS);
    std::vector<uint8_t> data(0x10000, 0x41);
    // The Length of a UNICODE_STRING has 16 bits and so ends at 0xFFFF. A size of 0x10000 is the
    // first that it cannot hold and would wrap to 0 if it were narrowed unchecked.
    EXPECT_EQ(m_Record->SetFieldDataRaw(F_STRING, data.data(), 0x10000), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Logged("Field data too long to be represented by UNICODE"));
    EXPECT_EQ(m_Record->SetFieldDataRaw(F_SIZELESS, data.data(), 3), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Raw value of 3 bytes is too long for field type 6"));
    EXPECT_EQ(m_Record->SetFieldDataRaw(F_UNKNOWN, data.data(), 4), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Logged("Couldn't get field data."));
    IPopulateEvent *untyped = NewRecord();
    EXPECT_EQ(untyped->SetFieldDataRaw(F_U32, data.data(), 4), STATUS_UNSUCCESSFUL);
}

TEST_F(PopulateEventTest, HookFormSetsTheHeaderFields)
{
    FakeUidState uid;
    // Taken before the call so that the time stamp can be bracketed between this and a second
    // reading, as its exact value cannot be known.
    Timestamp before = QvCurrentTime();
    uint32_t extra = 77;
    auto fields = EventFields(F_U32, &extra);
    IEvent *event = nullptr;
    ASSERT_EQ(
        m_Record->FastPopulateHookEventWithContext(E_HOOK, &m_Bus, &uid, 4242, 4343, &event, fields.data()),
        STATUS_SUCCESS)
        << TraceLog();
    Keep(event);
    Timestamp stamp = ScalarOf<Timestamp>(event->GetFieldPointer(F_TIME));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, QvCurrentTime());
    EXPECT_EQ(ScalarOf<uint64_t>(event->GetFieldPointer(F_UPID)), 0x7000000000000000u | 4242);
    // Zero although a thread id was passed in: the UTID field is set, which a mandatory field
    // requires, but no lookup is made for it.
    EXPECT_EQ(ScalarOf<uint64_t>(event->GetFieldPointer(F_UTID)), 0u);
    EXPECT_EQ(ScalarOf<uint32_t>(event->GetFieldPointer(F_U32)), 77u);
    ASSERT_EQ(uid.Calls.size(), 1u);
    EXPECT_EQ(uid.Calls[0].FieldId, F_UPID);
    EXPECT_EQ(uid.Calls[0].EventId, E_HOOK);
    EXPECT_EQ(uid.Calls[0].Id, 4242u);
}

TEST_F(PopulateEventTest, HookFormsWithoutContextUseTheCallingProcess)
{
    FakeUidState uid;
    ASSERT_EQ(m_Record->SetHookEventType(E_HOOK, &m_Bus, &uid), STATUS_SUCCESS);
    IPopulateEvent *other = NewRecord();
    auto none = EventFields();
    IEvent *event = nullptr;
    ASSERT_EQ(other->FastPopulateHookEvent(E_HOOK, &m_Bus, &uid, &event, none.data()), STATUS_SUCCESS);
    Keep(event);
    // The first record is only typed and never completed, yet it has its call. The lookup
    // therefore belongs to setting the hook type, not to completion.
    ASSERT_EQ(uid.Calls.size(), 2u);
    for (const auto &call : uid.Calls) {
        EXPECT_EQ(call.Id, uint64_t(getpid()));
    }
}

// A UPID that cannot be had does not fail the hook form. The field is set to 0, with a log line if
// the service was asked and refused, and likewise if there is no service at all, so the mandatory
// field is filled either way.
TEST_F(PopulateEventTest, UnknownUpidIsZero)
{
    FakeUidState uid;
    uid.Answer = STATUS_NOT_FOUND;
    ASSERT_EQ(m_Record->SetHookEventTypeWithContext(E_HOOK, &m_Bus, &uid, 0x1234, 1), STATUS_SUCCESS);
    EXPECT_TRUE(Logged("Couldn't get UID for 30000002:2:0x1234: " + StatusText(STATUS_NOT_FOUND)));
    EXPECT_EQ(ScalarOf<uint64_t>(m_Record->GetFieldPointer(F_UPID)), 0u);
    IPopulateEvent *withoutService = NewRecord();
    ASSERT_EQ(withoutService->SetHookEventTypeWithContext(E_HOOK, &m_Bus, nullptr, 0x1234, 1),
              STATUS_SUCCESS);
    EXPECT_EQ(ScalarOf<uint64_t>(withoutService->GetFieldPointer(F_UPID)), 0u);
}

TEST_F(PopulateEventTest, HookFormNeedsTheHeaderFieldsInTheType)
{
    FakeUidState uid;
    IEvent *event = nullptr;
    auto none = EventFields();
    // Type Three has no time, UPID or UTID field, so the header cannot be stored. The three
    // messages below are the same failure reported on its way out, from the header fields to the
    // outermost call.
    EXPECT_EQ(m_Record->FastPopulateHookEvent(E_THREE, &m_Bus, &uid, &event, none.data()), STATUS_NOT_FOUND);
    EXPECT_TRUE(Logged("Fast-population of hook fields failed: " + StatusText(STATUS_NOT_FOUND)));
    EXPECT_TRUE(Logged("Couldn't set event type and HookEvent header: " + StatusText(STATUS_NOT_FOUND)));
    EXPECT_TRUE(Logged("FastPopulateHookEventWithContextList failed: " + StatusText(STATUS_NOT_FOUND)));
    EXPECT_EQ(event, nullptr);
}

TEST_F(PopulateEventTest, EnhancementIsBoundedByTheTypesFields)
{
    IEnhanceEvent *enhance = IncompleteThreeRecord();
    ASSERT_NE(enhance, nullptr);
    uint32_t value = 1;
    IEvent *event = nullptr;
    ASSERT_EQ(m_Record->SetFieldData(F_U8, &value), STATUS_NOT_FOUND) << "the field list is forgotten";
    // Enhancing fetches the list again from the bus it is given, so it can go on where the plain
    // setter above no longer can. A field outside that list is refused just as before completion.
    EXPECT_EQ(enhance->EnhanceFieldData(&m_Bus, F_TIME, &value), STATUS_NOT_FOUND);
    EXPECT_TRUE(Logged("SetFieldDataPrivate failed:" + StatusText(STATUS_NOT_FOUND)));
    uint8_t raw = 5;
    ASSERT_EQ(enhance->EnhanceFieldDataRaw(&m_Bus, F_U8, &raw, 1), STATUS_SUCCESS);
    EXPECT_EQ(ScalarOf<uint8_t>(m_Record->GetFieldPointer(F_U8)), 5);
    auto more = EventFields(F_U32, &value);
    // U32 is already set, but U8 has just taken the last slot, so the limit answers before the
    // duplicate check. The message names the field in hexadecimal: a is 10.
    EXPECT_EQ(enhance->EnhanceFields(&m_Bus, more.data()), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Logged("Event field count limit :3 reached"));
    EXPECT_TRUE(Logged("Fast-population of field a failed: " + StatusText(STATUS_UNSUCCESSFUL)));
    // Type Three does not list this field and its slots are all used, yet the status is neither of
    // those refusals. The raw value is judged against the field's own type first.
    EXPECT_EQ(enhance->EnhanceFieldDataRaw(&m_Bus, F_SIZELESS, &raw, 1), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("SetFieldDataRawPrivate failed:" + StatusText(STATUS_INVALID_PARAMETER)));
    // Now complete: every field is set.
    ASSERT_EQ(m_Record->EventCompleted(&event), STATUS_SUCCESS);
    Keep(event);
}

// The record keeps a bit per list position for the fields set; those bits only hold for the list
// they were taken in. Enhanced through a bus whose list has the same fields in another order, the
// record must still know which fields it has.
TEST_F(PopulateEventTest, EnhancementThroughAnotherListKnowsWhichFieldsAreSet)
{
    Json reordered = EventRecordTestSource();
    for (Json &event : reordered["events"]) {
        if (event["name"] == "Three") {
            // In the record's own list U32 and U16 stand at positions 0 and 1, so the bits for the
            // fields set are 0b011. Here U8 is at 0, U16 at 1 and U32 at 2, and the right bits are
            // 0b110. Carried over unchanged, the old bits would take U8 for set and U32 for free.
            event["fields"] = Json::parse(R"([{"id": 12}, {"id": 11}, {"id": 10}])");
        }
    }
    StandInBus other(reordered);
    IEnhanceEvent *enhance = IncompleteThreeRecord();
    ASSERT_NE(enhance, nullptr);
    uint32_t value = 1;
    IEvent *event = nullptr;
    uint32_t second = 2;
    EXPECT_EQ(enhance->EnhanceFieldData(&other, F_U32, &second), STATUS_QV_SET_FIELD_FAILED);
    EXPECT_EQ(enhance->EnhanceFieldData(&other, F_U16, &second), STATUS_QV_SET_FIELD_FAILED);
    EXPECT_EQ(ScalarOf<uint32_t>(m_Record->GetFieldPointer(F_U32)), 1u);
    // Back on the list the record was typed with, and then on the other one again.
    EXPECT_EQ(enhance->EnhanceFieldData(&m_Bus, F_U16, &second), STATUS_QV_SET_FIELD_FAILED);
    ASSERT_EQ(enhance->EnhanceFieldData(&other, F_U8, &second), STATUS_SUCCESS);
    EXPECT_EQ(enhance->EnhanceFieldData(&m_Bus, F_U8, &value), STATUS_UNSUCCESSFUL) << "every slot is used";
    ASSERT_EQ(m_Record->EventCompleted(&event), STATUS_SUCCESS);
    Keep(event);
}

// A configuration the tool wrote never lists a field twice in one type, but a blob from elsewhere
// may. The first entry of the field decides (its flags), one value serves every entry, and a
// second value is refused, whatever order the fields come in.
struct RepeatedField {
    const char *Name;
    std::vector<uint32_t> Set; // in this order
    // Runs parallel to Set: entry i is the status expected when field i is set, so both lists must
    // have the same length.
    std::vector<STATUS> Statuses;
    STATUS Completion;
};

class PopulateRepeatedFieldTest : public PopulateEventTest,
                                  public ::testing::WithParamInterface<RepeatedField> {};

TEST_P(PopulateRepeatedFieldTest, OneValueServesEveryEntryOfTheField)
{
    // Type Three becomes {U32, U16, U32}: the first U32 entry mandatory, the second optional.
    const EventTypeEntry *type = FindEventType(m_Bus.Manifest(), E_THREE);
    ASSERT_NE(type, nullptr);
    // The manifest is changed in place, and before SetEventType, since that is when the record
    // takes the type's list.
    auto *fields = const_cast<EventFieldEntry *>(type->Fields.Get());
    fields[2].FieldId = uint16_t(F_U32);
    fields[2].Flags = uint16_t(EVENT_FIELD_OPTIONAL);

    const RepeatedField &repeated = GetParam();
    ASSERT_EQ(m_Record->SetEventType(E_THREE, &m_Bus), STATUS_SUCCESS);
    uint32_t value = 7;
    for (size_t i = 0; i < repeated.Set.size(); i++) {
        EXPECT_EQ(m_Record->SetFieldData(repeated.Set[i], &value), repeated.Statuses[i]) << i;
    }
    IEvent *event = nullptr;
    EXPECT_EQ(m_Record->EventCompleted(&event), repeated.Completion);
    Keep(event);
}

// The list has three entries, hence three slots, but only two distinct fields. The second U32
// therefore meets a free slot and is refused as a duplicate, not by the limit. Completion then
// succeeds with two slots used, as one value answers for both U32 entries. With U16 alone, the
// first U32 entry, which is mandatory, fails it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PopulateRepeatedFieldTest,
    ::testing::Values(RepeatedField{"InListOrder",
                                    {F_U32, F_U16, F_U32},
                                    {STATUS_SUCCESS, STATUS_SUCCESS, STATUS_QV_SET_FIELD_FAILED},
                                    STATUS_SUCCESS},
                      RepeatedField{"Reversed",
                                    {F_U16, F_U32, F_U32},
                                    {STATUS_SUCCESS, STATUS_SUCCESS, STATUS_QV_SET_FIELD_FAILED},
                                    STATUS_SUCCESS},
                      RepeatedField{"MandatoryEntryUnset", {F_U16}, {STATUS_SUCCESS}, STATUS_NOT_FOUND}),
    [](const auto &info) { return std::string(info.param.Name); });

// The bus passed in is a valid one, but the record has no event id to look up there, so the list
// cannot be fetched and no field is set.
TEST_F(PopulateEventTest, EnhancingARecordWithoutTypeIsRefused)
{
    IEnhanceEvent *enhance = nullptr;
    ASSERT_EQ(QueryInterfaceAs(static_cast<IObject *>(m_Record), &enhance), STATUS_SUCCESS);
    m_Objects.push_back(enhance);
    uint32_t value = 1;
    EXPECT_EQ(enhance->EnhanceFieldData(&m_Bus, F_U32, &value), STATUS_NOT_FOUND);
    EXPECT_TRUE(Logged("Couldn't get event type data:" + StatusText(STATUS_NOT_FOUND)));
}
} // namespace
