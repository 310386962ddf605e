/*
 * The user-space rundown and in-flight count must give the cores the kernel's guarantees:
 * a closed rundown admits no one (a waiting entry gets in at the reopen) and its close
 * returns only once those inside have left; a wait for idle returns only once the last task
 * inside has left.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "km_rundown.h"
#include "km_wait.h"

namespace
{
using namespace std::chrono_literals;

TEST(SyncUserTest, ClosedRundownAdmitsNoOneUntilReopened)
{
	KmRundown rundown;
	ASSERT_EQ(KmRundown_Init(&rundown), 0);
	ASSERT_TRUE(KmRundown_TryEnter(&rundown));
	ASSERT_TRUE(KmRundown_TryEnter(&rundown));
	KmRundown_Leave(&rundown);
	KmRundown_Leave(&rundown);
	KmRundown_Close(&rundown);
	std::thread([&] { EXPECT_FALSE(KmRundown_TryEnter(&rundown)); }).join();
	KmRundown_Reopen(&rundown);
	std::thread([&] {
		EXPECT_TRUE(KmRundown_TryEnter(&rundown));
		KmRundown_Leave(&rundown);
	}).join();
	KmRundown_Destroy(&rundown);
}

TEST(SyncUserTest, EnterWaitsWhileTheRundownIsClosed)
{
	KmRundown rundown;
	std::atomic<bool> entered{ false };
	ASSERT_EQ(KmRundown_Init(&rundown), 0);
	KmRundown_Close(&rundown);
	std::thread user([&] {
		KmRundown_Enter(&rundown);
		entered = true;
		KmRundown_Leave(&rundown);
	});
	std::this_thread::sleep_for(100ms);
	EXPECT_FALSE(entered.load());
	KmRundown_Reopen(&rundown);
	user.join();
	EXPECT_TRUE(entered.load());
	KmRundown_Destroy(&rundown);
}

TEST(SyncUserTest, CloseWaitsForThoseInsideAndKeepsNewcomersOut)
{
	KmRundown rundown;
	std::atomic<bool> inside{ false }, leave{ false }, closed{ false },
		reopen{ false };
	ASSERT_EQ(KmRundown_Init(&rundown), 0);

	std::thread user([&] {
		ASSERT_TRUE(KmRundown_TryEnter(&rundown));
		inside = true;
		while (!leave)
			std::this_thread::yield();
		KmRundown_Leave(&rundown);
	});
	while (!inside)
		std::this_thread::yield();
	/* The owner that closes is the one that reopens. */
	std::thread owner([&] {
		KmRundown_Close(&rundown);
		closed = true;
		while (!reopen)
			std::this_thread::yield();
		KmRundown_Reopen(&rundown);
	});
	/* Once the owner waits, no one else gets in; until then a newcomer leaves again. */
	bool keptOut = false;
	for (int i = 0; i < 5000 && !keptOut; i++) {
		if (KmRundown_TryEnter(&rundown)) {
			KmRundown_Leave(&rundown);
			std::this_thread::sleep_for(1ms);
		} else {
			keptOut = true;
		}
	}
	EXPECT_TRUE(keptOut);
	std::this_thread::sleep_for(50ms);
	EXPECT_FALSE(closed.load());
	leave = true;
	user.join();
	while (!closed)
		std::this_thread::yield();
	reopen = true;
	owner.join();
	KmRundown_Destroy(&rundown);
}

TEST(SyncUserTest, WaitIdleReturnsOnceTheLastTaskLeft)
{
	KmInFlight inFlight = KM_IN_FLIGHT_INIT;
	std::atomic<bool> idle{ false };

	int first = KmInFlight_Enter(&inFlight);
	int second = KmInFlight_Enter(&inFlight);
	EXPECT_EQ(KmInFlight_Count(&inFlight), 2);
	std::thread waiter([&] {
		KmInFlight_WaitIdle(&inFlight);
		idle = true;
	});
	KmInFlight_Leave(&inFlight, first);
	std::this_thread::sleep_for(100ms);
	EXPECT_FALSE(idle.load());
	KmInFlight_Leave(&inFlight, second);
	waiter.join();
	EXPECT_TRUE(idle.load());
	KmInFlight_WaitIdle(&inFlight); /* idle already: returns at once */
}
} // namespace
