/*
 * The user-space read sections must give the cores the guarantee the kernel's do: an
 * object unpublished and then passed through KmRcu_Synchronize is seen by no reader any
 * more. These tests also run under ThreadSanitizer and AddressSanitizer, which report a
 * reader touching a freed object.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "km_rcu.h"

namespace
{
struct Versioned {
	long First;
	long Second; /* always equal to First while published */
};

Versioned *g_Slot;

TEST(RcuUserTest, NoReaderSeesAnObjectAfterSynchronize)
{
	constexpr int kReaders = 4;
	constexpr long kSwaps = 2000;
	constexpr long kMinReads = 10000;
	std::atomic<bool> stop{ false };
	std::atomic<long> torn{ 0 };
	std::atomic<long> reads{ 0 };
	std::atomic<int> started{ 0 };

	g_Slot = new Versioned{ 0, 0 };
	std::vector<std::thread> readers;
	for (int r = 0; r < kReaders; r++) {
		readers.emplace_back([&] {
			started++;
			while (!stop.load(std::memory_order_relaxed)) {
				KmRcu_ReadLock();
				Versioned *v = KM_RCU_DEREFERENCE(g_Slot);
				long first = __atomic_load_n(&v->First,
							     __ATOMIC_RELAXED);
				long second = __atomic_load_n(&v->Second,
							      __ATOMIC_RELAXED);
				if (first != second || first < 0)
					torn++;
				KmRcu_ReadUnlock();
				reads++;
			}
		});
	}
	/* Swap while every reader runs, so that swaps overlap many reads. */
	while (started.load() < kReaders)
		std::this_thread::yield();
	for (long i = 1; i <= kSwaps || reads.load() < kMinReads; i++) {
		Versioned *old = KM_RCU_DEREFERENCE_WRITER(g_Slot);
		KM_RCU_ASSIGN_POINTER(g_Slot, (new Versioned{ i, i }));
		KmRcu_Synchronize();
		/* A reader still inside would now see a torn or negative pair. */
		__atomic_store_n(&old->First, -1, __ATOMIC_RELAXED);
		__atomic_store_n(&old->Second, -2, __ATOMIC_RELAXED);
		delete old;
	}
	stop = true;
	for (auto &t : readers)
		t.join();
	delete g_Slot;
	EXPECT_EQ(torn.load(), 0);
}

TEST(RcuUserTest, SynchronizeWaitsForASectionInProgress)
{
	std::atomic<bool> inside{ false }, leave{ false },
		synchronized{ false };

	std::thread reader([&] {
		KmRcu_ReadLock();
		/* Nested sections end with the outermost one. */
		KmRcu_ReadLock();
		KmRcu_ReadUnlock();
		inside = true;
		while (!leave)
			std::this_thread::yield();
		KmRcu_ReadUnlock();
	});
	while (!inside)
		std::this_thread::yield();
	std::thread writer([&] {
		KmRcu_Synchronize();
		synchronized = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_FALSE(synchronized.load());
	leave = true;
	writer.join();
	reader.join();
	EXPECT_TRUE(synchronized.load());
}

TEST(RcuUserTest, SynchronizeDoesNotWaitForThreadsOutsideOrGone)
{
	std::thread([] {
		KmRcu_ReadLock();
		KmRcu_ReadUnlock();
	}).join();
	KmRcu_ReadLock();
	KmRcu_ReadUnlock();
	/* Nobody is inside: the wait must end, and soon. */
	std::atomic<bool> returned{ false };
	std::thread writer([&] {
		KmRcu_Synchronize();
		returned = true;
	});
	auto deadline =
		std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (!returned && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	if (!returned) {
		/* The writer cannot be joined while it waits: end here. */
		ADD_FAILURE() << "KmRcu_Synchronize waited for no reader";
		std::fflush(stdout);
		std::_Exit(1);
	}
	writer.join();
}
} // namespace
