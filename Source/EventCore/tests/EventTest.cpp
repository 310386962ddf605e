/*
 * Checks how events store, refuse and give back field values, and how the configuration event
 * answers from its members. Most tests add a value through the enhancer interface, read it back
 * with GetFieldPointer and compare it with what the field's type should have kept. Refusals are
 * checked by status, by logged message and by the field staying unset, so changing a message in
 * the event code breaks tests here. The two parameterized suites run one body over a table of bad
 * inputs, one for typed values and one for raw bytes.
 */
#include <cstring>

#include "ConfigurationLoadedEvent.h"
#include "Event.h"
#include "EventTestSupport.h"
#include "Pool.h"
#include "QvFile.h"

namespace {
// Gives each test a fresh event with a single reference, held by the fixture.
class EventTest : public EventRecordTest {
protected:
    void SetUp() override
    {
        EventRecordTest::SetUp();
        m_Event = new Event(nullptr, E_EVERY_KIND);
        ASSERT_NE(m_Event, nullptr);
    }
    void TearDown() override
    {
        // Null when a test has already released the event itself.
        if (m_Event != nullptr) {
            // A count other than 0 means the test, or the code under it, left a reference behind.
            EXPECT_EQ(m_Event->Release(), 0);
        }
        EventRecordTest::TearDown();
    }

    // The event through the interface enhancers use.
    IEnhanceEvent *Enhance() { return m_Event; }

    Event *m_Event = nullptr;
};

TEST_F(EventTest, EveryKindOfValueIsStoredAsACopy)
{
    // Eight different bytes, so the stored value shows how many were kept and from which end.
    uint64_t eight = 0x1122334455667788;
    std::u16string text = u"/usr/bin/tavrin";
    UNICODE_STRING string = Text(text);
    uint8_t bytes[] = {1, 2, 3, 0, 5};
    FieldBuffer buffer{sizeof(bytes), bytes};
    uint8_t sixteen[16] = {9, 8, 7};
    FieldBuffer buffer16{sizeof(sixteen), sixteen};
    // One eight-byte source serves all four widths, since storing reads only as many bytes as the
    // field's type has.
    for (uint32_t field : {F_TIME, F_U32, F_U16, F_U8}) {
        ASSERT_EQ(Enhance()->EnhanceFieldData(&m_Bus, field, &eight), STATUS_SUCCESS) << field;
    }
    ASSERT_EQ(Enhance()->EnhanceFieldData(&m_Bus, F_STRING, &string), STATUS_SUCCESS);
    ASSERT_EQ(Enhance()->EnhanceFieldData(&m_Bus, F_BUFFER, &buffer), STATUS_SUCCESS);
    ASSERT_EQ(Enhance()->EnhanceFieldData(&m_Bus, F_BUFFER_16, &buffer16), STATUS_SUCCESS);
    // The caller's values go away.
    eight = 0;
    // Same length, so the characters are overwritten where the counted string points. A stored
    // alias would now read as a row of x.
    text.assign(text.size(), u'x');
    std::memset(bytes, 0xEE, sizeof(bytes));
    std::memset(sixteen, 0xEE, sizeof(sixteen));

    // Scalars keep exactly their type's size.
    EXPECT_EQ(ScalarOf<uint64_t>(m_Event->GetFieldPointer(F_TIME)), 0x1122334455667788u);
    // Reading eight bytes of a narrower field works because its entry was zeroed first: the low
    // four bytes of 0x1122334455667788 remain, with zeros above.
    EXPECT_EQ(ScalarOf<uint64_t>(m_Event->GetFieldPointer(F_U32)), 0x55667788u);
    EXPECT_EQ(ScalarOf<uint64_t>(m_Event->GetFieldPointer(F_U16)), 0x7788u);
    EXPECT_EQ(ScalarOf<uint64_t>(m_Event->GetFieldPointer(F_U8)), 0x88u);
    const auto *stored = static_cast<const UNICODE_STRING *>(m_Event->GetFieldPointer(F_STRING));
    EXPECT_EQ(TextOf(stored), u"/usr/bin/tavrin");
    // The 15 characters give Length 30 and MaximumLength 32, with the zero at index 15.
    EXPECT_EQ(stored->MaximumLength, stored->Length + 2);
    EXPECT_EQ(stored->Buffer[stored->Length / 2], 0) << "the copy is terminated";
    EXPECT_EQ(BytesOf(m_Event->GetFieldPointer(F_BUFFER)), (std::vector<uint8_t>{1, 2, 3, 0, 5}));
    // The second source byte was 8 before the wipe; an alias would give 0xEE.
    EXPECT_EQ(BytesOf(m_Event->GetFieldPointer(F_BUFFER_16)).at(1), 8);
    EXPECT_EQ(m_Event->GetFieldPointer(F_UPID), nullptr) << "a field never set";
}

// The id is answered from the event itself, without any field having been added and without asking
// the bus.
TEST_F(EventTest, PseudoFieldGivesTheEventIdOfEveryKindOfEvent)
{
    EXPECT_EQ(ScalarOf<uint32_t>(m_Event->GetFieldPointer(FIELD_ID_EVENT_ID)), E_EVERY_KIND);
    Event *initialization = new Event(nullptr, EVENT_ID_BUS_INITIALIZATION);
    EXPECT_EQ(ScalarOf<uint32_t>(initialization->GetFieldPointer(FIELD_ID_EVENT_ID)),
              EVENT_ID_BUS_INITIALIZATION);
    EXPECT_EQ(initialization->GetEventId(), EVENT_ID_BUS_INITIALIZATION);
    EXPECT_FALSE(initialization->IsPopulated());
    EXPECT_EQ(initialization->Marshal(), STATUS_SUCCESS);
    // This second event is outside the fixture, so the test drops its reference itself.
    initialization->Release();
}

TEST_F(EventTest, AnswersItsThreeInterfacesOnly)
{
    for (uint32_t id : {IID_IObject, IID_IEvent, IID_IEnhanceEvent}) {
        void *found = nullptr;
        ASSERT_EQ(m_Event->QueryInterface(id, &found), STATUS_SUCCESS) << id;
        // A successful QueryInterface adds a reference, which has to be dropped for the count at
        // the end to be 1.
        static_cast<IObject *>(m_Event)->Release();
    }
    // Starts out non-null so that the null check below proves the refused query cleared it.
    void *found = m_Event;
    EXPECT_EQ(m_Event->QueryInterface(IID_IPopulateEvent, &found), STATUS_NOINTERFACE);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(m_Event->GetRefCount(), 1);
}

// The duplicate check comes before any copying, so the refused value cannot disturb the stored
// one, and pointers already handed out stay good.
TEST_F(EventTest, SecondValueOfAFieldIsRefusedAndTheFirstStays)
{
    uint32_t first = 7;
    uint32_t second = 8;
    ASSERT_EQ(Enhance()->EnhanceFieldData(&m_Bus, F_U32, &first), STATUS_SUCCESS);
    EXPECT_EQ(Enhance()->EnhanceFieldData(&m_Bus, F_U32, &second), STATUS_QV_SET_FIELD_FAILED);
    // The number in the message is the field id: F_U32 is field 10.
    EXPECT_TRUE(Logged("Field already set: 10"));
    EXPECT_TRUE(Logged("SetFieldDataInFieldList failed: " + StatusText(STATUS_QV_SET_FIELD_FAILED)));
    EXPECT_EQ(ScalarOf<uint32_t>(m_Event->GetFieldPointer(F_U32)), 7u);
}

// One bad value and the answer expected for it. StringBytes also works as a switch: 1 makes the
// test pass a null value instead.
struct RefusedValue {
    const char *Name;
    uint32_t FieldId;
    uint16_t StringBytes; // for string fields: the counted length given
    STATUS Status;
    const char *Message;
};

class EventRefusalTest : public EventTest, public ::testing::WithParamInterface<RefusedValue> {};

TEST_P(EventRefusalTest, IsRefusedWithItsMessageAndLeavesNoField)
{
    const RefusedValue &refused = GetParam();
    // 0x8000 characters are 0x10000 bytes, enough to back the longest counted length in the table,
    // 0xFFFE.
    std::u16string text(0x8000, u'a');
    UNICODE_STRING string{refused.StringBytes, refused.StringBytes, text.data()};
    uint64_t scalar = 1;
    const void *value = refused.FieldId == F_STRING ? static_cast<const void *>(&string) : &scalar;
    // No row uses 1 as a real string length, so it is free to mark the null case.
    if (refused.StringBytes == 1) {
        value = nullptr;
    }
    EXPECT_EQ(Enhance()->EnhanceFieldData(&m_Bus, refused.FieldId, value), refused.Status);
    EXPECT_TRUE(Logged(refused.Message));
    EXPECT_TRUE(Logged("SetFieldDataInFieldList failed: " + StatusText(refused.Status)));
    // The failed call must not have linked an entry; a stored value, even a zero one, would give a
    // non-null pointer here.
    EXPECT_EQ(m_Event->GetFieldPointer(refused.FieldId), nullptr);
}

// The rows stop at different checks. An unknown id fails the bus lookup, a type of size 0 fails
// next, and NoValue passes both before its null is noticed. The strings and the other collection
// get as far as MakeFieldEntry: length 3 splits a character, and 0xFFFE + 2 does not fit in 16
// bits. Type 2049 counts as a collection but is not the tag collection type.
INSTANTIATE_TEST_SUITE_P(
    Values, EventRefusalTest,
    ::testing::Values(
        RefusedValue{"OddString", F_STRING, 3, STATUS_INVALID_PARAMETER, "Bad string length: 3"},
        RefusedValue{"StringWithoutRoomForZero", F_STRING, 0xFFFE, STATUS_INVALID_PARAMETER,
                     "String too long to add NULL: 65534"},
        RefusedValue{"UnknownField", F_UNKNOWN, 0, STATUS_UNSUCCESSFUL, "Couldn't get field data."},
        RefusedValue{"FieldZero", 0, 0, STATUS_UNSUCCESSFUL, "Couldn't get field data."},
        RefusedValue{"OtherCollection", F_OTHER_SET, 0, STATUS_INVALID_PARAMETER,
                     "Unexpected collection field type: 2049"},
        RefusedValue{"TypeWithoutSize", F_SIZELESS, 0, STATUS_QV_INVALID_FIELD,
                     "Invalid field data length 0 for type 32:6"},
        RefusedValue{"NoType", F_UNTYPED, 0, STATUS_QV_INVALID_FIELD,
                     "Invalid field data length 0 for type 33:0"},
        RefusedValue{"NoValue", F_U32, 1, STATUS_INVALID_PARAMETER, "No value for field 10"}),
    [](const auto &info) { return std::string(info.param.Name); });

// The accepted side of the length limit: 32766 characters are 0xFFFC bytes, the zero brings
// MaximumLength to 0xFFFE, and it sits at index 32766.
TEST_F(EventTest, LongestStringTakesItsZero)
{
    std::u16string text(0xFFFC / 2, u'z');
    UNICODE_STRING string = Text(text);
    ASSERT_EQ(Enhance()->EnhanceFieldData(&m_Bus, F_STRING, &string), STATUS_SUCCESS);
    const auto *stored = static_cast<const UNICODE_STRING *>(m_Event->GetFieldPointer(F_STRING));
    EXPECT_EQ(stored->Length, 0xFFFC);
    EXPECT_EQ(stored->MaximumLength, 0xFFFE);
    EXPECT_EQ(stored->Buffer[0xFFFC / 2], 0);
}

TEST_F(EventTest, RawBytesBecomeValuesOfTheFieldsType)
{
    char16_t characters[] = u"abc";
    uint8_t bytes[] = {4, 5, 6};
    uint8_t low[] = {0x34, 0x12};
    // Six bytes are the three characters without the literal's own zero; the stored copy gets its
    // terminator from MakeFieldEntry.
    ASSERT_EQ(Enhance()->EnhanceFieldDataRaw(&m_Bus, F_STRING, characters, 6), STATUS_SUCCESS);
    ASSERT_EQ(Enhance()->EnhanceFieldDataRaw(&m_Bus, F_BUFFER, bytes, 3), STATUS_SUCCESS);
    // Fewer bytes than the type has are widened with zeros, never read past.
    ASSERT_EQ(Enhance()->EnhanceFieldDataRaw(&m_Bus, F_TIME, low, 2), STATUS_SUCCESS);
    EXPECT_EQ(TextOf(m_Event->GetFieldPointer(F_STRING)), u"abc");
    EXPECT_EQ(BytesOf(m_Event->GetFieldPointer(F_BUFFER)), (std::vector<uint8_t>{4, 5, 6}));
    // The bytes 0x34, 0x12 are little-endian, so they read as 0x1234 once the other six are zero.
    EXPECT_EQ(ScalarOf<uint64_t>(m_Event->GetFieldPointer(F_TIME)), 0x1234u);
}

TEST_F(EventTest, RawBytesWiderThanTheTypeGiveTheirLowBytes)
{
    // The bytes count upwards and the last four have high values, so taking the wrong end or too
    // many bytes changes the result. Four bytes given to a two-byte field must leave 0x0201.
    const uint8_t wide[12] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xF9, 0xFA, 0xFB, 0xFC};
    const struct {
        uint32_t FieldId;
        uint32_t Size;
        uint32_t TypeSize;
        uint64_t Expected;
    } cases[] = {
        {F_U8, 2, 1, 0x01},        {F_U16, 4, 2, 0x0201},
        {F_U32, 8, 4, 0x04030201}, {F_TIME, 12, 8, 0x0807060504030201},
        {F_U16, 2, 2, 0x0201}, // exactly the type's size
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "field " << c.FieldId << ", " << c.Size << " bytes");
        // A new event for each case, because F_U16 appears twice and a second value for it would
        // be refused.
        Event *event = new Event(nullptr, E_EVERY_KIND);
        ASSERT_EQ(event->EnhanceFieldDataRaw(&m_Bus, c.FieldId, wide, c.Size), STATUS_SUCCESS);
        uint64_t stored = 0;
        // Copies only the type's own bytes, so the comparison does not depend on what follows them
        // in the entry.
        std::memcpy(&stored, event->GetFieldPointer(c.FieldId), c.TypeSize);
        EXPECT_EQ(stored, c.Expected);
        EXPECT_EQ(event->Release(), 0);
    }
    // A tag collection's value is its pointer: the pointer's bytes, whatever follows them.
    ITagCollection *tags = NewTagCollection();
    uint8_t pointerAndMore[sizeof(tags) + 1] = {};
    std::memcpy(pointerAndMore, &tags, sizeof(tags));
    // One byte beyond the pointer, which the cut to the type's size must drop.
    pointerAndMore[sizeof(tags)] = 0xEE;
    // The raw path copies the pointer's bytes into the scalar union, and the address of that union
    // then serves as the address of a collection pointer.
    ASSERT_EQ(Enhance()->EnhanceFieldDataRaw(&m_Bus, F_TAGS, pointerAndMore, sizeof(pointerAndMore)),
              STATUS_SUCCESS);
    EXPECT_EQ(*static_cast<ITagCollection *const *>(m_Event->GetFieldPointer(F_TAGS)), tags);
}

// Size is the number of bytes offered; their content is the same for all rows.
struct RefusedRaw {
    const char *Name;
    uint32_t FieldId;
    uint32_t Size;
    STATUS Status;
    const char *Message;
};

class EventRawRefusalTest : public EventTest, public ::testing::WithParamInterface<RefusedRaw> {};

TEST_P(EventRawRefusalTest, IsRefusedWithItsMessage)
{
    const RefusedRaw &refused = GetParam();
    // As long as the largest Size in the table, so the data pointer really covers what each row
    // claims.
    std::vector<uint8_t> data(0x10000, 0x41);
    EXPECT_EQ(Enhance()->EnhanceFieldDataRaw(&m_Bus, refused.FieldId, data.data(), refused.Size),
              refused.Status);
    EXPECT_TRUE(Logged(refused.Message));
    // The outer message carries the same status as the inner failure, which shows that
    // EnhanceFieldDataRaw passes it on unchanged.
    EXPECT_TRUE(Logged("SetFieldDataInFieldListRaw failed: " + StatusText(refused.Status)));
    EXPECT_EQ(m_Event->GetFieldPointer(refused.FieldId), nullptr);
}

// The rows fail at different depths. 0x10000 bytes are one more than a raw string may have and
// stop in MakeRawFieldValue. Five bytes pass there and are refused later by the odd-length check,
// so that message is the one typed strings get. For the type without a size, four bytes have no
// room at all.
INSTANTIATE_TEST_SUITE_P(
    Values, EventRawRefusalTest,
    ::testing::Values(
        RefusedRaw{"StringOf64K", F_STRING, 0x10000, STATUS_UNSUCCESSFUL, "Buffer too large: 65536"},
        RefusedRaw{"OddString", F_STRING, 5, STATUS_INVALID_PARAMETER, "Bad string length: 5"},
        RefusedRaw{"UnknownField", F_UNKNOWN, 4, STATUS_UNSUCCESSFUL, "Couldn't get field data."},
        RefusedRaw{"BytesForATypeWithoutSize", F_SIZELESS, 4, STATUS_INVALID_PARAMETER,
                   "Raw value of 4 bytes is too long for field type 6"}),
    [](const auto &info) { return std::string(info.param.Name); });

TEST_F(EventTest, FieldListStopsAtTheFirstFailure)
{
    uint32_t value = 5;
    uint16_t later = 6;
    // The unknown field sits between two good ones, so the test sees both what happened before the
    // failure and what was not tried after it.
    auto fields = EventFields(F_U32, &value, F_UNKNOWN, &value, F_U16, &later);
    EXPECT_EQ(Enhance()->EnhanceFields(&m_Bus, fields.data()), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Logged("EnhanceFieldData failed: " + StatusText(STATUS_UNSUCCESSFUL)));
    // There is no rollback: the field added before the failure stays.
    EXPECT_EQ(ScalarOf<uint32_t>(m_Event->GetFieldPointer(F_U32)), 5u);
    EXPECT_EQ(m_Event->GetFieldPointer(F_U16), nullptr);
    // With no pairs the loop meets the closing id 0 at once and reports success.
    auto empty = EventFields();
    EXPECT_EQ(Enhance()->EnhanceFields(&m_Bus, empty.data()), STATUS_SUCCESS);
}

TEST_F(EventTest, TagCollectionIsReferencedWhileTheEventLives)
{
    ITagCollection *tags = NewTagCollection();
    // Compared relative to this count, so the test does not depend on how many references a new
    // collection starts with.
    LONG before = tags->GetRefCount();
    ASSERT_EQ(Enhance()->EnhanceFieldData(&m_Bus, F_TAGS, &tags), STATUS_SUCCESS);
    EXPECT_EQ(tags->GetRefCount(), before + 1);
    EXPECT_EQ(*static_cast<ITagCollection *const *>(m_Event->GetFieldPointer(F_TAGS)), tags);
    // The last release runs the event's destructor, which must give back the one reference taken
    // when the field was stored.
    m_Event->Release();
    // Keeps TearDown from releasing the destroyed event again.
    m_Event = nullptr;
    EXPECT_EQ(tags->GetRefCount(), before);
}

// Set to null and never set must stay distinguishable: the field answers with a non-null address
// that holds a null pointer. Tearing the event down then also covers releasing a null collection.
TEST_F(EventTest, NullTagCollectionIsStoredAsNull)
{
    ITagCollection *none = nullptr;
    ASSERT_EQ(Enhance()->EnhanceFieldData(&m_Bus, F_TAGS, &none), STATUS_SUCCESS);
    const void *stored = m_Event->GetFieldPointer(F_TAGS);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(*static_cast<ITagCollection *const *>(stored), nullptr);
}

// One row for each branch of MakeFieldEntry, told apart by its message. All rows share the
// fixture's event, which works because their field ids differ.
TEST_F(EventTest, AllocationFailureOfEachKindIsReported)
{
    uint32_t scalar = 1;
    std::u16string text = u"t";
    UNICODE_STRING string = Text(text);
    FieldBuffer buffer{1, "b"};
    ITagCollection *none = nullptr;
    struct {
        uint32_t FieldId;
        const void *Value;
        const char *Message;
    } cases[] = {{F_U32, &scalar, "Couldn't allocate field"},
                 {F_STRING, &string, "Couldn't allocate string field"},
                 {F_BUFFER, &buffer, "Couldn't allocate buffer field"},
                 {F_TAGS, &none, "Couldn't allocate tags field"}};
    for (const auto &failing : cases) {
        // Must match the tag Event.cpp allocates its entries with, or the allocation would not
        // fail.
        PoolFaults::FailTag(PoolTag("QVfe"));
        EXPECT_EQ(Enhance()->EnhanceFieldData(&m_Bus, failing.FieldId, failing.Value),
                  STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_TRUE(Logged(failing.Message));
        // Has to come before the retry, which needs a working allocation.
        PoolFaults::Reset();
        // Nothing was half-added: the field can be set afterwards.
        EXPECT_EQ(Enhance()->EnhanceFieldData(&m_Bus, failing.FieldId, failing.Value), STATUS_SUCCESS);
    }
}

// Storing asks the bus about the field alone and never looks at the event's id, so an event's
// declared fields do not limit what can be added.
TEST_F(EventTest, AnyFieldTheManifestKnowsMayBeAddedWhateverTheEventType)
{
    uint64_t upid = 42;
    // F_UPID is not among E_EVERY_KIND's fields.
    ASSERT_EQ(Enhance()->EnhanceFieldData(&m_Bus, F_UPID, &upid), STATUS_SUCCESS);
    EXPECT_EQ(ScalarOf<uint64_t>(m_Event->GetFieldPointer(F_UPID)), 42u);
}

// Uses the base fixture directly, so the test creates and releases its own event.
class ConfigurationLoadedEventTest : public EventRecordTest {};

TEST_F(ConfigurationLoadedEventTest, AnswersItsMembersAndCopiesTheLocationWhenMarshalled)
{
    std::u16string location = u"/opt/tavrin/config/ConfigZero";
    UNICODE_STRING name = Text(location);
    // Taken on both sides of the construction, so the stamp can be checked as a range without a
    // fixed clock.
    Timestamp before = QvCurrentTime();
    // Four different numbers, so that two members swapped in the field switch would be noticed.
    auto *event = new ConfigurationLoadedEvent(nullptr, EVENT_ID_CONFIGURATION_LOADED,
                                               ConfigurationIdentity{3, 0x03EF0001, 9403, 8}, &name);
    Timestamp after = QvCurrentTime();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->GetEventId(), EVENT_ID_CONFIGURATION_LOADED);
    Timestamp stamp = ScalarOf<Timestamp>(event->GetFieldPointer(FIELD_ID_TIME_STAMP));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(ScalarOf<uint32_t>(event->GetFieldPointer(FIELD_ID_CONFIGURATION_VERSION)), 3u);
    EXPECT_EQ(ScalarOf<uint32_t>(event->GetFieldPointer(FIELD_ID_CONFIGURATION_BASE_ID)), 0x03EF0001u);
    EXPECT_EQ(ScalarOf<uint32_t>(event->GetFieldPointer(FIELD_ID_CONFIGURATION_BUILD_ID)), 9403u);
    EXPECT_EQ(ScalarOf<uint32_t>(event->GetFieldPointer(FIELD_ID_CONFIGURATION_PLATFORM_ID)), 8u);
    EXPECT_EQ(ScalarOf<uint32_t>(event->GetFieldPointer(FIELD_ID_EVENT_ID)), EVENT_ID_CONFIGURATION_LOADED);
    // Until marshalled the event refers to the caller's string.
    EXPECT_EQ(event->GetFieldPointer(FIELD_ID_CONFIGURATION_LOCATION), &name);
    ASSERT_EQ(event->Marshal(), STATUS_SUCCESS);
    // Overwrites the caller's characters after Marshal; the old text can now come only from the
    // event's own copy.
    location.assign(location.size(), u'-');
    EXPECT_EQ(TextOf(event->GetFieldPointer(FIELD_ID_CONFIGURATION_LOCATION)),
              u"/opt/tavrin/config/ConfigZero");
    // Members answer before added fields; other fields are added as on any event.
    uint64_t other = 5;
    // Accepted because the duplicate check does not know about members, yet the lookup below still
    // gives the member's time and not 5.
    ASSERT_EQ(event->EnhanceFieldData(&m_Bus, F_TIME, &other), STATUS_SUCCESS);
    EXPECT_EQ(ScalarOf<Timestamp>(event->GetFieldPointer(FIELD_ID_TIME_STAMP)), stamp);
    ASSERT_EQ(event->EnhanceFieldData(&m_Bus, F_U32, &other), STATUS_SUCCESS);
    // Four bytes are taken from the eight-byte source; its low half holds the 5.
    EXPECT_EQ(ScalarOf<uint32_t>(event->GetFieldPointer(F_U32)), 5u);
    EXPECT_EQ(event->Release(), 0);
}
} // namespace
