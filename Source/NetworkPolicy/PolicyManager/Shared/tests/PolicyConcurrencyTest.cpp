// Holes, whitelist updates and containment changes from eight threads at once: afterwards the
// kernel holds exactly what the manager has in force, and nothing leaked.
#include <atomic>
#include <thread>

#include "PolicyStackFixture.h"

using namespace policy_test;

namespace {
TEST_F(PolicyStackTest, EightThreadsAgreeWithTheKernelAfterwards)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 30;
    ASSERT_EQ(Send(657), STATUS_SUCCESS);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([this, t, &failures] {
            for (int round = 0; round < kRounds; round++) {
                uint64_t token = 0;
                STATUS status = STATUS_SUCCESS;
                switch ((t + round) % 4) {
                case 0:
                    status = m_Manager->AllowAllDns(&token);
                    break;
                case 1:
                    status = m_Manager->AllowTcpLocalPort(uint16_t(9000 + t), NPM_FAMILY_IPV4, &token);
                    break;
                case 2:
                    status = SetWhitelist({{"192.0.2.0", uint8_t(24 + t % 4)}});
                    break;
                default:
                    status = Send(t % 2 == 0 ? 657 : 658);
                    break;
                }
                if (QV_FAILED(status)) {
                    failures++;
                }
                m_Manager->ReleaseRule(token);
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Settle on a known state and check the kernel follows.
    ASSERT_EQ(SetWhitelist({}), STATUS_SUCCESS);
    ASSERT_EQ(Send(657), STATUS_SUCCESS);
    EXPECT_EQ(m_Kernel.KernelRuleCount(), 10u);
    ASSERT_EQ(Send(658), STATUS_SUCCESS);
    EXPECT_EQ(m_Kernel.KernelRuleCount(), 0u);
    EXPECT_FALSE(m_Kernel.SwitchOn());
}
} // namespace
