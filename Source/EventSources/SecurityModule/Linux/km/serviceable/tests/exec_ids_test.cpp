/*
 * Exec ids: never 0, handed out in turn after the last one, below a limit that follows
 * pid_max upward only; when every id below it is in use, none; and an id freed after a reset
 * by its old holder stays with its new one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "exec_ids.h"
#include "km_alloc.h"
#include "km_env_user.h"
#include "serviceable_env.h"

namespace
{
class ExecIdsTest : public ::testing::Test {
    protected:
	void Start(int pidMax)
	{
		PidMax = pidMax;
		ASSERT_EQ(ExecIds_Init(&Ids, &PidMax), SV_STATUS_SUCCESS);
		Started = true;
	}
	void TearDown() override
	{
		if (Started)
			ExecIds_Destroy(&Ids);
	}

	std::vector<uint32_t> Allocate(int count)
	{
		std::vector<uint32_t> ids;

		for (int i = 0; i < count; i++)
			ids.push_back(
				ExecIds_Allocate(&Ids, true, &Generation));
		return ids;
	}

	/* Frees an id of the generation the last allocation was in. */
	bool Free(uint32_t id)
	{
		return ExecIds_Free(&Ids, id, Generation);
	}

	int PidMax = 0;
	uint32_t Generation = 0;
	ExecIds Ids{};
	bool Started = false;
};

TEST_F(ExecIdsTest, IdsComeInTurnFromOneAndAFreedIdWaitsItsTurn)
{
	Start(8);
	EXPECT_EQ(Allocate(3), (std::vector<uint32_t>{ 1, 2, 3 }));
	EXPECT_TRUE(Free(2));
	EXPECT_FALSE(ExecIds_InUse(&Ids, 2));
	EXPECT_EQ(Allocate(4), (std::vector<uint32_t>{ 4, 5, 6, 7 }));
	/* Past the limit the search starts again from 1. */
	EXPECT_EQ(Allocate(1), (std::vector<uint32_t>{ 2 }));
}

TEST_F(ExecIdsTest, WhenEveryIdIsInUseThereIsNone)
{
	Start(5);
	EXPECT_EQ(Allocate(5), (std::vector<uint32_t>{ 1, 2, 3, 4, 0 }));
	/* The failure handed out nothing: every id is still its holder's alone. */
	for (uint32_t id = 1; id <= 4; id++)
		EXPECT_TRUE(ExecIds_InUse(&Ids, id));
	EXPECT_TRUE(Free(3));
	EXPECT_EQ(Allocate(2), (std::vector<uint32_t>{ 3, 0 }));
	EXPECT_FALSE(Free(0)); /* nothing to free */
	EXPECT_FALSE(ExecIds_InUse(&Ids, 0));
}

TEST_F(ExecIdsTest, TheLimitFollowsPidMaxUpwardOnly)
{
	Start(4);
	EXPECT_EQ(Allocate(4), (std::vector<uint32_t>{ 1, 2, 3, 0 }));
	PidMax = 6;
	EXPECT_EQ(Allocate(3), (std::vector<uint32_t>{ 4, 5, 0 }));
	PidMax = 2;
	EXPECT_TRUE(Free(5));
	EXPECT_EQ(Allocate(1), (std::vector<uint32_t>{ 5 }));
}

TEST_F(ExecIdsTest, ResetFreesEveryIdAndStartsAgainFromOne)
{
	Start(100);
	Allocate(10);
	const uint32_t before = Generation;
	ExecIds_Reset(&Ids);
	EXPECT_FALSE(ExecIds_InUse(&Ids, 5));
	EXPECT_EQ(Allocate(2), (std::vector<uint32_t>{ 1, 2 }));
	/* Id 2, held before the reset, is given back late: it stays its new holder's. */
	EXPECT_FALSE(ExecIds_Free(&Ids, 2, before));
	EXPECT_TRUE(ExecIds_InUse(&Ids, 2));
	EXPECT_TRUE(Free(2));
	EXPECT_FALSE(ExecIds_InUse(&Ids, 2));
}

TEST_F(ExecIdsTest, APidMaxBeyondTheBitmapIsBoundedByIt)
{
	Start(EXEC_ID_BITMAP_BITS + 1000);
	uint32_t last = 0, count = 0, id;

	while ((id = ExecIds_Allocate(&Ids, false, &Generation)) != 0) {
		ASSERT_EQ(id, last + 1);
		last = id;
		count++;
	}
	EXPECT_EQ(count, EXEC_ID_BITMAP_BITS - 1);
	EXPECT_EQ(last, EXEC_ID_BITMAP_BITS - 1);
	EXPECT_FALSE(Free(EXEC_ID_BITMAP_BITS)); /* out of range: ignored */
	EXPECT_EQ(Allocate(1), (std::vector<uint32_t>{ 0 }));
}

TEST_F(ExecIdsTest, TheBitmapNeedsMemory)
{
	PidMax = 10;
	KmEnvUser_FailNthAllocation(1);
	EXPECT_EQ(ExecIds_Init(&Ids, &PidMax),
		  SV_STATUS_INSUFFICIENT_RESOURCES);
	KmEnvUser_FailNthAllocation(0);
}

TEST_F(ExecIdsTest, ConcurrentAllocationsNeverShareAnId)
{
	Start(1 << 16);
	constexpr int kThreads = 4, kRounds = 2000;
	std::vector<std::vector<uint32_t>> held(kThreads);
	std::vector<std::thread> threads;

	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&, t] {
			for (int i = 0; i < kRounds; i++) {
				uint32_t generation;
				held[t].push_back(ExecIds_Allocate(
					&Ids, true, &generation));
				/* Give every other id back, so ids are reused. */
				if (i % 2)
					ExecIds_Free(&Ids, held[t][i - 1],
						     generation);
			}
		});
	for (std::thread &thread : threads)
		thread.join();
	std::multiset<uint32_t> live;
	for (const auto &ids : held)
		for (size_t i = 0; i < ids.size(); i++)
			if (i % 2 || i + 1 == ids.size())
				live.insert(ids[i]);
	for (uint32_t id : live) {
		EXPECT_NE(id, 0u);
		EXPECT_EQ(live.count(id), 1u) << id;
		EXPECT_TRUE(ExecIds_InUse(&Ids, id)) << id;
	}
}
} // namespace
