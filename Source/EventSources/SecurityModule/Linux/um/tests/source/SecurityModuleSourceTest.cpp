// The kernel-link source as the bus and the agent use it: one instance per process, the modules
// loaded at creation with the outcome stored and reported, the interfaces it takes and refuses,
// the worker against a fake kernel (open retried, messages published, Stop within its time-out,
// SIGTERM to the main thread when the link fails) and the modules removed at destruction.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "../LoaderFixture.h"
#include "AgentGlobals.h"
#include "DynamicLibraries.h"
#include "KernelEventThrowers.h"
#include "KernelLinkTestSupport.h"
#include "Rtl.h"
#include "SecurityModuleSource.h"
#include "TestNetworkPolicy.h"

namespace KernelLinkTest {
namespace {

using namespace std::chrono_literals;

// Adds the kernel-link services and a scripted kernel to the loader fixture. Create starts the
// source's lifetime and each test ends it with Release, because a reference left over would keep
// the process's one instance alive into the next test.
class SecurityModuleSourceTest : public LoaderTest::LoaderFixture {
protected:
    // Runs once before the first test, since the libnl functions come from a library opened at run
    // time.
    static void SetUpTestSuite() { ASSERT_EQ(DlopenLibnl(), STATUS_SUCCESS); }

    void SetUp() override
    {
        LoaderFixture::SetUp();
        // A skip in the base SetUp returns only from that function, so it is checked here too.
        // m_Link then stays empty, and resetting an empty optional in TearDown does nothing.
        if (IsSkipped()) {
            return;
        }
        m_Link.emplace();
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the services go while the host fixture they were built on still
        // stands.
        m_Link.reset();
        LoaderFixture::TearDown();
    }

    // The source through its class factory, with the fake Uid service pushed into it.
    SecurityModuleSource *Create()
    {
        IObject *object = nullptr;
        EXPECT_EQ(SecurityModuleSourceFactory(nullptr, &object), STATUS_SUCCESS);
        // The factory hands out a plain IObject, and the tests need the concrete class. The
        // reference that came with it passes to the caller.
        auto *source = dynamic_cast<SecurityModuleSource *>(object);
        // The pointer travels as void, so it must be converted to UidState first. The address of
        // the fake itself need not be that of its UidState base.
        EXPECT_EQ(source->ReceiveInterface(CLSID_Uid, IID_UidState, static_cast<UidState *>(&m_Link->Uid)),
                  STATUS_SUCCESS);
        return source;
    }

    // Waits up to five seconds for a line holding the text.
    bool WaitForLine(const std::string &text)
    {
        // The deadline uses the steady clock, so a change of the wall time cannot shorten or
        // stretch the wait. Running out of time gives false, which fails the caller's check
        // instead of hanging the test.
        for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
            if (Logged(text)) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Waits up to five seconds for the bus to have counted at least this many throws. The test is
    // "at least" because the worker may pass the number between two polls.
    bool WaitForEvents(size_t count)
    {
        for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
            if (m_Link->Bus.ThrowCount() >= count) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Optional, so that SetUp and TearDown decide when the services live, not the fixture's
    // constructor and destructor.
    std::optional<KernelLinkServices> m_Link;
    // A plain member: it exists before SetUp runs and is still there when TearDown drops the
    // services.
    FakeKernel m_Kernel;
};

// Reads back the load outcome that the source stored at creation: the tests expect 0 after a good
// load and 1 after a failed one. The value starts as 0xFF, which is neither, so a read that wrote
// nothing cannot pass for an outcome.
uint32_t StoredRfm()
{
    static constexpr UNICODE_STRING name = RtlConstantString(u"RFM");
    uint32_t value = 0xFF;
    uint32_t length = sizeof(value);
    EXPECT_EQ(GetSimpleStoreValue(&name, &value, &length), STATUS_SUCCESS);
    return value;
}

// The second factory call must give the same object with a reference of its own, which is returned
// at once so that only the first one is left for the final Release.
TEST_F(SecurityModuleSourceTest, OneInstancePerProcessAnsweringItsFourInterfaces)
{
    SecurityModuleSource *source = Create();
    IObject *again = nullptr;
    ASSERT_EQ(SecurityModuleSourceFactory(nullptr, &again), STATUS_SUCCESS);
    EXPECT_EQ(dynamic_cast<SecurityModuleSource *>(again), source);
    again->Release();
    for (uint32_t id : {IID_IObject, IID_IEventSource, IID_IReceiveInterface, IID_ISingleton}) {
        void *interface = nullptr;
        EXPECT_EQ(source->QueryInterface(id, &interface), STATUS_SUCCESS) << id;
        // A successful query adds a reference. The pointer received is void and its real type
        // changes with the ID, so the reference is given back through the source. The refused
        // query below adds none.
        static_cast<IObject *>(source)->Release();
    }
    void *none = nullptr;
    EXPECT_EQ(source->QueryInterface(IID_IEventBus, &none), STATUS_NOINTERFACE);
    source->Release();
}

// The archive and the policy component are put in place before Create, because the modules are
// loaded during creation.
TEST_F(SecurityModuleSourceTest, LoadedModulesAreRecordedAndRemovedAtDestruction)
{
    InstallArchive(LoaderTest::ValidArchive());
    auto *policy = new TestNetworkPolicy();
    m_Link->Components->Register(CLSID_NetworkPolicyManager, TestComponentManager::Existing(policy));
    SecurityModuleSource *source = Create();
    EXPECT_EQ(StoredRfm(), 0u);
    EXPECT_EQ(m_Link->Components->Requests(CLSID_NetworkPolicyManager), 1u);
    // One reference is the test's own from new, the other is held by the source. After the source
    // is released the count must be back at 1.
    EXPECT_EQ(policy->GetRefCount(), 2);
    // Forgets the calls made while loading, so the last call checked below can only come from the
    // destruction.
    m_Host.Calls.clear();
    source->Release();
    EXPECT_EQ(m_Host.Calls.back(), std::string("delete ") + KM_SERVICEABLE_MODULE);
    EXPECT_EQ(policy->GetRefCount(), 1);
    EXPECT_TRUE(m_Link->Errors.Reports().empty());
    policy->Release();
}

// Neither an archive nor a policy component is set up, so both steps fail, yet creation still
// yields a usable source that starts and stops. Two failures are traced but only one is reported
// to the error manager.
TEST_F(SecurityModuleSourceTest, AFailedLoadIsStoredAndReportedAtStart)
{
    SecurityModuleSource *source = Create();
    EXPECT_TRUE(Logged("Couldn't load kernel modules: STATUS=0xC0000034")) << m_Trace->Text();
    EXPECT_TRUE(Logged("Unable to instantiate NPM: STATUS=0xC00002B9")) << m_Trace->Text();
    EXPECT_EQ(StoredRfm(), 1u);
    ASSERT_EQ(source->Start(), STATUS_SUCCESS);
    EXPECT_EQ(source->Stop(), STATUS_SUCCESS);
    // Read after Stop, so that whatever the source reported between creation and its end is
    // included.
    std::vector<ReportedError> reports = m_Link->Errors.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Facility, CLSID_SecurityModuleSource);
    EXPECT_EQ(uint32_t(reports[0].Status), 0xE0120000u);
    EXPECT_EQ(reports[0].Line, 407u);
    EXPECT_EQ(reports[0].Parameter1, 0xC000026Cu);
    source->Release();
}

// Offering the held object again succeeds without another reference, while a different object, or
// the right class with a wrong interface ID, is refused.
TEST_F(SecurityModuleSourceTest, ReceiveInterfaceTakesOneUidStateOnly)
{
    SecurityModuleSource *source = Create();
    // Taken after Create, so it already includes the source's reference. That is why the count
    // ends at held - 1 once the source is gone.
    const LONG held = m_Link->Uid.GetRefCount();
    UidState *same = &m_Link->Uid;
    EXPECT_EQ(source->ReceiveInterface(CLSID_Uid, IID_UidState, same), STATUS_SUCCESS);
    EXPECT_EQ(m_Link->Uid.GetRefCount(), held);
    FakeUidState other;
    EXPECT_EQ(source->ReceiveInterface(CLSID_Uid, IID_UidState, static_cast<UidState *>(&other)),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Got new UidState interface and don't know what to do"));
    EXPECT_EQ(source->ReceiveInterface(CLSID_Uid, IID_IEventBus, same), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Bad class / interface ID in ReceiveInterface: 800003fd 000003ea")) << m_Trace->Text();
    source->Release();
    EXPECT_EQ(m_Link->Uid.GetRefCount(), held - 1);
}

// The first socket answers with an error and the second completes the registration and then
// delivers one exit message. Two sockets opened therefore means one failed attempt and one retry.
TEST_F(SecurityModuleSourceTest, TheWorkerRetriesTheOpenThenPublishesWhatTheKernelSends)
{
    m_Kernel.ScriptSocket({ErrorReply()});
    m_Kernel.ScriptSocket({FamilyReply(), RegistrationReply(), MessageFrame(ExitPayload(5, 41, 4242))});
    SecurityModuleSource *source = Create();
    ASSERT_EQ(source->Start(), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForEvents(1));
    EXPECT_EQ(m_Kernel.Sockets, 2);
    EXPECT_TRUE(Logged("Registered with kernel"));
    EXPECT_EQ(m_Link->Bus.ThrownIds(), (std::vector<uint32_t>{EVENT_TERMINATE_PROCESS}));
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(source->Stop(), STATUS_SUCCESS);
    // Stop has to wake a worker that is waiting for further messages. The bound shows that it does
    // not sit out a long receive.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms);
    // No socket may stay open once Stop has returned, and an ordinary stop must not be taken for a
    // link failure, which would end the agent.
    EXPECT_TRUE(m_Kernel.Open.empty());
    EXPECT_FALSE(Logged("Sending SIGTERM to main thread"));
    source->Release();
}

// Without a scripted socket the worker stays in its open and retry phase, so Stop has to end it
// there and not in the receive loop.
TEST_F(SecurityModuleSourceTest, StopEndsAWorkerThatCannotRegister)
{
    SecurityModuleSource *source = Create(); // the kernel never answers
    ASSERT_EQ(source->Start(), STATUS_SUCCESS);
    // Gives the worker time to get into its attempts, so that Stop does not merely catch a thread
    // that has yet to begin.
    std::this_thread::sleep_for(100ms);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(source->Stop(), STATUS_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2500ms);
    EXPECT_FALSE(Logged("Registered with kernel"));
    EXPECT_TRUE(m_Kernel.Open.empty());
    source->Release();
}

// A thread that waits for SIGTERM as the agent's main thread does.
class SignalWaiter {
public:
    // Blocks SIGTERM before the thread is created, because a new thread inherits its creator's
    // mask. With the signal unblocked, its default action would end the whole test process instead
    // of waking sigwait.
    SignalWaiter()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, &m_Saved);
        // The set is captured by value because the constructor returns, and its local goes away,
        // while the thread may still be in sigwait.
        m_Thread = std::thread([this, set] {
            // The kernel's thread ID, which tgkill takes, and not the pthread handle.
            m_Tid = pid_t(syscall(SYS_gettid));
            int signal = 0;
            sigwait(&set, &signal);
            m_Signal = signal;
        });
        // Returns only when the ID is published, so Tid never gives 0.
        while (m_Tid.load() == 0) {
            std::this_thread::yield();
        }
    }
    ~SignalWaiter()
    {
        // If no signal has been recorded, the thread is still waiting and the join below would
        // hang, so the destructor sends the signal itself.
        if (m_Signal.load() == 0) {
            syscall(SYS_tgkill, getpid(), m_Tid.load(), SIGTERM);
        }
        m_Thread.join();
        // The old mask comes back only after the thread has ended, so SIGTERM stays blocked here
        // as long as the waiter lives.
        pthread_sigmask(SIG_SETMASK, &m_Saved, nullptr);
    }
    pid_t Tid() const { return m_Tid.load(); }
    // Gives 0 after five seconds without a signal. No signal has that number, so a comparison with
    // SIGTERM then fails.
    int WaitForSignal()
    {
        for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
            if (m_Signal.load() != 0) {
                return m_Signal.load();
            }
            std::this_thread::sleep_for(5ms);
        }
        return 0;
    }

private:
    sigset_t m_Saved;
    std::atomic<pid_t> m_Tid{0};
    // 0 until sigwait has returned.
    std::atomic<int> m_Signal{0};
    std::thread m_Thread;
};

// A message that is well formed but fails in dispatch ends the link, unlike a malformed one, which
// is only dropped. Stop must still succeed on a worker that has met such a failure.
TEST_F(SecurityModuleSourceTest, ALinkFailureSendsSigtermToTheMainThread)
{
    SignalWaiter mainThread;
    // Set before Start, since the worker may fail at any time after it. The signal then goes to
    // the waiter and not to the thread running the tests.
    g_MainThreadId.store(mainThread.Tid());
    m_Link->Uid.FailField = 6;
    m_Kernel.ScriptSocket({FamilyReply(), RegistrationReply(), MessageFrame(ExitPayload(5, 41, 4242))});
    SecurityModuleSource *source = Create();
    ASSERT_EQ(source->Start(), STATUS_SUCCESS);
    EXPECT_EQ(mainThread.WaitForSignal(), SIGTERM);
    EXPECT_TRUE(WaitForLine("Sending SIGTERM to main thread"));
    EXPECT_TRUE(Logged("DeserializeAndDispatchKernelMessage returned STATUS=0xC0000001")) << m_Trace->Text();
    EXPECT_EQ(source->Stop(), STATUS_SUCCESS);
    EXPECT_TRUE(m_Kernel.Open.empty());
    source->Release();
    // The waiter's thread is about to end, so later tests must not find its ID here.
    g_MainThreadId.store(0);
}

// The first bad message has type 2 and 5 bytes where an exit needs 20. The second has the unknown
// type 42 and nothing after its four type bytes. The good exit comes last, so its event shows that
// the worker got past both.
TEST_F(SecurityModuleSourceTest, MalformedMessagesAreDroppedAndTheLinkGoesOn)
{
    m_Kernel.ScriptSocket({FamilyReply(), RegistrationReply(), MessageFrame(Bytes{2, 0, 0, 0, 1}),
                           MessageFrame(Bytes{42, 0, 0, 0}), MessageFrame(ExitPayload(5, 41, 4242))});
    SecurityModuleSource *source = Create();
    ASSERT_EQ(source->Start(), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForEvents(1));
    EXPECT_EQ(m_Link->Bus.ThrownIds(), (std::vector<uint32_t>{EVENT_TERMINATE_PROCESS}));
    EXPECT_TRUE(Logged("DeserializeExit failure: 20 expected, 5 actual"));
    EXPECT_TRUE(Logged("Unknown message type 42 with size 4"));
    EXPECT_EQ(source->Stop(), STATUS_SUCCESS);
    EXPECT_FALSE(Logged("Sending SIGTERM to main thread"));
    source->Release();
}

// The foreign frames carry the same payload as the genuine one and differ only in the sender, so
// one let through would show up as an extra terminate event.
TEST_F(SecurityModuleSourceTest, AFloodOfForeignFramesLeavesFewLinesAndTheLinkGoesOn)
{
    Frame foreign = MessageFrame(ExitPayload(5, 41, 4242));
    foreign.Sender = 4321;
    std::vector<Frame> frames = {FamilyReply(), RegistrationReply()};
    frames.insert(frames.end(), 50, foreign);
    // Queued behind the 50 foreign frames, so its event means that they have all been handled.
    frames.push_back(MessageFrame(ExitPayload(5, 41, 4242)));
    m_Kernel.ScriptSocket(frames);
    SecurityModuleSource *source = Create();
    ASSERT_EQ(source->Start(), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForEvents(1));
    EXPECT_EQ(m_Link->Bus.ThrownIds(), (std::vector<uint32_t>{EVENT_TERMINATE_PROCESS}));
    EXPECT_EQ(source->Stop(), STATUS_SUCCESS);
    source->Release();
    // 50 frames within a second or two: a line or two from the port, and as few from the worker.
    size_t worker = 0, port = 0;
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test.
    for (const std::string &line : m_Trace->Messages()) {
        worker += line.rfind("QvPortReceiveMessage returned", 0) == 0 ? 1 : 0;
        port += line.rfind("Dropped a message from netlink port 4321", 0) == 0 ? 1 : 0;
    }
    // At least one line proves that the drops were noticed, and the upper bound fails if each of
    // the 50 frames is logged.
    EXPECT_GE(worker, 1u);
    EXPECT_LE(worker, 3u) << m_Trace->Text();
    EXPECT_LE(port, 3u);
}

// A second thread feeds messages without pause while Stop runs, so Stop must end a worker that
// always has more to read.
TEST_F(SecurityModuleSourceTest, StopDuringABurst)
{
    m_Kernel.ScriptSocket({FamilyReply(), RegistrationReply()});
    // Thrown events are still counted with this outcome, which the wait for 100 events below
    // relies on.
    m_Link->Bus.SetOutcome(StandInBus::ThrowOutcome::Drop);
    SecurityModuleSource *source = Create();
    ASSERT_EQ(source->Start(), STATUS_SUCCESS);
    // The burst begins only after registration, so it meets the receive loop and not the
    // handshake.
    ASSERT_TRUE(WaitForLine("Registered with kernel"));
    std::atomic<bool> sending{true};
    std::thread kernel([&] {
        const Frame exec = MessageFrame(ExecPayload().Build());
        const Frame exit = MessageFrame(ExitPayload(5, 41, 4242));
        while (sending.load()) {
            m_Kernel.TryDeliver(exec);
            m_Kernel.TryDeliver(exit);
        }
    });
    ASSERT_TRUE(WaitForEvents(100));
    EXPECT_EQ(source->Stop(), STATUS_SUCCESS);
    // The sender is told to finish only after Stop has returned, which keeps the burst going
    // throughout. It must be joined before the test ends, because the lambda refers to its locals.
    sending.store(false);
    kernel.join();
    EXPECT_FALSE(Logged("Sending SIGTERM to main thread"));
    source->Release();
}

} // namespace
} // namespace KernelLinkTest
