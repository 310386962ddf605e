// Kernel messages from payload to published events: the fields of every event in the order and
// with the publish kind the link uses, the unique-id rules, the texts (hexadecimal when not UTF-8,
// the long command line cut), every refusal of a payload with its message, and which failures
// end the link.
#include <gtest/gtest.h>

#include <functional>

#include "KernelEventThrowers.h"
#include "KernelLinkTestSupport.h"
#include "KernelMessageDecoder.h"
#include "KernelMessageLog.h"
#include "ObjectLifetime.h"
#include "ReleaseColumn.h"

namespace KernelLinkTest {
namespace {

constexpr uint64_t kEventTime = 1700000000123456789ull / 100 + 116444736000000000ull;

class KernelMessageDecoderTest : public KernelLinkFixture {
protected:
    // The payload is taken by value so that the message can point into a buffer that lives until
    // the dispatch returns.
    STATUS Dispatch(Bytes payload)
    {
        QvKernelMessage message = {0, uint32_t(payload.size()), payload.data()};
        return DeserializeAndDispatchKernelMessage(&message, &m_Log, &m_Link->Uid);
    }

    // Returns the first event with this id, or null after recording a failure; a function that
    // returns a value cannot use a fatal gtest assertion. The pointer is borrowed from the bus and
    // must not be used after ReleaseThrown.
    IEvent *Only(uint32_t eventId)
    {
        for (const Thrown &thrown : m_Link->Bus.ThrownSoFar()) {
            if (thrown.EventId == eventId) {
                return thrown.Event;
            }
        }
        ADD_FAILURE() << std::hex << "no event " << eventId;
        return nullptr;
    }

    KernelMessageLog m_Log;
};

// Gives consecutive byte values, so a shifted or shortened hash does not compare equal: Hash(0xA0,
// 16) runs from A0 to AF and Hash(0x50, 32) from 50 to 6F.
Bytes Hash(uint8_t first, size_t size)
{
    Bytes bytes;
    for (size_t i = 0; i < size; i++) {
        bytes.push_back(uint8_t(first + i));
    }
    return bytes;
}

TEST_F(KernelMessageDecoderTest, AnExecIsPublishedAsCreateProcessThenImageHash)
{
    ASSERT_EQ(Dispatch(ExecPayload().Build()), STATUS_SUCCESS) << TraceLog();
    std::vector<Thrown> thrown = m_Link->Bus.ThrownSoFar();
    // This has to be a fatal assertion, because the lines below index both entries.
    ASSERT_EQ(thrown.size(), 2u);
    EXPECT_EQ(thrown[0].EventId, EVENT_CREATE_PROCESS);
    EXPECT_EQ(thrown[0].Form, StandInBus::ThrowForm::Immediate);
    EXPECT_EQ(thrown[1].EventId, EVENT_IMAGE_HASH);
    EXPECT_EQ(thrown[1].Form, StandInBus::ThrowForm::Throw);

    IEvent *process = thrown[0].Event;
    // A fake id depends on the field number and the exec id. The parent is looked up under field
    // 10, and that one value fills both field 8 and field 10.
    const uint64_t uid = FakeUid(6, 41), parent = FakeUid(10, 40);
    // The kernel time is divided by 100 and moved by a fixed offset. 1700000000123456789 becomes
    // 17000000001234567, the last two digits being dropped, and the event carries
    // 133444736001234567.
    EXPECT_EQ(ScalarField<uint64_t>(process, 1), kEventTime);
    EXPECT_EQ(ScalarField<uint64_t>(process, 2), 0u);
    EXPECT_EQ(ScalarField<uint64_t>(process, 3), 0u);
    EXPECT_EQ(ScalarField<uint64_t>(process, 6), uid);
    EXPECT_EQ(ScalarField<uint64_t>(process, 8), parent);
    EXPECT_EQ(ScalarField<uint64_t>(process, 9), 0u);
    EXPECT_EQ(ScalarField<uint64_t>(process, 10), parent);
    EXPECT_EQ(TextField(process, 13), u"/usr/bin/true");
    EXPECT_EQ(TextField(process, 14), u"true --version");
    const std::string environment = "LD_PRELOAD=/lib/x.so";
    Bytes withNul(environment.begin(), environment.end());
    // The environment travels as a buffer and keeps its terminator, 21 bytes for 20 characters,
    // whereas the path and the command line are texts without one.
    withNul.push_back(0);
    EXPECT_EQ(BufferField(process, 1038), withNul);
    EXPECT_EQ(ScalarField<uint32_t>(process, 44), 4242u);
    EXPECT_EQ(ScalarField<uint64_t>(process, 103), FakeUid(103, 39));
    EXPECT_EQ(ScalarField<uint64_t>(process, 1401), FakeUid(1401, 38));
    EXPECT_EQ(TextField(process, 1408), u"pts/0");
    EXPECT_EQ(ScalarField<uint64_t>(process, 72), 0x7777u);
    // The six ids in the payload are all different, so two swapped fields would be caught. The
    // field numbers do not rise along with the values.
    EXPECT_EQ(ScalarField<uint32_t>(process, 295), 1000u);
    EXPECT_EQ(ScalarField<uint32_t>(process, 292), 1001u);
    EXPECT_EQ(ScalarField<uint32_t>(process, 291), 1002u);
    EXPECT_EQ(ScalarField<uint32_t>(process, 293), 1003u);
    EXPECT_EQ(ScalarField<uint32_t>(process, 107), 1004u);
    EXPECT_EQ(ScalarField<uint32_t>(process, 108), 1005u);

    IEvent *hash = thrown[1].Event;
    EXPECT_EQ(ScalarField<uint64_t>(hash, 6), uid);
    EXPECT_EQ(TextField(hash, 13), u"/usr/bin/true");
    EXPECT_EQ(BufferField(hash, 51), Hash(0xA0, 16));
    // Field 50 is present as 20 zero bytes, not left out.
    EXPECT_EQ(BufferField(hash, 50), Bytes(20, 0));
    EXPECT_EQ(BufferField(hash, 46), Hash(0x50, 32));
    EXPECT_EQ(ScalarField<uint16_t>(hash, 80), 1u);
    EXPECT_EQ(ScalarField<uint64_t>(hash, 2), 0u);
    EXPECT_EQ(ScalarField<uint64_t>(hash, 1), kEventTime);

    // The list fixes the number of lookups as well as their order: the parent is fetched once for
    // two fields, and the image hash event reuses the process id without a second "get 6". The
    // tree id comes last because it is passed on from parent to child and needs both ids, printed
    // here in hexadecimal.
    const std::vector<std::string> calls = {"get 6 32000001 41", "get 10 32000001 40", "get 103 32000001 39",
                                            "get 1401 32000001 38", "propagate 72 32000001 " + [&] {
                                                char text[64];
                                                snprintf(text, sizeof(text), "%llx %llx",
                                                         (unsigned long long)parent, (unsigned long long)uid);
                                                return std::string(text);
                                            }()};
    EXPECT_EQ(m_Link->Uid.Calls, calls);
}

// One row of the table: Change edits the default payload or the fake id source before the
// dispatch, and Check looks at the create-process event. An empty Logged means that the log must
// not mention PropagateUid at all.
struct UidRule {
    const char *Name;
    std::function<void(ExecPayload &, FakeUidState &)> Change;
    std::function<void(IEvent *)> Check;
    std::string Logged;
};

TEST_F(KernelMessageDecoderTest, UniqueIdRulesOfTheRelativesAndTheTreeId)
{
    const std::vector<UidRule> rules = {
        {"no parent: parent UID 1", [](ExecPayload &p, FakeUidState &) { p.Header.ParentExecId = 0; },
         [](IEvent *e) {
             // A missing parent gives 1 in both fields, while a missing group leader or session
             // root in the next row gives 0.
             EXPECT_EQ(ScalarField<uint64_t>(e, 8), 1u);
             EXPECT_EQ(ScalarField<uint64_t>(e, 10), 1u);
         },
         ""},
        {"no group leader, no session root: 0",
         [](ExecPayload &p, FakeUidState &) {
             p.Header.ProcessGroupExecId = 0;
             p.Header.SessionRootExecId = 0;
         },
         [](IEvent *e) {
             EXPECT_EQ(ScalarField<uint64_t>(e, 103), 0u);
             EXPECT_EQ(ScalarField<uint64_t>(e, 1401), 0u);
         },
         ""},
        {"no tree id found: field 72 absent, nothing logged",
         [](ExecPayload &, FakeUidState &u) { u.PropagateStatus = STATUS_NOT_FOUND; },
         [](IEvent *e) { EXPECT_EQ(e->GetFieldPointer(72), nullptr); }, ""},
        {"tree id failure: logged, field 72 absent",
         [](ExecPayload &, FakeUidState &u) { u.PropagateStatus = STATUS_UNSUCCESSFUL; },
         [](IEvent *e) { EXPECT_EQ(e->GetFieldPointer(72), nullptr); },
         "PropagateUid failure: STATUS=0xC0000001"},
        {"tree id 0: field 72 absent", [](ExecPayload &, FakeUidState &u) { u.TreeUid = 0; },
         [](IEvent *e) { EXPECT_EQ(e->GetFieldPointer(72), nullptr); }, ""},
        {"tty length 1: no tty field",
         [](ExecPayload &p, FakeUidState &) {
             p.Tty = "";
             p.TerminateTty = false;
             // The lengths are set by hand and kept by KeepLengths. They count terminators: 13 + 1
             // for the path, 14 + 1 for the command line, 20 + 1 for the environment and 1 for a
             // tty that is only a NUL. Both last NULs are appended to the environment text, so the
             // bytes still add up to the claimed lengths.
             p.Header.PathLength = 14;
             p.Header.ArgumentsLength = 15;
             p.Header.EnvironmentLength = 21;
             p.Header.TtyLength = 1;
             p.KeepLengths = true;
             p.Environment += std::string(2, '\0'); // its own NUL and the tty's lone NUL
             p.TerminateEnvironment = false;
         },
         [](IEvent *e) { EXPECT_EQ(e->GetFieldPointer(1408), nullptr); }, ""},
        {"no tty", [](ExecPayload &p, FakeUidState &) { p.Tty = ""; },
         [](IEvent *e) { EXPECT_EQ(e->GetFieldPointer(1408), nullptr); }, ""},
        {"empty environment: empty field 1038", [](ExecPayload &p, FakeUidState &) { p.Environment = ""; },
         [](IEvent *e) {
             // An empty environment gives a field that exists with no bytes, unlike the tty, whose
             // field is absent.
             ASSERT_NE(e->GetFieldPointer(1038), nullptr);
             EXPECT_EQ(BufferField(e, 1038), Bytes());
         },
         ""},
    };
    for (const UidRule &rule : rules) {
        SCOPED_TRACE(rule.Name);
        // Each row starts clean: the check takes the first event on the bus, the log is searched
        // for absence as well as presence, and a changed id source must not leak into the next
        // row.
        ClearTraceLog();
        m_Link->Bus.ReleaseThrown();
        m_Link->Uid.Reset();
        ExecPayload payload;
        rule.Change(payload, m_Link->Uid);
        ASSERT_EQ(Dispatch(payload.Build()), STATUS_SUCCESS) << TraceLog();
        ASSERT_EQ(m_Link->Bus.ThrownIds(), (std::vector<uint32_t>{EVENT_CREATE_PROCESS, EVENT_IMAGE_HASH}));
        rule.Check(m_Link->Bus.ThrownSoFar()[0].Event);
        if (!rule.Logged.empty()) {
            EXPECT_TRUE(Logged(rule.Logged)) << TraceLog();
        } else {
            // This keeps STATUS_NOT_FOUND and a tree id of 0 silent, as ordinary outcomes, next to
            // the row where a real failure is logged.
            EXPECT_EQ(TraceLog().find("PropagateUid"), std::string::npos) << TraceLog();
        }
    }
}

TEST_F(KernelMessageDecoderTest, TextsThatAreNotUtf8AreHexadecimalAndALongCommandLineIsCut)
{
    ExecPayload payload;
    payload.Path = "/tmp/\xFF\xFE";
    // This is 30720 characters plus 4, so 30724 in all, and only the first 512 are published. The
    // tail makes the input differ from a plain run of one letter.
    payload.Arguments = std::string(0xF000 / 2, 'a') + "tail";
    ASSERT_EQ(Dispatch(payload.Build()), STATUS_SUCCESS) << TraceLog();
    IEvent *process = Only(EVENT_CREATE_PROCESS);
    ASSERT_NE(process, nullptr);
    // The two bytes FF FE are not valid UTF-8, so the whole path is turned into hexadecimal, the
    // readable "/tmp/" included.
    EXPECT_EQ(TextField(process, 13), u"2F746D702FFFFE");
    const auto *path = static_cast<const UNICODE_STRING *>(process->GetFieldPointer(13));
    // Length counts bytes: each of the 7 path bytes becomes 2 digits of 2 bytes each, 28 in total.
    EXPECT_EQ(path->Length, 7 * 4);
    EXPECT_EQ(TextField(process, 14), std::u16string(512, u'a'));
    EXPECT_EQ(TextField(Only(EVENT_IMAGE_HASH), 13), u"2F746D702FFFFE");
}

TEST_F(KernelMessageDecoderTest, ACommandLineAtTheCutThresholdIsKept)
{
    ExecPayload payload;
    // 0xEFFF / 2 is 30719 characters, which are published whole, against the 30724 of the test
    // above that are cut to 512.
    payload.Arguments = std::string(0xEFFF / 2, 'b');
    ASSERT_EQ(Dispatch(payload.Build()), STATUS_SUCCESS);
    EXPECT_EQ(TextField(Only(EVENT_CREATE_PROCESS), 14).size(), 0xEFFFu / 2);
}

TEST_F(KernelMessageDecoderTest, ABlockedExecYieldsFourEventsInOrderAndNoCreateProcess)
{
    ExecPayload payload;
    // The payload is an ordinary exec; only the type and the block reason differ, so the same
    // header, texts and hashes feed a different set of events.
    payload.Header.Type = KERNEL_MESSAGE_EXEC_BLOCKED;
    payload.Header.BlockReason = EXEC_BLOCK_SHA256_MODULE_TAG;
    ASSERT_EQ(Dispatch(payload.Build()), STATUS_SUCCESS) << TraceLog();
    std::vector<Thrown> thrown = m_Link->Bus.ThrownSoFar();
    ASSERT_EQ(m_Link->Bus.ThrownIds(),
              (std::vector<uint32_t>{EVENT_MODULE_BLOCKED, EVENT_MODULE_BLOCKED_WITH_PATTERN_ID,
                                     EVENT_PROCESS_BLOCKED, EVENT_IDENTIFY_BEHAVIOR}));
    for (const Thrown &event : thrown) {
        // None of the four goes out as Immediate, unlike the create-process event of an exec that
        // was allowed. They all carry the id of the blocked process.
        EXPECT_EQ(event.Form, StandInBus::ThrowForm::Throw);
        EXPECT_EQ(ScalarField<uint64_t>(event.Event, 6), FakeUid(6, 41));
    }
    EXPECT_EQ(TextField(thrown[0].Event, 15), u"/usr/bin/true");
    EXPECT_EQ(BufferField(thrown[0].Event, 46), Hash(0x50, 32));
    EXPECT_EQ(BufferField(thrown[0].Event, 51), Hash(0xA0, 16));
    EXPECT_EQ(ScalarField<uint64_t>(thrown[0].Event, 1), kEventTime);
    // The pattern id 4701 belongs to this block reason and must be the same in the second and the
    // fourth event.
    EXPECT_EQ(ScalarField<uint32_t>(thrown[1].Event, 74), 4701u);
    EXPECT_EQ(TextField(thrown[1].Event, 15), u"/usr/bin/true");
    IEvent *blocked = thrown[2].Event;
    EXPECT_EQ(TextField(blocked, 14), u"true --version");
    // Field 8 holds the id looked up under field 10, as in the create-process event.
    EXPECT_EQ(ScalarField<uint64_t>(blocked, 8), FakeUid(10, 40));
    // The one kernel time fills both of these fields.
    EXPECT_EQ(ScalarField<uint64_t>(blocked, 79), kEventTime);
    EXPECT_EQ(ScalarField<uint64_t>(blocked, 92), kEventTime);
    EXPECT_EQ(BufferField(blocked, 50), Bytes(20, 0));
    EXPECT_EQ(ScalarField<uint32_t>(blocked, 107), 1004u);
    EXPECT_EQ(ScalarField<uint32_t>(thrown[3].Event, 74), 4701u);
    EXPECT_EQ(ScalarField<uint32_t>(thrown[3].Event, 590), 0u);
    EXPECT_EQ(ScalarField<uint64_t>(thrown[3].Event, 757), 2048u);

    // An event the configuration does not route is left out; the others still go.
    m_Link->Bus.ReleaseThrown();
    m_Link->Bus.NotRouted = {EVENT_MODULE_BLOCKED};
    ASSERT_EQ(Dispatch(payload.Build()), STATUS_SUCCESS);
    EXPECT_EQ(m_Link->Bus.ThrownIds(),
              (std::vector<uint32_t>{EVENT_MODULE_BLOCKED_WITH_PATTERN_ID, EVENT_PROCESS_BLOCKED,
                                     EVENT_IDENTIFY_BEHAVIOR}));
}

TEST_F(KernelMessageDecoderTest, EveryPublishedEventIsHandedOverWithItsOneReference)
{
    for (const MessageKind &kind : EveryMessageKind()) {
        SCOPED_TRACE(kind.Name);
        // The count is taken before the dispatch, so objects that were already alive do not
        // matter. For a kind with two events it must rise by exactly 2 and fall back once the bus
        // lets go; a helper object left behind would show even when the reference counts are
        // right.
        const int32_t live = GetLiveObjectCount();
        ASSERT_EQ(Dispatch(kind.Payload), STATUS_SUCCESS) << TraceLog();
        EXPECT_EQ(m_Link->Bus.ThrownIds(), kind.Events);
        for (const Thrown &event : m_Link->Bus.ThrownSoFar()) {
            // The bus holds the one reference the link handed over; the link keeps none.
            EXPECT_EQ(event.Event->GetRefCount(), 1) << std::hex << event.EventId;
        }
        EXPECT_EQ(GetLiveObjectCount(), live + int32_t(kind.Events.size()));
        // Besides testing the release, this empties the bus so that the next kind's id list holds
        // only its own events.
        m_Link->Bus.ReleaseThrown();
        EXPECT_EQ(GetLiveObjectCount(), live);
    }
}

TEST_F(KernelMessageDecoderTest, AnExitIsPublishedAsTerminateProcess)
{
    // Standard output is captured around the dispatch because the expected text depends on the
    // release: empty for one, a line with the process and exec ids for the other.
    testing::internal::CaptureStdout();
    ASSERT_EQ(Dispatch(ExitPayload(1700000000123456789ull, 41, 4242)), STATUS_SUCCESS);
    // 8103 writes a line of its own for every exit.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              ByRelease<std::string>("", "exit: tgid=4242 execid=41\n"));
    std::vector<Thrown> thrown = m_Link->Bus.ThrownSoFar();
    ASSERT_EQ(thrown.size(), 1u);
    EXPECT_EQ(thrown[0].EventId, EVENT_TERMINATE_PROCESS);
    EXPECT_EQ(thrown[0].Form, StandInBus::ThrowForm::Immediate);
    IEvent *event = thrown[0].Event;
    EXPECT_EQ(ScalarField<uint64_t>(event, 1), kEventTime);
    // Fields 2 and 6 hold the same id, and the call list at the end shows that it was fetched only
    // once.
    EXPECT_EQ(ScalarField<uint64_t>(event, 2), FakeUid(6, 41));
    EXPECT_EQ(ScalarField<uint64_t>(event, 3), 0u);
    EXPECT_EQ(ScalarField<uint64_t>(event, 6), FakeUid(6, 41));
    EXPECT_EQ(ScalarField<uint32_t>(event, 44), 4242u);
    EXPECT_EQ(m_Link->Uid.Calls, (std::vector<std::string>{"get 6 308004ba 41"}));
}

TEST_F(KernelMessageDecoderTest, WatchedFileWritesAndReadsArePublished)
{
    for (uint32_t type : {uint32_t(KERNEL_MESSAGE_FILE_WRITTEN), uint32_t(KERNEL_MESSAGE_FILE_READ)}) {
        // The bus is emptied first, as the size check below expects one event per pass.
        m_Link->Bus.ReleaseThrown();
        ASSERT_EQ(Dispatch(CriticalFilePayload(type, "/etc/shadow")), STATUS_SUCCESS) << TraceLog();
        std::vector<Thrown> thrown = m_Link->Bus.ThrownSoFar();
        ASSERT_EQ(thrown.size(), 1u);
        EXPECT_EQ(thrown[0].EventId, type == KERNEL_MESSAGE_FILE_WRITTEN
                                         ? uint32_t(EVENT_CRITICAL_FILE_WRITTEN)
                                         : uint32_t(EVENT_CRITICAL_FILE_READ));
        EXPECT_EQ(thrown[0].Form, StandInBus::ThrowForm::Immediate);
        IEvent *event = thrown[0].Event;
        // This payload has its own time: 1700000000000000000 / 100 plus the offset gives
        // 133444736000000000.
        EXPECT_EQ(ScalarField<uint64_t>(event, 1), 1700000000000000000ull / 100 + 116444736000000000ull);
        // The id of exec 77 is looked up under field 6 but published in field 2.
        EXPECT_EQ(ScalarField<uint64_t>(event, 2), FakeUid(6, 77));
        EXPECT_EQ(TextField(event, 15), u"/etc/shadow");
        EXPECT_EQ(ScalarField<uint32_t>(event, 107), 0u);
        EXPECT_EQ(ScalarField<uint32_t>(event, 108), 42u);
        // The literal is octal, 33188 in decimal.
        EXPECT_EQ(ScalarField<uint32_t>(event, 106), 0100644u);
    }
}

// Status is what the error report must carry, not what the dispatch returns. Message is searched
// for anywhere in the log, so a row may give only its beginning.
struct Refusal {
    const char *Name;
    std::function<Bytes()> Payload;
    std::string Message;
    STATUS Status;
};

// Applies the change before Build, so lengths that Build works out follow the changed texts; a row
// that needs false lengths sets KeepLengths as well.
Bytes ExecWith(const std::function<void(ExecPayload &)> &change)
{
    ExecPayload payload;
    change(payload);
    return payload.Build();
}

// Cuts the end off or pads it with zero bytes after the payload was built, so the lengths in its
// header no longer match.
Bytes Resized(Bytes bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

TEST_F(KernelMessageDecoderTest, APayloadThatFailsACheckIsDroppedWithItsMessageAndReported)
{
    // The sizes in the messages follow from the payloads. The default exec is a 148-byte header
    // plus 14, 15, 21 and 6 bytes, 204 in all; a file record is 44 bytes plus 12 for "/etc/passwd"
    // with its NUL, 56 in all; an exit is exactly 20. Several rows miss these sizes by a single
    // byte in either direction.
    const std::vector<Refusal> refusals = {
        {"shorter than a type",
         [] {
             // Three bytes cannot hold the four-byte type, so the size is checked before the type
             // is read.
             return Bytes{1, 0, 0};
         },
         "Unknown message of size 3", STATUS_INVALID_BUFFER_SIZE},
        {"unknown type", [] { return Bytes{9, 0, 0, 0, 1, 2}; }, "Unknown message type 9 with size 6",
         STATUS_UNSUCCESSFUL},
        {"exec header cut", [] { return Resized(ExecPayload().Build(), 147); }, "DeserializeExec failure",
         STATUS_INVALID_BUFFER_SIZE},
        {"exec lengths disagree",
         [] { return Resized(ExecPayload().Build(), ExecPayload().Build().size() - 1); },
         "DeserializeExec failure: actual 203, claimed: 204", STATUS_INVALID_BUFFER_SIZE},
        {"exec with a byte after the tty",
         [] { return Resized(ExecPayload().Build(), ExecPayload().Build().size() + 1); },
         "DeserializeExec failure: actual 205, claimed: 204", STATUS_INVALID_BUFFER_SIZE},
        {"exec lengths wrap around",
         [] {
             return ExecWith([](ExecPayload &p) {
                 // With the four texts empty the payload is the bare 148-byte header, and the
                 // false lengths below are kept as they are.
                 p.KeepLengths = true;
                 p.Path = "";
                 p.Arguments = "";
                 p.Environment = "";
                 p.Tty = "";
                 p.Header.PathLength = ~uint64_t(0) - 147; // 148 + this wraps to 0
                 // After the sum has wrapped to 0 this brings it back to 148, the real size.
                 // Comparing the total alone would accept the payload and the path would then be
                 // read far past its end, so the refusal cannot rest on that comparison; the
                 // message shows both numbers equal.
                 p.Header.ArgumentsLength = 148;
             });
         },
         "DeserializeExec failure: actual 148, claimed: 148", STATUS_INVALID_BUFFER_SIZE},
        {"exec without path", [] { return ExecWith([](ExecPayload &p) { p.Path = ""; }); },
         "DeserializeExec failure", STATUS_INVALID_BUFFER_SIZE},
        {"exec without command line", [] { return ExecWith([](ExecPayload &p) { p.Arguments = ""; }); },
         "DeserializeExec failure", STATUS_INVALID_BUFFER_SIZE},
        {"path not terminated", [] { return ExecWith([](ExecPayload &p) { p.TerminatePath = false; }); },
         "DeserializeExec interpreter not NUL-terminated", STATUS_INVALID_BUFFER_SIZE},
        {"command line not terminated",
         [] { return ExecWith([](ExecPayload &p) { p.TerminateArguments = false; }); },
         "DeserializeExec command line not NUL-terminated 'true --versio'", STATUS_INVALID_BUFFER_SIZE},
        {"environment not terminated",
         [] { return ExecWith([](ExecPayload &p) { p.TerminateEnvironment = false; }); },
         "DeserializeExec environment not NUL-terminated 'LD_PRELOAD=/lib/x.s'", STATUS_INVALID_BUFFER_SIZE},
        {"tty not terminated", [] { return ExecWith([](ExecPayload &p) { p.TerminateTty = false; }); },
         "DeserializeExec tty name not NUL-terminated 'pts/'", STATUS_INVALID_BUFFER_SIZE},
        {"exit of 19 bytes", [] { return Resized(ExitPayload(1, 2, 3), 19); },
         "DeserializeExit failure: 20 expected, 19 actual", STATUS_INVALID_BUFFER_SIZE},
        {"exit of 21 bytes", [] { return Resized(ExitPayload(1, 2, 3), 21); },
         "DeserializeExit failure: 20 expected, 21 actual", STATUS_INVALID_BUFFER_SIZE},
        {"file header cut", [] { return Resized(CriticalFilePayload(3, "/etc/passwd"), 43); },
         "DeserializeFileOpen failure: at least 44 expected, 43 actual", STATUS_INVALID_BUFFER_SIZE},
        {"file path length disagrees", [] { return Resized(CriticalFilePayload(3, "/etc/passwd"), 50); },
         "DeserializeFileOpen filename failure: 56 expected, 50 actual", STATUS_INVALID_BUFFER_SIZE},
        {"file path shorter than what follows",
         [] { return Resized(CriticalFilePayload(3, "/etc/passwd"), 57); },
         "DeserializeFileOpen filename failure: 56 expected, 57 actual", STATUS_INVALID_BUFFER_SIZE},
        {"file path not terminated", [] { return CriticalFilePayload(4, "/etc/shadow", false); },
         "DeserializeFileOpen filename not NUL-terminated: (11) '/etc/shado'", STATUS_INVALID_BUFFER_SIZE},
        {"file path empty", [] { return CriticalFilePayload(4, "", false); },
         "DeserializeFileOpen filename not NUL-terminated: (0) ''", STATUS_INVALID_BUFFER_SIZE},
    };
    for (const Refusal &refusal : refusals) {
        SCOPED_TRACE(refusal.Name);
        ClearTraceLog();
        // Reports pile up over the rows, so the test compares against the count from before the
        // dispatch to find exactly one new report.
        const size_t reportsBefore = m_Link->Errors.Reports().size();
        // A malformed payload must not end the link, so the caller sees success and learns of the
        // refusal only from the log and the report.
        EXPECT_EQ(Dispatch(refusal.Payload()), STATUS_SUCCESS);
        EXPECT_TRUE(Logged(refusal.Message)) << TraceLog();
        // The bus is not cleared between rows, so an event thrown for any refused payload would
        // fail this check.
        EXPECT_TRUE(m_Link->Bus.ThrownSoFar().empty());
        std::vector<ReportedError> reports = m_Link->Errors.Reports();
        ASSERT_EQ(reports.size(), reportsBefore + 1);
        EXPECT_EQ(reports.back().Facility, CLSID_SecurityModuleSource);
        EXPECT_EQ(reports.back().Status, refusal.Status);
    }
}

TEST_F(KernelMessageDecoderTest, ParsersReturnTheRefusalStatus)
{
    // The same kinds of payload as in the refusal table go straight to the parsers. Here the
    // refusal status is returned to the caller, which the dispatch above turns into a report and
    // success.
    Bytes exec = ExecWith([](ExecPayload &p) { p.TerminateArguments = false; });
    ExecRecord execRecord;
    EXPECT_EQ(DeserializeExec(exec.data(), uint32_t(exec.size()), &execRecord), STATUS_INVALID_BUFFER_SIZE);
    Bytes exit = Resized(ExitPayload(1, 2, 3), 21);
    ExitRecord exitRecord;
    EXPECT_EQ(DeserializeExit(exit.data(), uint32_t(exit.size()), &exitRecord), STATUS_INVALID_BUFFER_SIZE);
    Bytes file = CriticalFilePayload(3, "/x", false);
    CriticalFileRecord fileRecord;
    EXPECT_EQ(DeserializeCriticalFile(file.data(), uint32_t(file.size()), &fileRecord),
              STATUS_INVALID_BUFFER_SIZE);
}

TEST_F(KernelMessageDecoderTest, UnroutedEventsAreSkippedWithoutAskingForIds)
{
    m_Link->Bus.NotRouted = {EVENT_TERMINATE_PROCESS, EVENT_CRITICAL_FILE_WRITTEN, EVENT_CREATE_PROCESS};
    EXPECT_EQ(Dispatch(ExitPayload(1, 2, 3)), STATUS_SUCCESS);
    EXPECT_EQ(Dispatch(CriticalFilePayload(3, "/etc/passwd")), STATUS_SUCCESS);
    // Checked before the exec is sent, so lookups made for that message do not count. It shows
    // that routing is asked about before any id is fetched.
    EXPECT_TRUE(m_Link->Uid.Calls.empty());
    // ImageHash is thrown without asking.
    EXPECT_EQ(Dispatch(ExecPayload().Build()), STATUS_SUCCESS);
    EXPECT_EQ(m_Link->Bus.ThrownIds(), (std::vector<uint32_t>{EVENT_IMAGE_HASH}));
}

TEST_F(KernelMessageDecoderTest, BusUidAndEventRecordFailuresEndTheLink)
{
    // Only lookups for field 6 fail, which both the exit and the exec need for their own process.
    m_Link->Uid.FailField = 6;
    EXPECT_EQ(Dispatch(ExitPayload(1, 41, 3)), STATUS_UNSUCCESSFUL);
    // The message prints its numbers in hexadecimal, so exec id 41 appears as 29.
    EXPECT_TRUE(Logged("Couldn't get UID for 308004ba:6:29: STATUS=0xC0000001")) << TraceLog();
    EXPECT_EQ(Dispatch(ExecPayload().Build()), STATUS_UNSUCCESSFUL);
    m_Link->Uid.FailField = 0;

    // The flag is static and outlives this fixture, so it is set back to true below; otherwise
    // later dispatches would find no bus.
    KernelLinkServices::HasBus = false;
    EXPECT_EQ(Dispatch(ExecPayload().Build()), STATUS_QV_NO_ACTIVE_BUS);
    EXPECT_TRUE(Logged("EventBus doesn't exist: STATUS=0xE003000D")) << TraceLog();
    KernelLinkServices::HasBus = true;

    // Registering the class again replaces its factory with one that hands out no object, so
    // creating the event fails although routing and ids work.
    m_Link->Components->Register(CLSID_PopulateEvent, [](ComponentContext *, IObject **object) {
        *object = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    });
    EXPECT_EQ(Dispatch(CriticalFilePayload(4, "/etc/shadow")), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(Logged("Could not create PopulateEvent: STATUS=0xC000009A")) << TraceLog();
    // Covers all the failures above: after a failed id lookup not even the image hash event of the
    // exec was thrown.
    EXPECT_TRUE(m_Link->Bus.ThrownSoFar().empty());
}

} // namespace
} // namespace KernelLinkTest
