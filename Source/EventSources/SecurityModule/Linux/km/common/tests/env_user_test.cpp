/*
 * The user-space environment's packets, allocations and user copies: what the core tests
 * rely on to model the kernel's behaviour.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "km_alloc.h"
#include "km_env_user.h"
#include "km_packet.h"
#include "km_uaccess.h"

namespace
{
// One request against the packet below and the answer KmPacket_HeaderPointer must give for it.
struct HeaderCase {
	uint32_t Offset;
	uint32_t Length;
	bool Found;
	bool Direct; /* points into the linear part rather than the buffer */
};

TEST(EnvUserTest, HeaderPointerReadsLinearTailAndSpanningRanges)
{
	/* Separate heap blocks: ASan reports any read past the linear part. */
	std::unique_ptr<uint8_t[]> linear(new uint8_t[4]{ 0, 1, 2, 3 });
	std::unique_ptr<uint8_t[]> tail(new uint8_t[4]{ 4, 5, 6, 7 });
	KmPacket packet = { linear.get(), 4, tail.get(), 4, 0x0800 };
	// The linear part covers offsets 0 to 3 and the tail 4 to 7. 2+4 ends at 6, so two bytes come
	// from each part and the result has to be a copy; 5+4 ends at 9, past the 8 bytes there are.
	// 0xFFFFFFFF+2 would wrap to 1 in 32 bits and pass as linear, so the end has to be summed in
	// 64 bits.
	const HeaderCase cases[] = {
		{ 0, 4, true, true },
		{ 1, 2, true, true },
		{ 2, 4, true, false },
		{ 4, 4, true, false },
		{ 0, 8, true, false },
		{ 5, 4, false, false },
		{ 8, 1, false, false },
		{ 0, 9, false, false },
		{ 0xFFFFFFFFu, 2, false, false },
	};

	for (const auto &c : cases) {
		uint8_t buffer[16] = {};
		auto *p = static_cast<const uint8_t *>(KmPacket_HeaderPointer(
			&packet, c.Offset, c.Length, buffer));
		ASSERT_EQ(p != nullptr, c.Found) << c.Offset << "+" << c.Length;
		if (!p)
			continue;
		EXPECT_EQ(p == buffer, !c.Direct)
			<< c.Offset << "+" << c.Length;
		// Each packet byte holds its own offset, so a copy joined in the wrong place shows up as a
		// wrong value.
		for (uint32_t i = 0; i < c.Length; i++)
			EXPECT_EQ(p[i], c.Offset + i);
	}
	EXPECT_EQ(KmPacket_Protocol(&packet), 0x0800);
}

TEST(EnvUserTest, AllocationFailureIsInjectedAndCounted)
{
	// The counters are shared by the whole process; zeroing them makes the exact totals below
	// hold.
	DebugHeapInit();
	// Both allocators draw on one countdown: the first call takes it from 2 to 1, the atomic one
	// from 1 to 0 and fails, and the third finds 0 and succeeds.
	KmEnvUser_FailNthAllocation(2);
	void *first = AllocatePool(KM_POOL_PAGED, 16,
				   KM_POOL_TAG('T', 'e', 's', 't'));
	void *second =
		AllocatePoolAtomicContext(16, KM_POOL_TAG('T', 'e', 's', 't'));
	void *third = AllocatePool(KM_POOL_NONPAGED, 16,
				   KM_POOL_TAG('T', 'e', 's', 't'));
	EXPECT_NE(first, nullptr);
	EXPECT_EQ(second, nullptr);
	EXPECT_NE(third, nullptr);
	FreePool(first, KM_POOL_TAG('T', 'e', 's', 't'));
	// A null block is ignored before the counter is touched, so Frees stays at 1.
	FreePool(nullptr, KM_POOL_TAG('T', 'e', 's', 't'));

	DebugHeapStats stats;
	DebugHeapGetStats(&stats);
	EXPECT_EQ(stats.Allocs, 2);
	EXPECT_EQ(stats.Frees, 1);
	EXPECT_EQ(stats.Failures, 1);
	FreePool(third, KM_POOL_TAG('T', 'e', 's', 't'));
	EXPECT_EQ(KM_POOL_TAG('N', 'f', 'r', 'E'), 0x4E667245u);
}

TEST(EnvUserTest, UserCopyFailsOnlyWhenAsked)
{
	char from[4] = { 'a', 'b', 'c', 'd' }, to[4] = {};
	// Copies in both directions share this countdown, so the copy from user memory uses up the
	// first step.
	KmEnvUser_FailNthUserCopy(2);
	EXPECT_EQ(KmCopyFromUser(to, from, 4), 0);
	EXPECT_EQ(KmCopyToUser(to, from, 4), -EFAULT);
	EXPECT_EQ(KmCopyToUser(to, from, 4), 0);
	EXPECT_EQ(std::vector<char>(to, to + 4),
		  std::vector<char>(from, from + 4));
}
} // namespace
