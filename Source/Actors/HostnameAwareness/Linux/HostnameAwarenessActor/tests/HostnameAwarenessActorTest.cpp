// The host-name actor in a UTS namespace of the test's own, where the test sets the host name.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ComponentFactory.h"
#include "EventTestSupport.h"
#include "HostnameAwarenessActor.h"
#include "KernelLinkTestSupport.h"
#include "PopulateEvent.h"

namespace {

using namespace KernelLinkTest;

// Its low 16 bits, 0x034C, are the 844 the actor checks for.
constexpr uint32_t EVENT_ID_CHECK_HOSTNAME = 0x3080034C;

// Gives every test a private host name to change and one actor that has not reported anything yet.
class HostnameAwarenessActorTest : public KernelLinkFixture {
protected:
    void SetUp() override
    {
        KernelLinkFixture::SetUp();
        // From here on sethostname changes the name in the new namespace only, not the machine's.
        // The call needs privileges; without them the test is skipped before an actor is made.
        if (unshare(CLONE_NEWUTS) != 0) {
            GTEST_SKIP() << "no UTS namespace of the test's own (not root?)";
        }
        m_Actor = NewActor();
    }
    void TearDown() override
    {
        // Null after a skipped SetUp, since TearDown runs all the same.
        if (m_Actor != nullptr) {
            m_Actor->Release();
        }
        KernelLinkFixture::TearDown();
    }

    // The caller owns the returned reference. Static and separate from m_Actor, so a test can set
    // a second actor beside the first.
    static IActor *NewActor()
    {
        IObject *made = nullptr;
        EXPECT_EQ(PlainFactory<HostnameAwarenessActor>(nullptr, &made), STATUS_SUCCESS);
        IActor *actor = nullptr;
        EXPECT_EQ(QueryInterfaceAs(made, &actor), STATUS_SUCCESS);
        made->Release();
        return actor;
    }

    static void SetName(const std::string &name)
    {
        // A failed assertion here leaves only this helper; the calling test goes on and fails at
        // its next check.
        ASSERT_EQ(sethostname(name.data(), name.size()), 0) << name;
    }

    // The names the actor reported on one event 844.
    std::vector<std::u16string> Check(IActor *actor = nullptr)
    {
        // Stays empty when the actor kept silent, which the tests compare with Names{}. Without an
        // argument the fixture's own actor gets the event.
        std::vector<std::u16string> names;
        IEvent *check = PopulatedEvent(&m_Link->Bus, EVENT_ID_CHECK_HOSTNAME, EventFields().data());
        for (const Thrown &thrown : Deliver(m_Link->Bus, actor != nullptr ? actor : m_Actor, check)) {
            EXPECT_EQ(thrown.EventId, EVENT_ID_HOSTNAME_CHANGED);
            names.push_back(TextField(thrown.Event, 56));
        }
        return names;
    }

    IActor *m_Actor = nullptr;
};

using Names = std::vector<std::u16string>;

TEST_F(HostnameAwarenessActorTest, ReportsTheNameFirstAndThenOnlyItsChanges)
{
    SetName("alpha");
    // A new actor remembers an empty name, so the first real one counts as a change.
    EXPECT_EQ(Check(), Names{u"alpha"});
    EXPECT_EQ(Check(), Names{});
    SetName("beta");
    EXPECT_EQ(Check(), Names{u"beta"});
    // The comparison is case-sensitive.
    SetName("Beta");
    EXPECT_EQ(Check(), Names{u"Beta"});
    // A host name of the longest length the kernel takes, whole.
    const std::string longest(64, 'h');
    SetName(longest);
    // 64 characters and a NUL fill the actor's 65-byte read buffer exactly; a shorter buffer would
    // cut the name or fail.
    EXPECT_EQ(Check(), Names{std::u16string(64, u'h')});
    EXPECT_EQ(Check(), Names{});
    // A new actor (a new configuration) reports the name once on its first event.
    IActor *next = NewActor();
    // m_Actor was silent about this same name just above: what was reported is remembered per
    // actor.
    EXPECT_EQ(Check(next), Names{std::u16string(64, u'h')});
    EXPECT_EQ(Check(next), Names{});
    next->Release();
}

TEST_F(HostnameAwarenessActorTest, ANameWhoseThrowFailedIsReportedAgain)
{
    SetName("gamma");
    // The bus refuses (and releases) the first report.
    m_Link->Bus.SetOutcome(StandInBus::ThrowOutcome::Refuse);
    const uint64_t before = m_Link->Bus.ThrowCount();
    EXPECT_EQ(Check(), Names{});
    // The count rises although nothing was delivered, which tells a refused throw from one never
    // attempted.
    EXPECT_EQ(m_Link->Bus.ThrowCount(), before + 1);
    m_Link->Bus.KeepThrows();
    // The host name did not change in between, so this report can only come from the refused name
    // not being remembered.
    EXPECT_EQ(Check(), Names{u"gamma"});
    EXPECT_EQ(Check(), Names{});
    // So is one whose event could not be made.
    SetName("delta");
    // Replaces the factory, so this time the failure comes while the event is being made, before
    // any throw.
    m_Link->Components->Register(CLSID_PopulateEvent, [](ComponentContext *, IObject **object) {
        *object = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    });
    EXPECT_EQ(Check(), Names{});
    // Puts the working factory back for the retry.
    m_Link->Components->Register(CLSID_PopulateEvent, PopulateEventFactory);
    EXPECT_EQ(Check(), Names{u"delta"});
}

TEST_F(HostnameAwarenessActorTest, AnotherEventTypeIsReportedAsAnError)
{
    IEvent *other = PopulatedEvent(&m_Link->Bus, 0x308002E2, EventFields().data());
    EXPECT_TRUE(Deliver(m_Link->Bus, m_Actor, other).empty());
    // The message prints the whole id in decimal, not just its type: 0x308002E2 is 813695714.
    EXPECT_TRUE(Logged("Received unexpected event type 813695714"));
    std::vector<ReportedError> reports = m_Link->Errors.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Facility, 0x0400042Eu);
    EXPECT_EQ(reports[0].Status, STATUS_QV_UNEXPECTED_EVENT);
    EXPECT_EQ(reports[0].Line, 162u);
    EXPECT_EQ(reports[0].Parameter1, 0x308002E2u);
}

} // namespace
