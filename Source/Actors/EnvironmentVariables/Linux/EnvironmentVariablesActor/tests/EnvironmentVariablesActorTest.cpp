// The environment-variable actor: the scan of environment texts as one table, then the event it
// throws from a CreateProcess record and what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EnvironmentVariablesActor.h"
#include "EventStandIns.h"
#include "EventTestSupport.h"
#include "KernelLinkTestSupport.h"
#include "PopulateEvent.h"

namespace {

using namespace KernelLinkTest;
using namespace std::string_literals;

constexpr uint32_t EVENT_ID_CREATE_PROCESS = 0x32000001;

// Runs FindLdPreload on each row directly, with no actor or bus involved.
TEST(FindLdPreload, TakesTheLastEntryAndNeverReadsPastTheText)
{
    // The s suffix keeps the whole literal, embedded NULs included; built from a plain char
    // pointer, the text would stop at its first NUL. Two rows mark the shortest entry that counts:
    // "LD_PRELOAD=" is 11 bytes, so with its NUL 12 bytes remain and the value is empty, while the
    // same 11 bytes at the end of the text are no entry at all.
    struct Case {
        const char *Name;
        std::string Text;
        // nullopt means no setting was found; an empty string means one was found with nothing
        // after the '='.
        std::optional<std::string> Value;
    } cases[] = {
        {"empty", "", std::nullopt},
        {"one entry", "LD_PRELOAD=/lib/x.so\0"s, "/lib/x.so"},
        {"the second of two wins", "LD_PRELOAD=/first.so\0LD_PRELOAD=/second.so\0"s, "/second.so"},
        {"among other entries", "A=1\0LD_PRELOAD=/a.so\0B=2\0"s, "/a.so"},
        {"a longer name does not match", "LD_PRELOADX=/x.so\0"s, std::nullopt},
        {"nor one ending in the name", "XLD_PRELOAD=/x.so\0"s, std::nullopt},
        {"without its '='", "LD_PRELOAD\0/x.so\0"s, std::nullopt},
        {"an empty value at the end", "A=1\0LD_PRELOAD=\0"s, ""},
        {"a last entry without its NUL ends with the text", "A=1\0LD_PRELOAD=/tail.so"s, "/tail.so"},
        {"an entry without a NUL is the end of the scan", "SOME_VARIABLE_WITHOUT_END LD_PRELOAD=/x.so"s,
         std::nullopt},
        {"fewer than 12 bytes left", "A=1\0LD_PRELOAD="s, std::nullopt},
        {"the value ends at its NUL", "LD_PRELOAD=/a.so\0LD_PRELOADED=1\0"s, "/a.so"},
    };
    for (const Case &c : cases) {
        // A copy exactly as long as the text, so a read past it would be caught under ASan.
        std::vector<uint8_t> text(c.Text.begin(), c.Text.end());
        // The result is a view, so the vector it was taken from has to live until the comparison
        // below is done.
        std::optional<std::string_view> found = FindLdPreload(text.data(), text.size());
        // Fatal on purpose: past this line found and c.Value are both set or both unset, which
        // makes the dereference of *c.Value below valid.
        ASSERT_EQ(found.has_value(), c.Value.has_value()) << c.Name;
        if (found) {
            EXPECT_EQ(std::string(*found), *c.Value) << c.Name;
        }
    }
}

// Creates the actor through its factory, as the class table's users get it, and feeds it events
// made on the bus of the base fixture's link.
class EnvironmentVariablesActorTest : public KernelLinkFixture {
protected:
    void SetUp() override
    {
        KernelLinkFixture::SetUp();
        IObject *made = nullptr;
        ASSERT_EQ(EnvironmentVariablesActorFactory(nullptr, &made), STATUS_SUCCESS);
        ASSERT_EQ(QueryInterfaceAs(made, &m_Actor), STATUS_SUCCESS);
        // The query gave m_Actor a reference of its own, so the factory's one is dropped here and
        // the actor lives until TearDown releases m_Actor.
        made->Release();
    }
    void TearDown() override
    {
        // Still null when an assertion in SetUp failed before the query; TearDown runs even then.
        if (m_Actor != nullptr) {
            m_Actor->Release();
        }
        // Reverse of SetUp: the actor goes first, while the link it was used with still exists.
        KernelLinkFixture::TearDown();
    }

    // A CreateProcess record as the kernel link fills it, with this environment text.
    IEvent *CreateProcess(const std::string &environment)
    {
        // Holds only the size and a pointer into the caller's string. The temporaries the tests
        // pass live to the end of the whole Deliver expression, so the pointer stays valid through
        // delivery.
        const FieldBuffer text = {uint32_t(environment.size()), environment.data()};
        const UNICODE_STRING empty = {0, 0, nullptr};
        // Pairs of field id and pointer to the value. The tests look at 1 (time), 3 (thread), 6
        // (new process) and 1038 (environment text); the others are filled with zeros or empty
        // strings, except field 2, which carries an id of its own.
        const auto fields = EventFields(
            1, &m_Time, 2, &m_Upid, 3, &m_Utid, 6, &m_Target, 8, &m_Zero, 9, &m_Zero, 10, &m_Zero, 13, &empty,
            14, &empty, 1038, &text, 44, &m_Zero32, 103, &m_Zero, 1401, &m_Zero, 107, &m_Zero32, 295,
            &m_Zero32, 291, &m_Zero32, 108, &m_Zero32, 292, &m_Zero32, 293, &m_Zero32);
        return PopulatedEvent(&m_Link->Bus, EVENT_ID_CREATE_PROCESS, fields.data());
    }

    const Timestamp m_Time = 133500000000000000;
    // Three different ids, so that a mixed-up field shows: 0x1111 from field 2 must not turn up
    // where 0x3333 from field 6 is expected.
    const uint64_t m_Upid = 0x1111, m_Utid = 0x2222, m_Target = 0x3333, m_Zero = 0;
    const uint32_t m_Zero32 = 0;
    IActor *m_Actor = nullptr;
};

TEST_F(EnvironmentVariablesActorTest, AnLdPreloadSettingIsReportedWithTheNewProcess)
{
    std::vector<Thrown> thrown = Deliver(m_Link->Bus, m_Actor, CreateProcess("A=1\0LD_PRELOAD=/lib/x.so\0"s));
    ASSERT_EQ(thrown.size(), 1u);
    IEvent *event = thrown[0].Event;
    EXPECT_EQ(thrown[0].EventId, EVENT_ID_CRITICAL_ENVIRONMENT_VARIABLE);
    EXPECT_EQ(thrown[0].Form, StandInBus::ThrowForm::Throw);
    // The time and thread id keep their field numbers 1 and 3, while the new process moves from
    // field 6 of the record to field 2 of the thrown event.
    EXPECT_EQ(ScalarField<Timestamp>(event, 1), m_Time);
    EXPECT_EQ(ScalarField<uint64_t>(event, 2), m_Target);
    EXPECT_EQ(ScalarField<uint64_t>(event, 3), m_Utid);
    EXPECT_EQ(TextField(event, 1039), u"LD_PRELOAD");
    EXPECT_EQ(TextField(event, 1040), u"/lib/x.so");
    // An ordinary report leaves no trace line behind.
    EXPECT_EQ(TraceLog(), "");

    // A value that is not UTF-8 travels as its bytes in hexadecimal.
    thrown = Deliver(m_Link->Bus, m_Actor, CreateProcess("LD_PRELOAD=\xff\xfe\0"s));
    ASSERT_EQ(thrown.size(), 1u);
    // 0xFF can never occur in UTF-8, so the text conversion cannot succeed; the two bytes become
    // four digits, without a separator.
    EXPECT_EQ(TextField(thrown[0].Event, 1040), u"FFFE");
    // No setting, nothing.
    EXPECT_TRUE(Deliver(m_Link->Bus, m_Actor, CreateProcess("PATH=/bin\0"s)).empty());
}

TEST_F(EnvironmentVariablesActorTest, OtherEventsAndRecordsWithoutTheirFieldsAreRefused)
{
    IEvent *other = PopulatedEvent(&m_Link->Bus, 0x308002E2, EventFields().data());
    EXPECT_TRUE(Deliver(m_Link->Bus, m_Actor, other).empty());
    EXPECT_TRUE(Logged("Not a CreateProcess event."));
    std::vector<ReportedError> reports = m_Link->Errors.Reports();
    ASSERT_EQ(reports.size(), 1u);
    // The facility of the report is the actor's class id, and its first parameter is the full id
    // of the refused event.
    EXPECT_EQ(reports[0].Facility, 0x04000435u);
    EXPECT_EQ(reports[0].Status, STATUS_QV_UNEXPECTED_EVENT);
    EXPECT_EQ(reports[0].Line, 169u);
    EXPECT_EQ(reports[0].Parameter1, 0x308002E2u);

    // A CreateProcess without one of the four fields it needs, in the order they are asked for.
    StandInBus *bus = new StandInBus();
    bus->AddField(1, 0x0001, 1);
    bus->AddField(3, 0x0002, 0, ID_CLASS_UTID);
    bus->AddField(6, 0x0002, 0, ID_CLASS_UPID);
    bus->AddField(1038, 0xD01F, 2);
    // This bus knows CreateProcess with just the four fields under test, unlike the link's bus,
    // whose records above carry many more.
    bus->AddEventType(EVENT_ID_CREATE_PROCESS, {FieldEntry(1, 1, 1), FieldEntry(3, 3, 1), FieldEntry(6, 6, 1),
                                                FieldEntry(1038, 1038, 1)});
    // Both stay outside the loop because the field pairs point at them in every pass.
    const std::string text = "LD_PRELOAD=/x.so\0"s;
    const FieldBuffer environment = {uint32_t(text.size()), text.data()};
    // Same order as lines below: the index of the field left out also selects the message expected
    // for it.
    const std::vector<FieldPair> all = {{1, &m_Time}, {3, &m_Utid}, {6, &m_Target}, {1038, &environment}};
    const char *lines[] = {"Could not get ContextTimeStamp from CreateProcess event",
                           "Could not get ContextThreadId from CreateProcess event",
                           "Could not get TargetProcessId from CreateProcess event",
                           "Could not get EnvironmentVariables from CreateProcess event"};
    // One pass per field. With missing = 2 the event has fields 1, 3 and 1038, and only the
    // TargetProcessId line may be logged.
    for (size_t missing = 0; missing < all.size(); missing++) {
        std::vector<FieldPair> fields;
        for (size_t i = 0; i < all.size(); i++) {
            if (i != missing) {
                fields.push_back(all[i]);
            }
        }
        IEvent *event = nullptr;
        ASSERT_EQ(MakeStandInEvent(bus, EVENT_ID_CREATE_PROCESS, fields, &event), STATUS_SUCCESS);
        // Without this, a line logged in an earlier pass would still be found and break the exact
        // match below.
        ClearTraceLog();
        EXPECT_TRUE(Deliver(m_Link->Bus, m_Actor, event).empty()) << lines[missing];
        for (size_t line = 0; line < all.size(); line++) {
            // Checks all four lines, not just the expected one: a field that is present must not
            // be complained about.
            EXPECT_EQ(bool(Logged(lines[line])), line == missing) << lines[line];
        }
    }
    // Gives up the reference that came with new, after the last event made on this bus was
    // delivered.
    bus->Release();
}

TEST(EnvironmentVariablesActorFactory, RefusesANullOutPointer)
{
    // The out pointer is the factory's second parameter, hence the status; no fixture is needed
    // because no actor is made.
    EXPECT_EQ(EnvironmentVariablesActorFactory(nullptr, nullptr), STATUS_INVALID_PARAMETER_2);
}

} // namespace
