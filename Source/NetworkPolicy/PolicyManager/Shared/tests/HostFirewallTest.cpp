// Host-firewall rules never come back from the containment module, so a stand-in filtering
// implementation reports them: the manager keeps them (growing their container), grants holes
// while they are in force, and leaves them in place when it goes.
#include "PolicyStackFixture.h"

using namespace policy_test;

namespace {
struct FakeNfiState {
    int Reported = 17;
    int Added = 0;
    int Removed = 0;
    int Released = 0;
};
FakeNfiState g_Fake;

// A host-firewall rule where the record has a rule class (the earlier record has none).
template <class Rule> void MarkHostFirewall(Rule &rule)
{
    if constexpr (requires { rule.Class; }) {
        rule.Class = 16;
    }
}

// Made through CreateNfiOf like the real one, so it takes its receiver as the interface does.
class FakeNfi : public Implements<INetworkFilteringImplementation> {
public:
    explicit FakeNfi(ComponentContext *owner) : ObjectBase(owner) {}

    STATUS Initialize() { return STATUS_SUCCESS; }

    STATUS BeginTransaction(NfiTransaction **transaction) override
    {
        *transaction = reinterpret_cast<NfiTransaction *>(&m_Transaction);
        return STATUS_SUCCESS;
    }
    STATUS CommitTransaction(NfiTransaction *) override { return STATUS_SUCCESS; }
    void AbortTransaction(NfiTransaction *) override {}
    STATUS AddRule(NfiTransaction *, const NpmRule *, const uint8_t *, NfiRuleToken **token) override
    {
        g_Fake.Added++;
        *token = NextToken();
        return STATUS_SUCCESS;
    }
    STATUS RemoveRule(NfiTransaction *, NfiRuleToken *) override
    {
        g_Fake.Removed++;
        return STATUS_SUCCESS;
    }
    void ReleaseToken(NfiRuleToken *) override { g_Fake.Released++; }
    NfiRuleToken *ReferenceToken(NfiRuleToken *token) override { return token; }
    STATUS ReportExistingRules(IExistingRuleReceiver *receiver)
    {
        for (int i = 0; i < g_Fake.Reported; i++) {
            NpmRule rule = *NetworkPolicyManager::DnsRules();
            MarkHostFirewall(rule);
            rule.Remote.Port = uint16_t(1000 + i);
            STATUS status = receiver->ReportExistingRule(&rule, reinterpret_cast<uintptr_t>(NextToken()));
            if (QV_FAILED(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }

private:
    NfiRuleToken *NextToken() { return reinterpret_cast<NfiRuleToken *>(uintptr_t(0x1000 + 16 * m_Next++)); }

    int m_Transaction = 0;
    int m_Next = 0;
};

class HostFirewallTest : public PolicyStackTest {
protected:
    void SetUp() override
    {
        g_Fake = FakeNfiState{};
        NetworkPolicyManager::SetNfiFactory(CreateNfiOf<FakeNfi>);
        PolicyStackTest::SetUp();
    }
    void TearDown() override
    {
        PolicyStackTest::TearDown();
        NetworkPolicyManager::SetNfiFactory(nullptr);
    }
};

// The earlier release knows no host-firewall rules: it removes them as unexpected and grants no
// holes for them.
TEST_F(HostFirewallTest, FoundRulesAreKeptAndHolesGranted)
{
    const bool kept = !kEarlierRelease;
    ASSERT_EQ(m_Manager->Start(), STATUS_SUCCESS);
    EXPECT_EQ(m_Manager->IsContainedOrHbfw(), kept);
    EXPECT_FALSE(m_Manager->IsContained());
    // All seventeen kept: none removed, none let go (or all removed).
    EXPECT_EQ(g_Fake.Removed, kept ? 0 : 17);
    EXPECT_EQ(g_Fake.Released, 0);

    uint64_t token = 0;
    ASSERT_EQ(m_Manager->AllowTcpRemotePort(443, NPM_FAMILY_IPV4, &token), STATUS_SUCCESS);
    EXPECT_EQ(token != NPM_DUMMY_TOKEN, kept);
    EXPECT_EQ(g_Fake.Added, kept ? 1 : 0);
    m_Manager->ReleaseRule(token);
    EXPECT_EQ(g_Fake.Removed, kept ? 1 : 17);

    // Release leaves the host firewall alone; so does the manager going away.
    ASSERT_EQ(m_Manager->UncontainMachine(), STATUS_SUCCESS);
    EXPECT_EQ(m_Manager->IsContainedOrHbfw(), kept);
    ASSERT_EQ(m_Manager->Stop(), STATUS_SUCCESS);
    m_Manager->Release();
    m_Manager = nullptr;
    EXPECT_EQ(g_Fake.Removed, kept ? 1 : 17);
    EXPECT_EQ(g_Fake.Released, kept ? 1 + 17 : 0);
}
} // namespace
