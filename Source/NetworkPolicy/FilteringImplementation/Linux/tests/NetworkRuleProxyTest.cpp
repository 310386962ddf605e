// The rule proxy over the rule engine built in user space: conversions both ways through the real
// `rules` file format, the switch, the store, the read sizes and failures at every step.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "EngineRuleFile.h"
#include "NetworkRuleProxy.h"
#include "NpmRuleBuilders.h"
#include "PrivateInstallRoot.h"
#include "nfre_rule.h"

using npm_test::MakeRule;
using npm_test::Side;

namespace {
constexpr uint8_t kTcp = 6, kUdp = 17;
const Side kAny{};

// A rule as it comes back from the kernel: the kernel keeps one family for both sides.
NpmRule AsReadBack(NpmRule rule)
{
    // The local side's family wins when it is set; otherwise the remote one counts. For DnsUdp the
    // local family is 0 and the remote one 2, so both sides are expected as 2; with 0 on both
    // sides, both stay 0.
    const uint16_t family = rule.Local.Family != NPM_FAMILY_ANY ? rule.Local.Family : rule.Remote.Family;
    rule.Local.Family = rule.Remote.Family = family;
    return rule;
}

bool ReadsBackAs(const NpmRule &back, const NpmRule &written)
{
    NpmRule expected = AsReadBack(written);
    return NpmRuleEqual(&back, &expected);
}

// The pointers lead into the caller's vector, which must outlive them and must not grow meanwhile.
std::vector<const NpmRule *> Pointers(const std::vector<NpmRule> &rules)
{
    std::vector<const NpmRule *> out;
    for (const auto &rule : rules) {
        out.push_back(&rule);
    }
    return out;
}

class NetworkRuleProxyTest : public PrivateMounts::PrivateInstallRootTest {
protected:
    void SetUp() override
    {
        PrivateInstallRootTest::SetUp();
        ASSERT_EQ(GetNetworkRuleProxy(nullptr, &m_Proxy), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // An injected allocation failure left over from a test must not hit the release or the
        // next test.
        PoolFaults::Reset();
        if (m_Proxy != nullptr) {
            m_Proxy->Release();
        }
    }

    STATUS Set(const std::vector<NpmRule> &rules)
    {
        auto pointers = Pointers(rules);
        return m_Proxy->SetRules(uint32_t(rules.size()), pointers.data());
    }

    std::vector<NpmRule> Get(STATUS *status = nullptr)
    {
        NpmRule *rules = nullptr;
        uint32_t count = 0;
        STATUS got = m_Proxy->GetRules(&rules, &count);
        if (status != nullptr) {
            *status = got;
        } else {
            EXPECT_EQ(got, STATUS_SUCCESS);
        }
        // A failed read is expected to leave rules null and count 0, which makes an empty vector
        // here.
        std::vector<NpmRule> out(rules, rules + count);
        FreePool(rules, NETWORK_RULE_PROXY_POOL_TAG);
        return out;
    }

    static std::string StoreBytes()
    {
        std::ifstream in("/opt/Veldmark/networkcontainstore", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    static uintmax_t StoreSize()
    {
        std::error_code error;
        auto size = std::filesystem::file_size("/opt/Veldmark/networkcontainstore", error);
        // A store whose size can't be read counts as 0, so a missing file shows up as a size
        // mismatch instead of an exception.
        return error ? 0 : size;
    }

    EngineRuleFile m_Kernel;
    NetworkRuleProxy *m_Proxy = nullptr;
};

NpmRule DnsUdp()
{
    return MakeRule(kAny, Side{NPM_FAMILY_IPV4, "", 0, 53}, kUdp, NpmDirectionBoth, NpmActionAllow);
}

NpmRule BlockAll()
{
    return MakeRule(kAny, kAny, NPM_PROTOCOL_ANY, NpmDirectionBoth, NpmActionBlock);
}

struct RoundTrip {
    const char *Name;
    std::vector<NpmRule> Rules;
    // Rules expected in the kernel after the split by family and direction, not the number of
    // policy rules.
    uint32_t KernelRules;
};

class ProxyRoundTrip : public NetworkRuleProxyTest, public ::testing::WithParamInterface<RoundTrip> {};

// Checks one set from end to end. Rule i read back is compared with rule i written, so the split
// kernel rules have to be merged again on reading and the order of the policy has to survive.
TEST_P(ProxyRoundTrip, WritesTheSplitRulesAndReadsBackThePolicy)
{
    const RoundTrip &trip = GetParam();
    ASSERT_EQ(Set(trip.Rules), STATUS_SUCCESS);
    EXPECT_EQ(m_Kernel.KernelRuleCount(), trip.KernelRules);
    EXPECT_TRUE(m_Kernel.SwitchOn());
    // The store puts 16 bytes before the rules header and the split rules. For dns_udp that is 16
    // bytes, the header and two kernel rules.
    EXPECT_EQ(StoreSize(), 16 + NFRE_RULES_HEADER_SIZE + NFRE_RULE_SIZE * trip.KernelRules);
    auto back = Get();
    ASSERT_EQ(back.size(), trip.Rules.size());
    for (size_t i = 0; i < back.size(); i++) {
        EXPECT_TRUE(ReadsBackAs(back[i], trip.Rules[i])) << "rule " << i;
    }
}

const NpmRule kLoop4 = MakeRule(Side{NPM_FAMILY_IPV4, "127.0.0.0", 8}, Side{NPM_FAMILY_IPV4, "127.0.0.0", 8},
                                NPM_PROTOCOL_ANY, NpmDirectionBoth, NpmActionAllow);
const NpmRule kLoop6 = MakeRule(Side{NPM_FAMILY_IPV6, "::1", 128}, Side{NPM_FAMILY_IPV6, "::1", 128},
                                NPM_PROTOCOL_ANY, NpmDirectionBoth, NpmActionAllow);
const NpmRule kDhcp = MakeRule(Side{NPM_FAMILY_IPV4, "", 0, 68}, Side{NPM_FAMILY_IPV4, "", 0, 67}, kUdp,
                               NpmDirectionBoth, NpmActionAllow);
const NpmRule kSshIn =
    MakeRule(Side{NPM_FAMILY_IPV4, "", 0, 22}, kAny, kTcp, NpmDirectionInbound, NpmActionAllow);
const NpmRule kWhite6 = MakeRule(kAny, Side{NPM_FAMILY_IPV6, "2001:db8::", 32}, NPM_PROTOCOL_ANY,
                                 NpmDirectionBoth, NpmActionAllow);

// The third value is families times directions, summed over the set. DnsUdp has one family and two
// directions, so 2; BlockAll has two of each, so 4; kSshIn has one of each, so 1. The containment
// set is 4 + 2 + 2 + 2 = 10.
INSTANTIATE_TEST_SUITE_P(
    Sets, ProxyRoundTrip,
    ::testing::Values(RoundTrip{"dns_udp", {DnsUdp()}, 2}, RoundTrip{"block_all", {BlockAll()}, 4},
                      RoundTrip{"containment_set", {BlockAll(), kDhcp, kLoop4, kLoop6}, 10},
                      RoundTrip{"inbound_only", {kSshIn}, 1}, RoundTrip{"ipv6_whitelist", {kWhite6}, 2},
                      RoundTrip{"distinct_rules_keep_their_order", {kLoop6, DnsUdp(), kLoop4}, 6}),
    [](const auto &info) { return std::string(info.param.Name); });

// Calls ConvertNpmRule directly, which returns how many entries of out it filled. Four entries are
// enough, as the largest split is two families by two directions.
TEST_F(NetworkRuleProxyTest, KernelRulesCarryMasksProtocolAndTheInboundExchange)
{
    NpmRule white =
        MakeRule(kAny, Side{NPM_FAMILY_IPV4, "192.0.2.0", 24}, 0, NpmDirectionOutbound, NpmActionAllow);
    NfreIpRule out[4];
    ASSERT_EQ(ConvertNpmRule(white, out), 1u);
    EXPECT_EQ(out[0].RemoteMask[0], 255);
    EXPECT_EQ(out[0].RemoteMask[2], 255);
    EXPECT_EQ(out[0].RemoteMask[3], 0);
    // Protocol 0 must come through as 0 and not be taken for "any", which the policy form writes
    // as 0xFF.
    EXPECT_EQ(out[0].Protocol, 0);
    EXPECT_EQ(out[0].Action, NFRE_ACTION_ALLOW);

    // An inbound rule has its endpoints exchanged: its local port lands in the remote field.
    ASSERT_EQ(ConvertNpmRule(kSshIn, out), 1u);
    EXPECT_EQ(out[0].Direction, NFRE_DIRECTION_INBOUND);
    EXPECT_EQ(out[0].RemotePort, htons(22));
    EXPECT_EQ(out[0].LocalPort, 0);
    EXPECT_EQ(out[0].Protocol, kTcp);

    // Any family and both directions: IPv4 in, IPv6 in, IPv4 out, IPv6 out.
    ASSERT_EQ(ConvertNpmRule(BlockAll(), out), 4u);
    const uint16_t families[] = {NFRE_FAMILY_IPV4, NFRE_FAMILY_IPV6, NFRE_FAMILY_IPV4, NFRE_FAMILY_IPV6};
    const uint8_t directions[] = {NFRE_DIRECTION_INBOUND, NFRE_DIRECTION_INBOUND, NFRE_DIRECTION_OUTBOUND,
                                  NFRE_DIRECTION_OUTBOUND};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(out[i].Family, families[i]);
        EXPECT_EQ(out[i].Direction, directions[i]);
        EXPECT_EQ(out[i].Action, NFRE_ACTION_BLOCK);
    }

    NpmRule bad = BlockAll();
    bad.Action = 7;
    bad.Direction = 9;
    // Direction 9 is not NpmDirectionBoth, so the rule isn't split by direction; the open family
    // still splits it in two. Unknown values turn into NFRE_ACTION_INVALID and 255 rather than
    // into an allow or a valid direction.
    ASSERT_EQ(ConvertNpmRule(bad, out), 2u);
    EXPECT_EQ(out[0].Action, NFRE_ACTION_INVALID);
    EXPECT_EQ(out[0].Direction, 255);
}

TEST_F(NetworkRuleProxyTest, AnEmptySetWritesTheHeaderAndSwitchesContainmentOff)
{
    ASSERT_EQ(Set({BlockAll()}), STATUS_SUCCESS);
    ASSERT_TRUE(m_Kernel.SwitchOn());
    ASSERT_EQ(Set({}), STATUS_SUCCESS);
    EXPECT_FALSE(m_Kernel.SwitchOn());
    EXPECT_EQ(m_Kernel.KernelRuleCount(), 0u);
    // Just the 16 leading bytes and the rules header remain: 24 bytes in all, so the header takes
    // 8.
    EXPECT_EQ(StoreSize(), 24u);
    EXPECT_TRUE(Get().empty());
}

// Each rule has one family and one direction, so fifty policy rules are fifty kernel rules. They
// don't fit the proxy's first read, and a second one has to fetch the set.
TEST_F(NetworkRuleProxyTest, FiftyRulesNeedTheSecondRead)
{
    std::vector<NpmRule> rules;
    for (uint16_t port = 1; port <= 50; port++) {
        rules.push_back(
            MakeRule(kAny, Side{NPM_FAMILY_IPV4, "", 0, port}, kTcp, NpmDirectionOutbound, NpmActionAllow));
    }
    ASSERT_EQ(Set(rules), STATUS_SUCCESS);
    const uint32_t before = m_Kernel.Reads();
    auto back = Get();
    EXPECT_EQ(m_Kernel.Reads() - before, 2u);
    ASSERT_EQ(back.size(), 50u);
    EXPECT_TRUE(ReadsBackAs(back[49], rules[49]));
}

// A failed write must leave the earlier set as it was: DnsUdp's two kernel rules, the store's size
// and the switch. The second half tries the empty set, where a failure must not release the host.
TEST_F(NetworkRuleProxyTest, AFailedWriteTouchesNeitherStoreNorSwitch)
{
    ASSERT_EQ(Set({DnsUdp()}), STATUS_SUCCESS);
    const auto store = StoreSize();
    m_Kernel.FailWrite(1);
    EXPECT_EQ(Set({BlockAll()}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(StoreSize(), store);
    EXPECT_EQ(m_Kernel.KernelRuleCount(), 2u);
    m_Kernel.FailWrite(1);
    EXPECT_EQ(Set({}), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Kernel.SwitchOn());
    EXPECT_EQ(StoreSize(), store);
}

// The switch refuses to follow a new set: the module and the store get the set in force back, so
// a caller told of the failure finds things as they were (also after a restart, which reads them).
TEST_F(NetworkRuleProxyTest, AFailedSwitchPutsThePreviousSetBack)
{
    // KernelRules and SwitchOn describe the state after the failed change, which has to be that of
    // Before and not of After: "releasing" starts with BlockAll, so four rules stay and the switch
    // stays on.
    struct Case {
        const char *Name;
        std::vector<NpmRule> Before;
        std::vector<NpmRule> After;
        uint32_t KernelRules;
        bool SwitchOn;
    };
    const Case cases[] = {
        {"containing", {}, {BlockAll()}, 0, false},
        {"releasing", {BlockAll()}, {}, 4, true},
        {"replacing", {BlockAll()}, {BlockAll(), DnsUdp()}, 4, true},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.Name);
        ASSERT_EQ(Set(row.Before), STATUS_SUCCESS);
        const std::string store = StoreBytes();
        m_Kernel.FailSwitch(1);
        EXPECT_EQ(Set(row.After), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(m_Kernel.KernelRuleCount(), row.KernelRules);
        EXPECT_EQ(m_Kernel.SwitchOn(), row.SwitchOn);
        EXPECT_TRUE(StoreBytes() == store) << "the store keeps the set in force";
        m_Kernel.FailSwitch(0);
        // Once the switch works again the new set goes in whole.
        ASSERT_EQ(Set(row.After), STATUS_SUCCESS);
        EXPECT_EQ(m_Kernel.SwitchOn(), !row.After.empty());
        // Empties the set so that the next row starts from an uncontained host.
        ASSERT_EQ(Set({}), STATUS_SUCCESS);
    }
}

TEST_F(NetworkRuleProxyTest, ReadFailuresAreReported)
{
    ASSERT_EQ(Set({DnsUdp()}), STATUS_SUCCESS);
    STATUS status;
    m_Kernel.FailRead(1);
    EXPECT_TRUE(Get(&status).empty());
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    m_Kernel.FailOpen(1);
    EXPECT_TRUE(Get(&status).empty());
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
}

TEST_F(NetworkRuleProxyTest, EveryAllocationFailureIsReportedWithoutALeak)
{
    std::vector<NpmRule> rules = {BlockAll(), kDhcp, kLoop4, kLoop6, DnsUdp()};
    // Fails the first allocation, then the second, and so on. A pass in which nothing was injected
    // has gone beyond the last allocation, so each one has failed once by then, and that pass must
    // succeed.
    for (uint64_t nth = 1;; nth++) {
        PoolFaults::Reset();
        PoolFaults::FailNth(nth);
        STATUS status = Set(rules);
        if (PoolFaults::InjectedFailures() == 0) {
            ASSERT_EQ(status, STATUS_SUCCESS);
            break;
        }
        // The store's copy is best effort; any other failure leaves the kernel untouched.
        if (status != STATUS_SUCCESS) {
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << nth;
            EXPECT_EQ(m_Kernel.KernelRuleCount(), 0u) << "allocation " << nth;
        }
    }
    // The same walk over GetRules, reading the set that the last pass above left in force. There
    // is no best-effort step here, so each injected failure must be reported.
    for (uint64_t nth = 1;; nth++) {
        PoolFaults::Reset();
        PoolFaults::FailNth(nth);
        STATUS status;
        auto back = Get(&status);
        if (PoolFaults::InjectedFailures() == 0) {
            ASSERT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(back.size(), rules.size());
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << nth;
        EXPECT_TRUE(back.empty());
    }
}
} // namespace
