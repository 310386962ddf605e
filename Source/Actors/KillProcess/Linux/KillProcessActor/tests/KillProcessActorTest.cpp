// The kill-process actor: requests resolved through a stand-in Uid service and signalled through
// the serviceable module's signal file in a private /proc root, and the reply each one gets.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ComponentFactory.h"
#include "ContextMapping.h"
#include "EventStandIns.h"
#include "EventTestSupport.h"
#include "KernelLinkTestSupport.h"
#include "KillProcessActor.h"
#include "QvFile.h"
#include "ServiceableProcFiles.h"

namespace {

using namespace KernelLinkTest;

constexpr uint32_t EVENT_ID_KILL_REQUEST = 0x32800209;
// The value needs more than 32 bits, so a reply that cut it short would not match. Its low half,
// 0x00056789, is the 354185 expected in the failed lookup's trace line.
constexpr uint64_t TARGET = 0x0000123400056789;
constexpr uint32_t PATTERN = 4711;
constexpr uint64_t REQUEST_TAG = 0xABCDEF;

// The bytes expected in the signal file for one kill: the exec id, then 9 for SIGKILL, as two
// 32-bit words in host order. On a little-endian host, exec id 77 gives 4D 00 00 00 09 00 00 00.
Bytes SignalRecord(uint32_t execId)
{
    Bytes bytes(8);
    const uint32_t words[2] = {execId, 9};
    std::memcpy(bytes.data(), words, sizeof(words));
    return bytes;
}

class KillProcessActorTest : public KernelLinkFixture {
protected:
    void SetUp() override
    {
        KernelLinkFixture::SetUp();
        m_Proc.emplace();
        m_Uid = new StandInUidState();
        IObject *made = nullptr;
        ASSERT_EQ(PlainFactory<KillProcessActor>(nullptr, &made), STATUS_SUCCESS);
        ASSERT_EQ(QueryInterfaceAs(made, &m_Actor), STATUS_SUCCESS);
        ASSERT_EQ(QueryInterfaceAs(made, &m_Receiver), STATUS_SUCCESS);
        // The two queried interfaces hold their own references, so the actor outlives this one.
        made->Release();
        ASSERT_EQ(m_Receiver->ReceiveInterface(CLSID_Uid, IID_UidState, static_cast<UidState *>(m_Uid)),
                  STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // m_Actor is still null when an assertion stopped SetUp early. Otherwise these releases
        // let the actor go, and with it the reference it holds on m_Uid, before the test drops its
        // own.
        if (m_Actor != nullptr) {
            m_Receiver->Release();
            m_Actor->Release();
        }
        m_Uid->Release();
        m_Proc.reset();
        KernelLinkFixture::TearDown();
    }

    IEvent *Request(uint64_t target = TARGET)
    {
        return PopulatedEvent(&m_Link->Bus, EVENT_ID_KILL_REQUEST,
                              EventFields(74, &PATTERN, 6, &target, 737, &REQUEST_TAG).data());
    }

    // The replies one request got.
    std::vector<Thrown> Deliver(IEvent *event)
    {
        // The qualified name is needed because this member hides the helper of the same name.
        return KernelLinkTest::Deliver(m_Link->Bus, m_Actor, event);
    }

    // Optional so that a test can throw the root away and build a new one between cases.
    std::optional<ServiceableProcFiles> m_Proc;
    StandInUidState *m_Uid = nullptr;
    IActor *m_Actor = nullptr;
    IReceiveInterface *m_Receiver = nullptr;
};

TEST_F(KillProcessActorTest, TheTargetsExecContextIsKilledAndTheReplySaysSo)
{
    // The first number is Current and the second the exec id, so this answer names a live context,
    // 77.
    m_Uid->AnswerId(2, TARGET, {1, 77, TARGET});
    // Taken before delivery so that the reply's time can be bounded from both sides without
    // knowing it exactly.
    const Timestamp before = QvCurrentTime();
    std::vector<Thrown> replies = Deliver(Request());
    ASSERT_EQ(replies.size(), 1u);
    IEvent *reply = replies[0].Event;
    EXPECT_EQ(replies[0].EventId, EVENT_ID_LOCAL_KILL_PROCESS_REPLY);
    EXPECT_EQ(replies[0].Form, StandInBus::ThrowForm::Throw);
    EXPECT_EQ(ScalarField<uint64_t>(reply, 6), TARGET);
    EXPECT_GE(ScalarField<Timestamp>(reply, 1), before);
    EXPECT_LE(ScalarField<Timestamp>(reply, 1), QvCurrentTime());
    EXPECT_EQ(ScalarField<uint32_t>(reply, 4), 0u);
    EXPECT_EQ(ScalarField<uint32_t>(reply, 74), PATTERN);
    EXPECT_EQ(ScalarField<uint64_t>(reply, 737), REQUEST_TAG);
    EXPECT_EQ(m_Proc->SignalBytes(), SignalRecord(77));
    EXPECT_EQ(TraceLog(), "");
}

// The cases follow Kill in turn: two stop after a successful lookup, one fails in the lookup, and
// two fail while signalling. Each status must reach field 4 unchanged.
TEST_F(KillProcessActorTest, EachOutcomeTravelsInTheReply)
{
    struct Case {
        const char *Name;
        UidLookup Lookup;
        STATUS LookupStatus;
        const char *SignalFile; // "": as it is; "absent"; otherwise a link target
        STATUS Outcome;
        const char *Line;
    } cases[] = {
        {"the host's init",
         {1, 1, TARGET},
         STATUS_SUCCESS,
         "",
         STATUS_QV_CRITICAL_PROCESS,
         "Unable to kill critical process"},
        {"an exec id that names a newer process",
         {0, 77, TARGET},
         STATUS_SUCCESS,
         "",
         STATUS_QV_EXEC_CONTEXT_GONE,
         ""},
        {"a unique id the service does not hold",
         {},
         STATUS_NOT_FOUND,
         "",
         STATUS_NOT_FOUND,
         "Can't get Id from Uid 354185"},
        {"no module loaded",
         {1, 77, TARGET},
         STATUS_SUCCESS,
         "absent",
         STATUS_INTERNAL_ERROR,
         "Can't send signal to execid 77"},
        {"a signal the file refuses",
         {1, 78, TARGET},
         STATUS_SUCCESS,
         "/dev/full",
         STATUS_INTERNAL_ERROR,
         "Can't send signal to execid 78"},
    };
    for (const Case &c : cases) {
        // A fresh private /proc root per case.
        m_Proc.reset();
        m_Proc.emplace();
        m_Uid->AnswerId(2, TARGET, c.Lookup, c.LookupStatus);
        if (std::string(c.SignalFile) == "absent") {
            // With no signal file there is nothing to open, which stands for the module not being
            // loaded.
            m_Proc->Remove("signal");
        } else if (c.SignalFile[0] != '\0') {
            // On Linux /dev/full can be opened but fails writes with a no-space error, so this
            // case reaches the write where the absent file does not.
            m_Proc->LinkSignalTo(c.SignalFile);
        }
        // Lines from an earlier case would otherwise satisfy the search below.
        ClearTraceLog();
        std::vector<Thrown> replies = Deliver(Request());
        ASSERT_EQ(replies.size(), 1u) << c.Name;
        EXPECT_EQ(ScalarField<uint32_t>(replies[0].Event, 4), uint32_t(c.Outcome)) << c.Name;
        // Nothing reached the module.
        if (std::string(c.SignalFile).empty()) {
            EXPECT_EQ(m_Proc->SignalBytes(), Bytes{}) << c.Name;
        }
        EXPECT_NE(TraceLog().find(c.Line), std::string::npos) << c.Name << ": " << TraceLog();
    }
}

// Builds a second actor that never receives a UidState and delivers to it directly, since the
// fixture's Deliver uses the one that has it.
TEST_F(KillProcessActorTest, WithoutAUidServiceTheReplyIsAFailure)
{
    IObject *made = nullptr;
    ASSERT_EQ(PlainFactory<KillProcessActor>(nullptr, &made), STATUS_SUCCESS);
    IActor *bare = nullptr;
    ASSERT_EQ(QueryInterfaceAs(made, &bare), STATUS_SUCCESS);
    made->Release();
    std::vector<Thrown> replies = KernelLinkTest::Deliver(m_Link->Bus, bare, Request());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(ScalarField<uint32_t>(replies[0].Event, 4), uint32_t(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(m_Proc->SignalBytes(), Bytes{});
    bare->Release();
}

TEST_F(KillProcessActorTest, MalformedRequestsGetNoReply)
{
    // The lookup would succeed and name a live context, so only the checks in ProcessEvent can
    // keep these requests from being signalled.
    m_Uid->AnswerId(2, TARGET, {1, 77, TARGET});
    // A separate bus declares the request with all three fields, and the events made on it then
    // each leave one out.
    StandInBus *bus = new StandInBus();
    bus->AddField(74, 0x0008, 0, ID_CLASS_PATTERN_ID);
    bus->AddField(6, 0x0002, 0, ID_CLASS_UPID);
    bus->AddField(737, 0x0002, 0);
    bus->AddEventType(EVENT_ID_KILL_REQUEST,
                      {FieldEntry(74, 74, 1), FieldEntry(6, 6, 1), FieldEntry(737, 737, 1)});
    IEvent *noPattern = nullptr;
    ASSERT_EQ(MakeStandInEvent(bus, EVENT_ID_KILL_REQUEST, {{6, &TARGET}, {737, &REQUEST_TAG}}, &noPattern),
              STATUS_SUCCESS);
    IEvent *noTarget = nullptr;
    ASSERT_EQ(MakeStandInEvent(bus, EVENT_ID_KILL_REQUEST, {{74, &PATTERN}, {737, &REQUEST_TAG}}, &noTarget),
              STATUS_SUCCESS);
    const uint32_t pattern = PATTERN;
    const uint64_t target = TARGET;
    // This event has the target and pattern, so its type alone, 522 in the low 16 bits, is what
    // gets it refused.
    IEvent *otherType = PopulatedEvent(
        &m_Link->Bus, EVENT_ID_LOCAL_KILL_PROCESS_REPLY,
        EventFields(6, &target, 1, &target, 4, &pattern, 74, &pattern, 737, &REQUEST_TAG).data());
    struct Case {
        IEvent *Event;
        const char *Line;
    } cases[] = {
        {noPattern, "LocalKillProcessRequest requires a PatternId."},
        {noTarget, "Can't get target process id"},
        {otherType, "Invalid event to KillProcessActor"},
    };
    for (const Case &c : cases) {
        ClearTraceLog();
        EXPECT_TRUE(Deliver(c.Event).empty()) << c.Line;
        EXPECT_TRUE(Logged(c.Line)) << TraceLog();
    }
    EXPECT_EQ(m_Proc->SignalBytes(), Bytes{});
    // The requests were dropped before the lookup, not merely before the signal.
    EXPECT_EQ(m_Uid->Calls(), 0u);
    bus->Release();
}

TEST_F(KillProcessActorTest, TakesTheUidStateOnlyAndReplacesAnEarlierOne)
{
    StandInUidState *second = new StandInUidState();
    // Only the second service knows this target, under exec id 90, so a signal record for 90
    // proves that the lookup went to the replacement.
    second->AnswerId(2, TARGET, {1, 90, TARGET});
    // The arbitrary class id shows that only the interface id decides.
    ASSERT_EQ(m_Receiver->ReceiveInterface(0x1234, IID_UidState, static_cast<UidState *>(second)),
              STATUS_SUCCESS);
    // The first one's reference went: the test's is the last.
    m_Uid->AddRef();
    // Release reports the count left. The AddRef makes it 2 and this brings it back to 1; had the
    // actor kept its reference, the result would be 2.
    EXPECT_EQ(m_Uid->Release(), 1);
    std::vector<Thrown> replies = Deliver(Request());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(m_Proc->SignalBytes(), SignalRecord(90));
    // 2001 is the 7d1 in the trace line below. The refusal comes before AddRef, so the actor's
    // hold on the second service is unchanged.
    EXPECT_EQ(m_Receiver->ReceiveInterface(CLSID_Uid, 2001, static_cast<UidState *>(second)),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Unexpected class / interface: 800003fd 7d1"));
    second->Release();
}

} // namespace
