// Containment, the whitelist, holes and restarts through the whole policy stack, judged by the
// rule engine's verdicts on packets.
#include <algorithm>

#include "PolicyRules.h"
#include "PolicyStackFixture.h"
#include "TraceLogCapture.h"

using namespace policy_test;

namespace {
constexpr char kHost[] = "10.0.0.2";
constexpr char kPeer[] = "198.51.100.7";
constexpr char kWhite[] = "192.0.2.44";
constexpr uint32_t kContainmentKernelRules = 10;
constexpr uint32_t kContainmentComplete = 0x3080028F;
constexpr uint32_t kUncontainmentComplete = 0x30800290;

TEST_F(PolicyStackTest, InitializeRegistersForTheWhitelistAndHostFirewallChannels)
{
    EXPECT_EQ(m_Registry->RegistrationsMade(), ThisRelease<std::vector<uint32_t>>({12, 60}, {12}));
    m_Manager->Release();
    m_Manager = nullptr;
    EXPECT_EQ(m_Registry->Live(), 0u);
}

TEST_F(PolicyStackTest, ContainmentLeavesLoopbackAndDhcpOpenAndBlocksTheRest)
{
    ASSERT_FALSE(TcpBlocked(kHost, 40000, kPeer, 443));
    ASSERT_EQ(Send(657), STATUS_SUCCESS);
    EXPECT_TRUE(m_Manager->IsContained());
    EXPECT_TRUE(m_Kernel.SwitchOn());
    EXPECT_EQ(m_Kernel.KernelRuleCount(), kContainmentKernelRules);

    struct Packet {
        bool Inbound;
        uint8_t Protocol;
        const char *Host;
        uint16_t HostPort;
        const char *Peer;
        uint16_t PeerPort;
        bool Dropped;
    };
    const Packet packets[] = {
        {false, 6, "127.0.0.1", 40000, "127.0.0.1", 8080, false},
        {true, 6, "127.0.0.1", 8080, "127.0.0.1", 40000, false},
        {false, 17, "::1", 5000, "::1", 53, false},
        {false, 17, "0.0.0.0", 68, "255.255.255.255", 67, false},
        {true, 17, kHost, 68, "10.0.0.1", 67, false},
        {false, 6, kHost, 40000, kPeer, 443, true},
        {true, 6, kHost, 22, kPeer, 50000, true},
        {false, 17, kHost, 5000, kPeer, 53, true},
        {false, 6, "2001:db8::2", 40000, "2001:db8::9", 443, true},
        {false, 1, kHost, 0, kPeer, 0, true},
    };
    for (const auto &p : packets) {
        EXPECT_EQ(m_Kernel.Dropped(p.Inbound, p.Protocol, p.Host, p.HostPort, p.Peer, p.PeerPort), p.Dropped)
            << (p.Inbound ? "in " : "out ") << int(p.Protocol) << " " << p.Host << ":" << p.HostPort << " "
            << p.Peer << ":" << p.PeerPort;
    }
}

TEST_F(PolicyStackTest, ContainingTwiceChangesNothingAndStillCompletes)
{
    ASSERT_EQ(Send(657, "first"), STATUS_SUCCESS);
    const uint32_t writes = m_Kernel.Writes();
    ASSERT_EQ(Send(657, "second"), STATUS_SUCCESS);
    EXPECT_EQ(m_Kernel.Writes(), writes);
    auto completions = Completions();
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[1].EventId, kContainmentComplete);
    EXPECT_EQ(completions[1].RequestId, "second");
    EXPECT_EQ(completions[1].Status, 0u);
}

TEST_F(PolicyStackTest, ReleaseOpensTheHostAndOnlyTheCloudsReleaseIsAnswered)
{
    // Nothing to release: the request still succeeds and is answered.
    ASSERT_EQ(Send(658, "free"), STATUS_SUCCESS);
    EXPECT_EQ(m_Kernel.Writes(), 0u);
    ASSERT_EQ(Send(657), STATUS_SUCCESS);
    ASSERT_EQ(Send(658, "release"), STATUS_SUCCESS);
    EXPECT_FALSE(m_Manager->IsContained());
    EXPECT_FALSE(m_Kernel.SwitchOn());
    EXPECT_EQ(m_Kernel.KernelRuleCount(), 0u);
    EXPECT_FALSE(TcpBlocked(kHost, 40000, kPeer, 443));

    // 182 releases quietly; the earlier release ignores it.
    ASSERT_EQ(Send(657), STATUS_SUCCESS);
    ASSERT_EQ(Send(182), STATUS_SUCCESS);
    EXPECT_EQ(m_Manager->IsContained(), ThisRelease(false, true));
    EXPECT_EQ(m_Kernel.KernelRuleCount(), ThisRelease(0u, kContainmentKernelRules));

    auto completions = Completions();
    ASSERT_EQ(completions.size(), 4u);
    EXPECT_EQ(completions[0].EventId, kUncontainmentComplete);
    EXPECT_EQ(completions[0].RequestId, "free");
    EXPECT_EQ(completions[0].Status, 0u);
    EXPECT_EQ(completions[2].EventId, kUncontainmentComplete);
    EXPECT_EQ(completions[2].RequestId, "release");
    EXPECT_EQ(completions[3].EventId, kContainmentComplete);
}

TEST_F(PolicyStackTest, AFailedContainmentReportsItsStatus)
{
    m_Kernel.FailWrite(1);
    EXPECT_EQ(Send(657), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(m_Manager->IsContained());
    auto completions = Completions();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].Status, uint32_t(STATUS_UNSUCCESSFUL));
}

TEST_F(PolicyStackTest, TheWhitelistIsReachableWhileContained)
{
    ASSERT_EQ(SetWhitelist({{"192.0.2.0", 24}, {"2001:db8::", 32}}, false), STATUS_SUCCESS);
    // Kept for later: not contained, nothing to apply.
    EXPECT_EQ(m_Kernel.Writes(), 0u);
    ASSERT_EQ(Send(657), STATUS_SUCCESS);
    EXPECT_FALSE(TcpBlocked(kHost, 40000, kWhite, 443));
    EXPECT_FALSE(TcpBlocked("2001:db8:1::5", 40000, "2001:db8::80", 443));
    EXPECT_TRUE(TcpBlocked(kHost, 40000, kPeer, 443));

    // A new list takes effect when the channel is up to date.
    ASSERT_EQ(SetWhitelist({{"198.51.100.0", 25}}, false), STATUS_SUCCESS);
    EXPECT_FALSE(TcpBlocked(kHost, 40000, kWhite, 443));
    ASSERT_EQ(m_Manager->ChannelUpToDate(m_Bus, WHITELIST_CHANNEL, 2), STATUS_SUCCESS);
    EXPECT_TRUE(TcpBlocked(kHost, 40000, kWhite, 443));
    EXPECT_FALSE(TcpBlocked(kHost, 40000, kPeer, 443));

    // An empty list removes the whitelist rules.
    ASSERT_EQ(SetWhitelist({}), STATUS_SUCCESS);
    EXPECT_TRUE(TcpBlocked(kHost, 40000, kPeer, 443));
    EXPECT_EQ(m_Kernel.KernelRuleCount(), kContainmentKernelRules);
}

TEST_F(PolicyStackTest, AnInvalidWhitelistKeepsTheOldOne)
{
    ASSERT_EQ(SetWhitelist({{"192.0.2.0", 24}}), STATUS_SUCCESS);
    TraceLogCapture log(TRACE_ERROR);
    auto bad = WhitelistFile({{"198.51.100.0", 24}});
    bad.back() = 33;
    EXPECT_EQ(m_Manager->ProcessingChannelFile(m_Bus, WHITELIST_CHANNEL, bad.data(), bad.size()),
              STATUS_QV_WHITELIST_IPV4_BITS);
    EXPECT_EQ(log.Count("Failed to process IP whitelisting channel file: STATUS=0xE0180058"), 1u)
        << log.Text();
    ASSERT_EQ(Send(657), STATUS_SUCCESS);
    EXPECT_FALSE(TcpBlocked(kHost, 40000, kWhite, 443));
    EXPECT_TRUE(TcpBlocked(kHost, 40000, "198.51.100.9", 443));
}

TEST_F(PolicyStackTest, HolesAreDummiesWhileTheHostIsOpen)
{
    const uint32_t writes = m_Kernel.Writes();
    uint64_t token = 0;
    ASSERT_EQ(m_Manager->AllowTcpRemotePort(443, NPM_FAMILY_IPV4, &token), STATUS_SUCCESS);
    EXPECT_EQ(token, NPM_DUMMY_TOKEN);
    ASSERT_EQ(m_Manager->AllowAllDns(&token), STATUS_SUCCESS);
    EXPECT_EQ(token, NPM_DUMMY_TOKEN);
    m_Manager->ReleaseRule(token);
    EXPECT_EQ(m_Kernel.Writes(), writes);
}

TEST_F(PolicyStackTest, IdenticalDnsHolesShareOneContainerUntilBothAreReleased)
{
    ASSERT_EQ(Send(657), STATUS_SUCCESS);
    EXPECT_TRUE(m_Kernel.Dropped(false, 17, kHost, 5000, kPeer, 53));
    uint64_t first = 0, second = 0;
    ASSERT_EQ(m_Manager->AllowAllDns(&first), STATUS_SUCCESS);
    ASSERT_EQ(m_Manager->AllowAllDns(&second), STATUS_SUCCESS);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, NPM_DUMMY_TOKEN);
    // Queries and answers, over UDP and TCP.
    for (uint8_t protocol : {uint8_t(17), uint8_t(6)}) {
        EXPECT_FALSE(m_Kernel.Dropped(false, protocol, kHost, 5000, kPeer, 53));
        EXPECT_FALSE(m_Kernel.Dropped(true, protocol, kHost, 5000, kPeer, 53)) << int(protocol);
    }
    m_Manager->ReleaseRule(first);
    EXPECT_FALSE(m_Kernel.Dropped(false, 17, kHost, 5000, kPeer, 53));
    m_Manager->ReleaseRule(second);
    EXPECT_TRUE(m_Kernel.Dropped(false, 17, kHost, 5000, kPeer, 53));
    EXPECT_EQ(m_Kernel.KernelRuleCount(), kContainmentKernelRules);
}

TEST_F(PolicyStackTest, TcpPortHolesOpenBothEndsOfOnePort)
{
    ASSERT_EQ(Send(657), STATUS_SUCCESS);
    uint64_t local = 0, remote = 0;
    ASSERT_EQ(m_Manager->AllowTcpLocalPort(8443, NPM_FAMILY_IPV4, &local), STATUS_SUCCESS);
    ASSERT_EQ(m_Manager->AllowTcpRemotePort(8443, NPM_FAMILY_IPV4, &remote), STATUS_SUCCESS);
    EXPECT_NE(local, remote);
    EXPECT_FALSE(TcpBlocked(kHost, 8443, kPeer, 50000));
    EXPECT_FALSE(TcpBlocked(kHost, 50000, kPeer, 8443));
    EXPECT_TRUE(TcpBlocked(kHost, 8444, kPeer, 50000));
    m_Manager->ReleaseRule(local);
    EXPECT_TRUE(TcpBlocked(kHost, 8443, kPeer, 50000));
    EXPECT_FALSE(TcpBlocked(kHost, 50000, kPeer, 8443));
    m_Manager->ReleaseRule(remote);
    EXPECT_TRUE(TcpBlocked(kHost, 50000, kPeer, 8443));
    EXPECT_EQ(m_Kernel.KernelRuleCount(), kContainmentKernelRules);
}

TEST_F(PolicyStackTest, ARestartedAgentFindsTheHostContainedAndNeverOpensIt)
{
    ASSERT_EQ(SetWhitelist({{"192.0.2.0", 24}, {"198.18.0.0", 15}, {"2001:db8::", 32}}), STATUS_SUCCESS);
    ASSERT_EQ(Send(657), STATUS_SUCCESS);
    uint64_t dns = 0;
    ASSERT_EQ(m_Manager->AllowAllDns(&dns), STATUS_SUCCESS);
    // The agent goes away without giving its hole back; the kernel keeps every rule.
    m_Manager->Release();
    m_Manager = nullptr;
    EXPECT_TRUE(TcpBlocked(kHost, 40000, kPeer, 443));
    EXPECT_TRUE(m_Kernel.SwitchOn());
    const size_t before = m_Kernel.WrittenCounts().size();

    ASSERT_EQ(MakeManager(&m_Manager), STATUS_SUCCESS);
    ASSERT_EQ(m_Manager->Start(), STATUS_SUCCESS);
    EXPECT_TRUE(m_Manager->IsContained());
    // The stale hole and the old whitelist are gone, the fresh containment set is in force.
    EXPECT_EQ(m_Kernel.KernelRuleCount(), kContainmentKernelRules);
    EXPECT_TRUE(m_Kernel.Dropped(false, 17, kHost, 5000, kPeer, 53));
    EXPECT_TRUE(TcpBlocked(kHost, 40000, kWhite, 443));
    auto counts = m_Kernel.WrittenCounts();
    for (size_t i = before; i < counts.size(); i++) {
        EXPECT_GE(counts[i], kContainmentKernelRules) << "write " << i;
    }
    // Every rule found to go leaves in one write (not one write each, which made a restart
    // quadratic in the whitelist), then the fresh containment set comes in another; the earlier
    // release keeps the complete set it found.
    EXPECT_EQ(counts.size() - before, ThisRelease(2u, 1u));
    // The whitelist comes back with its channel.
    ASSERT_EQ(SetWhitelist({{"192.0.2.0", 24}}), STATUS_SUCCESS);
    EXPECT_FALSE(TcpBlocked(kHost, 40000, kWhite, 443));
    ASSERT_EQ(m_Manager->Stop(), STATUS_SUCCESS);
}

TEST_F(PolicyStackTest, AFailedRecontainmentAtStartKeepsTheFoundRules)
{
    ASSERT_EQ(Send(657), STATUS_SUCCESS);
    m_Manager->Release();
    m_Manager = nullptr;
    ASSERT_EQ(MakeManager(&m_Manager), STATUS_SUCCESS);
    m_Kernel.FailWrite(1);
    ASSERT_EQ(m_Manager->Start(), STATUS_SUCCESS);
    EXPECT_TRUE(m_Manager->IsContained());
    EXPECT_EQ(m_Kernel.KernelRuleCount(), kContainmentKernelRules);
    EXPECT_TRUE(TcpBlocked(kHost, 40000, kPeer, 443));
    // The earlier release took the complete set over when it was made, without a write.
    m_Kernel.FailWrite(0);
    // The next containment replaces them.
    ASSERT_EQ(Send(657), STATUS_SUCCESS);
    EXPECT_EQ(m_Kernel.KernelRuleCount(), kContainmentKernelRules);
    ASSERT_EQ(Send(658), STATUS_SUCCESS);
    EXPECT_EQ(m_Kernel.KernelRuleCount(), 0u);
}

TEST_F(PolicyStackTest, WrongInterfacesAreRefused)
{
    TraceLogCapture log(TRACE_ERROR);
    EXPECT_EQ(m_Manager->ReceiveInterface(CLSID_Uid, 2001, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(log.Count("Bad class / interface ID in ReceiveInterface: 800003fd 000007d1"), 1u) << log.Text();
    void *object = nullptr;
    EXPECT_EQ(m_Manager->QueryInterface(2200, &object),
              ThisRelease(STATUS_NOINTERFACE, STATUS_NOT_SUPPORTED));
    // The earlier manager is no actor, event source or receiver of interfaces.
    const std::vector<uint32_t> answered = ThisRelease<std::vector<uint32_t>>(
        {IID_IObject, IID_IActor, IID_IEventSource, IID_IReceiveInterface, IID_IChannelFileConsumer,
         IID_INetworkPolicyManager},
        {IID_IObject, IID_IChannelFileConsumer, IID_INetworkPolicyManager});
    for (uint32_t id : {IID_IObject, IID_IActor, IID_IEventSource, IID_IReceiveInterface,
                        IID_IChannelFileConsumer, IID_INetworkPolicyManager}) {
        const bool expected = std::find(answered.begin(), answered.end(), id) != answered.end();
        ASSERT_EQ(QV_SUCCESS(m_Manager->QueryInterface(id, &object)), expected) << id;
        if (expected) {
            static_cast<IObject *>(m_Manager)->Release();
        }
    }
}

TEST_F(PolicyStackTest, InitializeReturnsARegistrationFailure)
{
    TraceLogCapture log(TRACE_ERROR);
    m_Registry->RefuseChannel(ThisRelease(HBFW_CHANNEL, WHITELIST_CHANNEL), STATUS_INSUFFICIENT_RESOURCES);
    NetworkPolicyManager *other = nullptr;
    EXPECT_EQ(MakeManager(&other), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(log.Count(ThisRelease<std::string>(
                  "Couldn't register for HBFW channel notification! STATUS=0xC000009A",
                  "Couldn't register with channel notification! STATUS=0xC000009A")),
              1u)
        << log.Text();
}

// After any single failure (a rule write, an allocation, an open, the switch from some point on)
// the manager's view and the kernel agree: while it says contained the host is blocked, a failed
// containment leaves no rule behind (a restart would find the host contained), and once the
// fault is gone a release empties the kernel and a containment puts exactly the containment set
// in force (no rule is orphaned in the active list).
TEST_F(PolicyStackTest, FailuresAtEveryStepLeaveManagerAndKernelAgreeing)
{
    auto step = [this](int n) {
        uint64_t token = 0;
        switch (n) {
        case 0:
            return Send(657);
        case 1:
            return SetWhitelist({{"192.0.2.0", 24}, {"2001:db8::", 32}});
        case 2:
            m_Manager->AllowAllDns(&token);
            m_Manager->ReleaseRule(token);
            return STATUS_SUCCESS;
        default:
            return Send(658);
        }
    };
    auto clearFaults = [this] {
        m_Kernel.FailWrite(0);
        m_Kernel.FailRead(0);
        m_Kernel.FailOpen(0);
        m_Kernel.FailSwitch(0);
        PoolFaults::Reset();
    };
    for (int fault = 0; fault < 4; fault++) {
        for (uint32_t nth = 1; nth < 40; nth++) {
            clearFaults();
            if (fault == 0) {
                m_Kernel.FailWrite(nth);
            } else if (fault == 1) {
                PoolFaults::FailNth(nth);
            } else if (fault == 2) {
                m_Kernel.FailOpen(nth);
            } else {
                m_Kernel.FailSwitch(nth);
            }
            for (int n = 0; n < 4; n++) {
                const STATUS status = step(n);
                if (m_Manager->IsContained()) {
                    EXPECT_TRUE(TcpBlocked(kHost, 40000, kPeer, 443)) << fault << "/" << nth << " step " << n;
                }
                if (n == 0 && QV_FAILED(status)) {
                    EXPECT_EQ(m_Kernel.KernelRuleCount(), 0u) << fault << "/" << nth << " failed containment";
                }
            }
            clearFaults();
            ASSERT_EQ(Send(658), STATUS_SUCCESS) << fault << "/" << nth;
            ASSERT_EQ(m_Kernel.KernelRuleCount(), 0u) << fault << "/" << nth;
            ASSERT_FALSE(m_Kernel.SwitchOn());
            ASSERT_EQ(SetWhitelist({}), STATUS_SUCCESS);
            ASSERT_EQ(Send(657), STATUS_SUCCESS);
            ASSERT_EQ(m_Kernel.KernelRuleCount(), kContainmentKernelRules) << fault << "/" << nth;
            ASSERT_EQ(Send(658), STATUS_SUCCESS);
        }
    }
}
// Rules left in the kernel by an earlier run: the containment rule is taken over (and the set
// completed by a fresh containment), a whitelist rule and a rule nobody made are removed.
TEST_F(PolicyStackTest, RulesFoundAtStartAreTakenOverOrRemoved)
{
    NpmRule single;
    StartNpmRule(&single);
    single.Direction = NpmDirectionBoth;
    single.Action = NpmActionBlock;
    single.Remote.Family = NPM_FAMILY_IPV4;
    const uint8_t peer[4] = {198, 51, 100, 7};
    std::memcpy(single.Remote.V4, peer, 4);
    single.RemotePrefix = 32;
    const uint8_t white[4] = {192, 0, 2, 0};
    const NpmRule found[] = {NetworkPolicyManager::ContainmentRules()[2],
                             WhitelistRule(NPM_FAMILY_IPV4, white, 24), single};
    INetworkFilteringImplementation *nfi = nullptr;
    ASSERT_EQ(CreateStandaloneNfi(&nfi), STATUS_SUCCESS);
    for (const NpmRule &rule : found) {
        NfiRuleToken *token = nullptr;
        ASSERT_EQ(nfi->AddRule(nullptr, &rule, nullptr, &token), STATUS_SUCCESS);
        nfi->ReleaseToken(token);
    }
    nfi->Release();
    ASSERT_TRUE(TcpBlocked(kHost, 40000, kPeer, 443));
    ASSERT_FALSE(TcpBlocked(kHost, 40000, kWhite, 443));

    TraceLogCapture log(TRACE_WARNING);
    m_Manager->Release();
    ASSERT_EQ(MakeManager(&m_Manager), STATUS_SUCCESS);
    ASSERT_EQ(m_Manager->Start(), STATUS_SUCCESS);
    EXPECT_EQ(log.Count("Unexpected rule reported"), 1u) << log.Text();
    // The earlier release commits only a complete set; the one found is replaced by a fresh one.
    EXPECT_EQ(log.Count("Attempted to commit incomplete container"), ThisRelease(0u, 1u)) << log.Text();
    EXPECT_TRUE(m_Manager->IsContained());
    EXPECT_EQ(m_Kernel.KernelRuleCount(), kContainmentKernelRules);
    EXPECT_TRUE(TcpBlocked(kHost, 40000, kWhite, 443));
    EXPECT_FALSE(TcpBlocked("127.0.0.1", 40000, "127.0.0.1", 8080));
    ASSERT_EQ(Send(658), STATUS_SUCCESS);
    EXPECT_EQ(m_Kernel.KernelRuleCount(), 0u);
}

TEST_F(PolicyStackTest, TheResultIsLoggedBeforeTheCompletionIsThrown)
{
    TraceLogCapture log(TRACE_INFO);
    std::vector<size_t> loggedAtThrow;
    auto record = m_Bus->DuringThrow;
    m_Bus->DuringThrow = [&](IEvent *event) {
        loggedAtThrow.push_back(log.Count("Containment complete") + log.Count("Uncontainment complete"));
        record(event);
    };
    ASSERT_EQ(Send(657), STATUS_SUCCESS);
    ASSERT_EQ(Send(658), STATUS_SUCCESS);
    EXPECT_EQ(loggedAtThrow, (std::vector<size_t>{1, 2})) << log.Text();
}

// A new whitelist while contained: the earlier release removes the old rules before it commits the
// new ones, so for one write the host is contained without any whitelist.
TEST_F(PolicyStackTest, ANewWhitelistTakesThePlaceOfTheOld)
{
    ASSERT_EQ(SetWhitelist({{"192.0.2.0", 24}}), STATUS_SUCCESS);
    ASSERT_EQ(Send(657), STATUS_SUCCESS);
    ASSERT_FALSE(TcpBlocked(kHost, 40000, kWhite, 443));
    const size_t before = m_Kernel.WrittenCounts().size();
    ASSERT_EQ(SetWhitelist({{"198.51.100.0", 24}}), STATUS_SUCCESS);
    const auto counts = m_Kernel.WrittenCounts();
    const std::vector<uint32_t> written(counts.begin() + before, counts.end());
    // One IPv4 network in both directions: two rules in the kernel.
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), kContainmentKernelRules + 2);
    // Only the earlier release writes the containment set alone on the way.
    EXPECT_EQ(std::count(written.begin(), written.end(), kContainmentKernelRules), ThisRelease(0, 1));
    EXPECT_FALSE(TcpBlocked(kHost, 40000, kPeer, 443));
    EXPECT_TRUE(TcpBlocked(kHost, 40000, kWhite, 443));
}
} // namespace
