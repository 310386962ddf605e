// The dynamic-pattern actor over the stand-in channel registry and two stand-in buses (its own
// configuration's and another's): registration for its lifetime, the events of each record in
// order with their tags, the file handled only on the actor's own bus and channel, every refusal
// of a damaged file with its line and the events before it kept, and every allocation failing in
// turn with no object left behind.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "ComponentFactory.h"
#include "DfaFiles.h"
#include "DynamicPatternActor.h"
#include "EventTestSupport.h"
#include "HostServices.h"
#include "ObjectLifetime.h"
#include "Pool.h"
#include "PopulateEvent.h"
#include "StandInChannelRegistry.h"
#include "TagSet.h"
#include "TestComponentManager.h"

namespace {

using namespace ChannelFiles;

// A configuration that names the actor and describes its event.
Json ActorSource()
{
    // Both buses are built from this text. The first event carries the three fields that Describe
    // reads; the second, 0x30800600, has only field 74 and serves the test that hands the actor an
    // event of no interest to it.
    return Json::parse(R"json({
  "header": {"baseId": "0x03EF0001", "buildId": 1, "platformId": 8},
  "classes": {"DynamicPatternActor": "0x04000422", "Filter": "0x020003E9"},
  "modules": [{"name": "tavrin-sensor", "kind": 1, "classes": ["DynamicPatternActor", "Filter"]}],
  "receivers": [{"name": "actor", "class": "DynamicPatternActor"}],
  "filters": [{"name": "pass", "class": "Filter"}],
  "fields": [{"id": 74, "type": "0x0008"}, {"id": 337, "type": "0x8817"}, {"id": 497, "type": "0x0008"}],
  "events": [{"id": "0x3080023D", "fields": [{"id": 497}, {"id": 74}, {"id": 337}]},
             {"id": "0x30800600", "fields": [{"id": 74}]}],
  "routes": {}
})json");
}

// Which bus each context has; a context not listed has none.
std::map<ComponentContext *, IEventBus *> g_BusOfContext;

// Installed by SetUp as the lookup from a context to its bus. The map is filled per test, so
// erasing an entry is enough to make the actor meet a configuration without a bus.
STATUS BusOfContext(ComponentContext *context, uint32_t interfaceId, void **object)
{
    auto found = g_BusOfContext.find(context);
    if (found == g_BusOfContext.end()) {
        *object = nullptr;
        return STATUS_QV_NO_ACTIVE_BUS;
    }
    return found->second->QueryInterface(interfaceId, object);
}

std::string Hex(uint64_t value)
{
    // A 64-bit value needs at most 16 hex digits and a NUL, so 24 bytes cannot be exceeded. There
    // is no 0x prefix and no padding: 0x7000000002 becomes "7000000002".
    char text[24];
    std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
    return text;
}

// "marker pattern tag,tag..." of a thrown event.
std::string Describe(IEvent *event)
{
    const void *marker = event->GetFieldPointer(DYNP_FIELD_MARKER);
    const void *pattern = event->GetFieldPointer(DYNP_FIELD_PATTERN_ID);
    const void *tagsField = event->GetFieldPointer(DYNP_FIELD_TAGS);
    // A missing field becomes a text that matches no expected event, so the test fails with a
    // readable difference and no null pointer is read.
    if (marker == nullptr || pattern == nullptr || tagsField == nullptr) {
        return "missing field";
    }
    std::string text =
        std::to_string(ScalarOf<uint32_t>(marker)) + " " + std::to_string(ScalarOf<uint32_t>(pattern)) + " ";
    // The field's storage holds a pointer to the collection, not the collection itself, so one
    // more level is read here than for the two scalars.
    ITagCollection *tags = ScalarOf<ITagCollection *>(tagsField);
    TagEnumerationContext context{};
    uint32_t length = sizeof(TagValue);
    TagValue tag = 0;
    std::string list;
    // The loop stops at the first status that is not a success. The normal end of the tags and a
    // failed enumeration therefore look the same here, and a failure shows up as a shorter list.
    for (STATUS status = tags->GetFirstTag(0, &context, &length, &tag); QV_SUCCESS(status);
         status = tags->GetNextTag(&context, &length, &tag)) {
        list += (list.empty() ? "" : ",") + Hex(tag);
    }
    // The dash keeps an event with an empty tag collection visible: the record {9, {}} reads "1 9
    // -".
    return text + (list.empty() ? "-" : list);
}

// The middle record has no tags, which must still give an event. The last one lists 0x20 before 3
// but is expected as "3,20", so the texts depend on the order in which the collection enumerates
// its tags, not on the order in the file.
const std::vector<DynamicPattern> THREE = {{7, {0x10, 0x7000000002}}, {9, {}}, {11, {0x20, 3}}};
const std::vector<std::string> THREE_EVENTS = {"1 7 10,7000000002", "1 9 -", "1 11 3,20"};

class DynamicPatternActorTest : public TraceLogTest {
protected:
    void SetUp() override
    {
        TraceLogTest::SetUp();
        // Counted before the manager or an actor exists, so that TearDown can demand exactly the
        // same number once everything made in between is released.
        m_LiveAtStart = GetLiveObjectCount();
        m_Manager = NewManager(true);
        m_Own.KeepThrows();
        m_Other.KeepThrows();
        // The actor finds its own bus through its context, so both contexts must be mapped before
        // a file is delivered. The second pair stands for another configuration in the same
        // process.
        g_BusOfContext = {{OwnContext(), &m_Own}, {OtherContext(), &m_Other}};
        InstallEventBusService(BusOfContext);
    }

    void TearDown() override
    {
        InstallEventBusService(nullptr);
        g_BusOfContext.clear();
        // A test that leaves early through an ASSERT may still have a failure armed; it must not
        // strike during the clean-up.
        PoolFaults::Reset();
        // The order matters from here on: the actor goes first because its destructor ends the
        // registration checked next, then the kept events and the manager, and only then are the
        // live objects compared.
        if (m_Actor != nullptr) {
            m_Actor->Release();
        }
        EXPECT_EQ(m_Registry.Registered(DYNAMIC_PATTERN_CHANNEL), 0u) << "an actor stayed registered";
        m_Own.ReleaseThrown();
        m_Other.ReleaseThrown();
        m_Manager->Release();
        EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart) << "an object outlived its test";
        TraceLogTest::TearDown();
    }

    // The classes the actor makes, with or without the channel processor's registry.
    TestComponentManager *NewManager(bool withRegistry)
    {
        // The caller owns the returned manager and has to release it, as TearDown does for
        // whichever one m_Manager holds at the end.
        auto *manager = new TestComponentManager();
        manager->Register(CLSID_PopulateEvent, PopulateEventFactory);
        manager->Register(CLSID_TagSet, TagSetFactory);
        if (withRegistry) {
            // The registry is the fixture's own member, so the tests can deliver files and refuse
            // registrations on the same object that the actor registers with.
            manager->Register(CLSID_ChannelProcessor, TestComponentManager::Existing(&m_Registry));
        }
        return manager;
    }

    // The trace log's messages since the last clear.
    std::vector<std::string> LogLines() const
    {
        std::vector<std::string> lines;
        std::string log = TraceLog();
        // A newline ends a line rather than starting another, so "a\nb\n" gives two lines and no
        // empty third. A last line without a newline is still taken, and an empty log gives an
        // empty vector, which is what the case without expected lines compares with.
        for (size_t start = 0; start < log.size();) {
            size_t end = log.find('\n', start);
            end = end == std::string::npos ? log.size() : end;
            lines.push_back(log.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    // Two configurations' contexts: only their addresses matter.
    ComponentContext *OwnContext() { return reinterpret_cast<ComponentContext *>(&m_ContextSlots[0]); }
    ComponentContext *OtherContext() { return reinterpret_cast<ComponentContext *>(&m_ContextSlots[1]); }

    // The actor of the own configuration, made by the class table's factory.
    STATUS MakeActor()
    {
        IObject *object = nullptr;
        STATUS status = DynamicPatternActorFactory(OwnContext(), &object);
        if (QV_SUCCESS(status)) {
            // Kept only on success, so TearDown releases nothing after a failed creation.
            m_Actor = object;
        }
        return status;
    }

    // Describes the pattern events kept on the own bus since the last ReleaseThrown. Events of
    // another id are left out; tests that must rule out every throw use ThrowCount instead.
    std::vector<std::string> OwnEvents()
    {
        std::vector<std::string> described;
        for (IEvent *event : m_Own.ThrownWithId(EVENT_ID_DYNAMIC_PATTERN_TAGS)) {
            described.push_back(Describe(event));
        }
        return described;
    }

    // Sends the file through the registry, on the own bus unless another is given. With the one
    // actor of these tests registered, the result holds one status.
    std::vector<STATUS> Deliver(const Bytes &file, IEventBus *bus = nullptr)
    {
        return m_Registry.Deliver(bus != nullptr ? bus : &m_Own, DYNAMIC_PATTERN_CHANNEL, file.data(),
                                  file.size());
    }

    TestComponentManager *m_Manager = nullptr;
    StandInChannelRegistry m_Registry;
    StandInBus m_Own{ActorSource()};
    StandInBus m_Other{ActorSource()};
    IObject *m_Actor = nullptr;

private:
    // Two elements give two distinct addresses, which serve as the keys of g_BusOfContext.
    uint64_t m_ContextSlots[2] = {};
    int32_t m_LiveAtStart = 0;
};

TEST_F(DynamicPatternActorTest, EachRecordBecomesOneEventInFileOrderEveryTimeTheFileArrives)
{
    ASSERT_EQ(MakeActor(), STATUS_SUCCESS) << TraceLog();
    EXPECT_EQ(m_Registry.Registered(DYNAMIC_PATTERN_CHANNEL), 1u);
    const Bytes file = DynamicPatternTagsFile(THREE).File;
    // A second copy is handed over so that the first can show afterwards whether the delivered
    // bytes were changed.
    const Bytes delivered = file;
    EXPECT_EQ(Deliver(delivered), std::vector<STATUS>{STATUS_SUCCESS});
    EXPECT_EQ(OwnEvents(), THREE_EVENTS);
    EXPECT_EQ(delivered, file) << "the actor works on a copy of its own";
    for (const StandInBus::Thrown &thrown : m_Own.ThrownSoFar()) {
        EXPECT_EQ(thrown.Form, StandInBus::ThrowForm::Throw);
    }
    // A new version of the channel gives the whole set again; the up-to-date call gives nothing.
    EXPECT_EQ(Deliver(file), std::vector<STATUS>{STATUS_SUCCESS});
    EXPECT_EQ(m_Registry.UpToDate(&m_Own, DYNAMIC_PATTERN_CHANNEL, 2), std::vector<STATUS>{STATUS_SUCCESS});
    // Nothing is released between the two deliveries, so the kept events must be the set twice
    // over, and the up-to-date call in between must have added none.
    std::vector<std::string> twice = THREE_EVENTS;
    twice.insert(twice.end(), THREE_EVENTS.begin(), THREE_EVENTS.end());
    EXPECT_EQ(OwnEvents(), twice);
    EXPECT_EQ(m_Other.ThrowCount(), 0u);
    EXPECT_EQ(TraceLog(), "");

    m_Actor->Release();
    // Cleared so that TearDown does not release the same reference again.
    m_Actor = nullptr;
    EXPECT_EQ(m_Registry.Registered(DYNAMIC_PATTERN_CHANNEL), 0u) << "the last release unregisters";
}

TEST_F(DynamicPatternActorTest, OnlyChannel21OnTheActorsOwnBusIsHandled)
{
    ASSERT_EQ(MakeActor(), STATUS_SUCCESS) << TraceLog();
    const Bytes file = DynamicPatternTagsFile(THREE).File;
    // Another configuration's bus: that configuration's own actor handles it.
    EXPECT_EQ(Deliver(file, &m_Other), std::vector<STATUS>{STATUS_SUCCESS});
    // Another channel, handed straight to the consumer.
    IChannelFileConsumer *consumer = nullptr;
    ASSERT_EQ(QueryInterfaceAs(m_Actor, &consumer), STATUS_SUCCESS);
    // The registry would not pass channel 22 to an actor registered for 21, so the actor's own
    // check of the channel number is reached only by this direct call. Ignoring a channel counts
    // as success.
    EXPECT_EQ(consumer->ProcessingChannelFile(&m_Own, 22, file.data(), file.size()), STATUS_SUCCESS);
    consumer->Release();
    EXPECT_EQ(m_Own.ThrowCount() + m_Other.ThrowCount(), 0u);
    EXPECT_EQ(TraceLog(), "");

    // A context without a bus: nothing to compare with, nothing handled.
    g_BusOfContext.erase(OwnContext());
    // The file does arrive on m_Own, but the actor can no longer learn that this is its bus.
    // Unlike a foreign bus, which is passed over with success, this is reported as a failure.
    EXPECT_EQ(Deliver(file), std::vector<STATUS>{STATUS_QV_NO_ACTIVE_BUS});
    EXPECT_TRUE(Logged("Cannot get current event bus: STATUS=0xE003000D")) << TraceLog();
    EXPECT_EQ(m_Own.ThrowCount(), 0u);
}

TEST_F(DynamicPatternActorTest, DamagedFilesEndTheWalkWithTheirLineAndKeepTheEventsBefore)
{
    ASSERT_EQ(MakeActor(), STATUS_SUCCESS) << TraceLog();
    const DynamicPatternFile good = DynamicPatternTagsFile(THREE);
    // Used to place a structure one byte too close to the end: a record needs 18 bytes and gets
    // 17, the root needs 12 and gets 11, a tag value needs 8 and gets 7.
    const uint32_t size = uint32_t(good.File.size());
    struct Case {
        const char *Name;
        std::function<Bytes(const DynamicPatternFile &)> Damage;
        size_t EventsBefore;
        std::vector<std::string> Lines;
    };
    // EventsBefore tells how many records are thrown before the damage is met, and empty Lines
    // mean that the delivery must succeed. A count of 4 over three records still gives 3 events,
    // because ranges are checked record by record during the walk. In a record the number of tags
    // is at offset 8 and the link to the entries at 10; in an entry the type is at 0, the length
    // at 2 and the link to the value at 4. Entries[2] + 12 is thus the type of the third record's
    // second entry.
    const Case cases[] = {
        {"no records", [](const DynamicPatternFile &) { return DynamicPatternTagsFile({}).File; }, 0, {}},
        {"count beyond the last record",
         [](const DynamicPatternFile &f) { return Corrupt::Poke<uint32_t>(f.File, f.Root, 4); },
         3,
         {"DynPTags range error"}},
        {"first record 17 bytes before the end",
         [size](const DynamicPatternFile &f) { return Corrupt::LinkTarget(f.File, f.Root + 4, size - 17); },
         0,
         {"DynPTags range error"}},
        {"tag entry of type 4",
         [](const DynamicPatternFile &f) { return Corrupt::Poke<uint16_t>(f.File, f.Entries[2] + 12, 4); },
         2,
         {"Invalid tag value: type 4, length 8", "Error populating tags: STATUS=0xE0000002",
          "Could not create event: STATUS=0xE0000002"}},
        {"tag entry of 4 bytes",
         [](const DynamicPatternFile &f) { return Corrupt::Poke<uint16_t>(f.File, f.Entries[0] + 2, 4); },
         0,
         {"Invalid tag value: type 3, length 4", "Error populating tags: STATUS=0xE0000002",
          "Could not create event: STATUS=0xE0000002"}},
        {"tag list running past the end",
         [](const DynamicPatternFile &f) { return Corrupt::Poke<uint16_t>(f.File, f.Records[2] + 8, 500); },
         2,
         {"DynPTags range error"}},
        {"two tag entries 20 bytes before the end",
         [size](const DynamicPatternFile &f) {
             // Two entries of 12 bytes need 24, so the first would fit in these 20 bytes but the
             // list does not. The whole list is refused and the first record gives no event.
             return Corrupt::LinkTarget(f.File, f.Records[0] + 10, size - 20);
         },
         0,
         {"DynPTags range error"}},
        {"tag value 7 bytes before the end",
         [size](const DynamicPatternFile &f) {
             // The entry itself is intact; only the 8-byte value it links to is cut short. It
             // belongs to the third record, so two events come before it.
             return Corrupt::LinkTarget(f.File, f.Entries[2] + 4, size - 7);
         },
         2,
         {"DynPTags range error"}},
        {"foreign magic",
         [](const DynamicPatternFile &f) { return Corrupt::Poke<uint32_t>(f.File, 0, 0x12345678); },
         0,
         {"Invalid channel file header", "Failed to fixup channel file STATUS=0xC0000001",
          "Failed to fixup and validate channel file STATUS=0xC0000001"}},
        {"string DFA set format",
         [](const DynamicPatternFile &f) { return Corrupt::Poke<uint16_t>(f.File, 10, 5); },
         0,
         {"Invalid channel file header", "Failed to fixup channel file STATUS=0xC0000001",
          "Failed to fixup and validate channel file STATUS=0xC0000001"}},
        {"root outside the file",
         [size](const DynamicPatternFile &f) { return Corrupt::LinkTarget(f.File, 20, size - 11); },
         0,
         {"dynpData range error", "Failed to fixup and validate channel file STATUS=0xC0000001"}},
        {"header only",
         [](const DynamicPatternFile &f) { return Corrupt::Resized(f.File, 27); },
         0,
         {"ContentSize 27 is less than GENERIC_CHANNEL_FILE_HEADER 28",
          "Failed to fixup channel file STATUS=0xC0000001",
          "Failed to fixup and validate channel file STATUS=0xC0000001"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ClearTraceLog();
        // One actor and one bus serve all the cases, so the log and the kept events of the
        // previous case must go before the next delivery.
        m_Own.ReleaseThrown();
        const Bytes file = c.Damage(good);
        const std::vector<STATUS> statuses = Deliver(file);
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(QV_SUCCESS(statuses[0]), c.Lines.empty());
        EXPECT_EQ(OwnEvents(),
                  std::vector<std::string>(THREE_EVENTS.begin(), THREE_EVENTS.begin() + c.EventsBefore));
        // The whole log is compared, so an additional or reordered line fails the case as well.
        EXPECT_EQ(LogLines(), c.Lines);
    }
}

TEST_F(DynamicPatternActorTest, EachAllocationFailingEndsTheWalkAndLeavesNoObjectBehind)
{
    ASSERT_EQ(MakeActor(), STATUS_SUCCESS) << TraceLog();
    const Bytes file = DynamicPatternTagsFile(THREE).File;
    size_t failuresSeen = 0;
    // Run n lets n - 1 allocations succeed and fails the next. The loop ends with the first run in
    // which no failure was injected, which means that n has passed the last allocation of a
    // complete delivery.
    for (uint64_t n = 1;; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        ClearTraceLog();
        m_Own.ReleaseThrown();
        PoolFaults::Reset();
        PoolFaults::FailNth(n);
        const std::vector<STATUS> statuses = Deliver(file);
        // Read before the reset that follows. That reset must come before OwnEvents, since in the
        // last run the failure is still armed and could otherwise strike while the events are
        // read.
        const bool injected = PoolFaults::InjectedFailures() != 0;
        PoolFaults::Reset();
        const std::vector<std::string> events = OwnEvents();
        if (!injected) {
            EXPECT_EQ(events, THREE_EVENTS);
            break;
        }
        failuresSeen++;
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_TRUE(QV_FAILED(statuses[0]));
        // A failed allocation has to cost at least one event. The check also keeps the iterator
        // range below inside THREE_EVENTS.
        ASSERT_LT(events.size(), THREE_EVENTS.size());
        EXPECT_EQ(events,
                  std::vector<std::string>(THREE_EVENTS.begin(), THREE_EVENTS.begin() + events.size()));
        const std::string log = TraceLog();
        // The first message belongs to the private copy of the file; any later failure has to
        // surface as an event that could not be created.
        EXPECT_TRUE(Logged("Failed to allocate dynp data") ||
                    log.find("Could not create event: STATUS=") != std::string::npos)
            << log;
        // Stops the loop if every run keeps reporting an injected failure.
        ASSERT_LT(n, 500u) << "allocations never stop failing";
    }
    EXPECT_GT(failuresSeen, 3u) << "the copy, the sets, the collections and the records allocate";
}

TEST_F(DynamicPatternActorTest, FactoryRegistersOrFailsWithItsLineAndReleasesTheActor)
{
    IObject *object = nullptr;
    EXPECT_EQ(DynamicPatternActorFactory(OwnContext(), nullptr), STATUS_INVALID_PARAMETER_2);
    EXPECT_TRUE(Logged("Output object is NULL."));

    // The actor exists by the time its registration is refused, so the factory has to release it
    // and leave the output null. TearDown's live count shows whether it did.
    m_Registry.RefuseRegistrations(STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(DynamicPatternActorFactory(OwnContext(), &object), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(object, nullptr);
    EXPECT_TRUE(Logged("Couldn't register channel notification! STATUS=0xC000009A")) << TraceLog();
    EXPECT_TRUE(Logged("Could not initialize DynamicPatternActor: STATUS=0xC000009A")) << TraceLog();
    // Registration is allowed again, so the next two failures can only come from their own causes.
    m_Registry.RefuseRegistrations(STATUS_SUCCESS);

    // The first allocation in the factory is the actor itself, so this fails before Initialize is
    // reached.
    PoolFaults::FailNth(1);
    EXPECT_EQ(DynamicPatternActorFactory(OwnContext(), &object), STATUS_INSUFFICIENT_RESOURCES);
    PoolFaults::Reset();
    EXPECT_TRUE(Logged("Could not create DynamicPatternActor")) << TraceLog();

    // A module without the channel processor.
    m_Manager->Release();
    // Only the registry is left out of the new manager. It takes the place of the released one in
    // m_Manager, so TearDown releases it in turn.
    m_Manager = NewManager(false);
    EXPECT_EQ(DynamicPatternActorFactory(OwnContext(), &object), STATUS_NOINTERFACE);
    EXPECT_TRUE(Logged("Couldn't get ChannelNotificationReg interface: STATUS=0xC00002B9")) << TraceLog();
}

TEST_F(DynamicPatternActorTest, AnswersTheActorAndConsumerInterfacesAndAcceptsEveryEvent)
{
    ASSERT_EQ(MakeActor(), STATUS_SUCCESS) << TraceLog();
    const struct {
        uint32_t InterfaceId;
        STATUS Expected;
    } cases[] = {{IID_IObject, STATUS_SUCCESS},
                 {IID_IActor, STATUS_SUCCESS},
                 {IID_IChannelFileConsumer, STATUS_SUCCESS},
                 {IID_ChannelNotificationReg, STATUS_NOT_SUPPORTED},
                 {IID_IEventBus, STATUS_NOT_SUPPORTED},
                 {IID_IReceiveInterface, STATUS_NOT_SUPPORTED}};
    for (const auto &c : cases) {
        void *found = nullptr;
        EXPECT_EQ(m_Actor->QueryInterface(c.InterfaceId, &found), c.Expected) << c.InterfaceId;
        // A refused interface must leave the output null, not merely return a failure.
        EXPECT_EQ(found != nullptr, QV_SUCCESS(c.Expected));
        if (found != nullptr) {
            // Gives back the reference that the successful query added. It can go through m_Actor
            // because every interface belongs to the same counted object.
            m_Actor->Release();
        }
    }
    IActor *actor = nullptr;
    ASSERT_EQ(QueryInterfaceAs(m_Actor, &actor), STATUS_SUCCESS);
    uint32_t pattern = 5;
    const auto fields = EventFields(DYNP_FIELD_PATTERN_ID, &pattern);
    IEvent *event = PopulatedEvent(&m_Own, 0x30800600, fields.data());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(DeliverEvent(m_Own, actor, event).size(), 0u);
    actor->Release();
}

} // namespace
