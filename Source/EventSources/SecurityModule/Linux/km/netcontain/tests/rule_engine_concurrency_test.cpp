/*
 * Rule sets swapped while packets are matched and the `rules` file is read on other threads:
 * every answer must come from one whole rule set, and no set may be freed while in use (the
 * sanitizer builds catch a use after free or a data race).
 */
#include "rule_engine_fixture.h"

#include <atomic>
#include <thread>

using namespace nfre_test;

namespace
{

constexpr uint32_t kActionA = 7;
constexpr uint32_t kActionB = 9;

std::vector<uint8_t> RuleSetA()
{
	RuleSpec allow443;
	allow443.Action = NFRE_ACTION_ALLOW;
	allow443.Protocol = kTcp;
	allow443.RemotePort = 443;
	RuleSpec block;
	block.Action = kActionA;
	return RulesBuffer({ MakeRule(block), MakeRule(allow443) });
}

std::vector<uint8_t> RuleSetB()
{
	RuleSpec allow443;
	allow443.Action = NFRE_ACTION_ALLOW;
	allow443.RemotePort = 443;
	RuleSpec blockV6;
	blockV6.Family = NFRE_FAMILY_IPV6;
	RuleSpec block;
	block.Action = kActionB;
	return RulesBuffer(
		{ MakeRule(blockV6), MakeRule(allow443), MakeRule(block) });
}

TEST_F(RuleEngineTest, SwapWhileMatchingAndReading)
{
	const auto setA = RuleSetA();
	const auto setB = RuleSetB();
	ASSERT_EQ(RuleEngine_WriteRules(setA.data(), setA.size()),
		  ssize_t(setA.size()));

	std::atomic<bool> done{ false };
	std::atomic<int> started{ 0 };
	std::atomic<int> wrongAnswers{ 0 };
	std::atomic<int> tornReads{ 0 };
	constexpr int kMatchers = 4;
	std::vector<std::thread> threads;
	std::vector<long> matched(kMatchers,
				  0); /* each written by its own thread */

	for (int t = 0; t < kMatchers; t++) {
		threads.emplace_back([&, t] {
			Bytes to80 =
				Ipv4Packet("10.0.0.1", "192.0.2.1", kTcp,
					   TransportHeader(kTcp, 40000, 80));
			Bytes to443 =
				Ipv4Packet("10.0.0.1", "192.0.2.1", kTcp,
					   TransportHeader(kTcp, 40000, 443));
			SplitPacket blocked(to80, 30, kEthIp);
			SplitPacket allowed(to443, to443.size(), kEthIp);
			while (!done.load(std::memory_order_relaxed)) {
				uint32_t a = RuleEngine_MatchPacket(
					blocked.Get(), NFRE_FAMILY_IPV4,
					NFRE_DIRECTION_OUTBOUND);
				uint32_t b = RuleEngine_MatchPacket(
					allowed.Get(), NFRE_FAMILY_IPV4,
					NFRE_DIRECTION_OUTBOUND);
				if ((a != kActionA && a != kActionB) ||
				    b != NFRE_ACTION_ALLOW)
					wrongAnswers++;
				if (matched[t]++ == 0)
					started++;
			}
		});
	}
	threads.emplace_back([&] {
		std::vector<uint8_t> buffer(4096);
		started++;
		while (!done.load(std::memory_order_relaxed)) {
			ssize_t n = RuleEngine_ReadRules(buffer.data(),
							 buffer.size());
			std::vector<uint8_t> read(
				buffer.begin(),
				buffer.begin() + std::max<ssize_t>(n, 0));
			if (read != setA && read != setB)
				tornReads++;
		}
	});

	/* Swap only while every reader is at work. */
	while (started.load() < kMatchers + 1)
		std::this_thread::yield();
	for (int i = 0; i < 400; i++) {
		const auto &next = i % 2 ? setA : setB;
		ASSERT_EQ(RuleEngine_WriteRules(next.data(), next.size()),
			  ssize_t(next.size()));
		std::this_thread::yield();
	}
	done = true;
	for (auto &thread : threads)
		thread.join();

	EXPECT_EQ(wrongAnswers.load(), 0);
	EXPECT_EQ(tornReads.load(), 0);
}

} // namespace
