/*
 * The enable walk seeds a context for every thread group running at the bind, with the
 * lineage each belongs to; the disable walk drops them all without a word to the agent. And
 * what a walk does when memory or exec ids run out.
 */
#include "context_fixture.h"
#include "km_env_user.h"

namespace
{
using Exits = std::vector<std::pair<uint32_t, uint32_t>>;

class SeedingTest : public ContextTest {
    protected:
	/* init, kthreadd and a kernel thread, a shell with a child of two threads. */
	void BuildHost()
	{
		Init = &World.Existing(1, 0, 1);
		Kthreadd = &World.Existing(2, 0, 0);
		Kworker = &World.Existing(3, 2, 0);
		Kworker->UserMemory = false;
		Shell = &World.Existing(10, 1, 10);
		Child = &World.Existing(11, 10, 10);
		World.ExistingThread(*Child);
	}

	SimTask *Init, *Kthreadd, *Kworker, *Shell, *Child;
};

TEST_F(SeedingTest, EveryGroupGetsAContextInWalkOrderWithItsLineage)
{
	BuildHost();
	ASSERT_EQ(World.Seed(), 0);

	EXPECT_EQ(TgidContexts(), 5);
	EXPECT_EQ(ExecContexts(), 5);
	/* Ids in walk order from 1; the two threads of the child are one group. */
	EXPECT_EQ(ExecIdOf(*Init), 1u);
	EXPECT_EQ(ExecIdOf(*Kthreadd), 2u);
	EXPECT_EQ(ExecIdOf(*Kworker), 3u);
	EXPECT_EQ(ExecIdOf(*Shell), 4u);
	EXPECT_EQ(ExecIdOf(*Child), 5u);
	EXPECT_EQ(Members(5), 1);

	struct Expected {
		uint32_t ExecId, Parent, SessionRoot, Session;
	};
	/*
	 * The session root is the parent's exec id when the process shares its parent's
	 * session (a parent without an exec context counting as session 0), else its own id.
	 */
	const Expected table[] = {
		{ 1, 0, 1, 1 }, /* init: no parent; session 1 is not 0 */
		{ 2, 0, 0, 0 }, /* kthreadd: session 0, as a missing parent's */
		{ 3, 2, 2, 0 }, /* kernel thread: kthreadd's session */
		{ 4, 1, 4, 10 }, /* shell: a session of its own */
		{ 5, 4, 4, 10 }, /* child: the shell's session */
	};
	for (const Expected &expected : table) {
		ExecContext *context =
			ExecContextState_Find(expected.ExecId, true);

		ASSERT_NE(context, nullptr) << expected.ExecId;
		EXPECT_EQ(context->ParentExecId, expected.Parent)
			<< expected.ExecId;
		EXPECT_EQ(context->SessionRootExecId, expected.SessionRoot)
			<< expected.ExecId;
		EXPECT_EQ(context->SessionId, expected.Session)
			<< expected.ExecId;
	}
	EXPECT_TRUE(Kernel.Delivered.empty());
	World.Unseed();
}

TEST_F(SeedingTest, AProcessWhoseParentIsNotSeededIsWarnedAbout)
{
	World.Existing(20, 99, 20);
	ASSERT_EQ(World.Seed(), 0);
	EXPECT_EQ(Log.Lines, (std::vector<std::string>{
				     "serviceable_lsm: warning: no parent TGID "
				     "context for pid=20 tgid=99" }));
	EXPECT_EQ(ExecContextState_Find(1, true)->ParentExecId, 0u);
	World.Unseed();
}

TEST_F(SeedingTest, EnablingTwiceFails)
{
	BuildHost();
	ASSERT_EQ(World.Seed(), 0);
	EXPECT_EQ(ContextTracking_EnableBegin(), -EINVAL);
	EXPECT_EQ(TgidContexts(), 5);
	World.Unseed();
	EXPECT_EQ(ContextTracking_EnableBegin(), 0);
	World.Unseed();
}

TEST_F(SeedingTest, DisableDropsEverythingSilentlyAndIdsStartOver)
{
	BuildHost();
	ASSERT_EQ(World.Seed(), 0);
	World.Exec(*Shell); /* an active context created after the walk */
	World.ExecCheckOnly(*Child); /* and a pending one */
	Kernel.ClearMessages();

	World.Unseed();
	EXPECT_TRUE(Kernel.Delivered.empty());
	EXPECT_EQ(TgidContexts(), 0);
	EXPECT_EQ(ExecContexts(), 0);
	EXPECT_FALSE(Tracked(*Shell));
	/* Only the id bitmap stays allocated. */
	struct DebugHeapStats stats;
	DebugHeapGetStats(&stats);
	EXPECT_EQ(stats.Allocs - stats.Frees, 1);

	ASSERT_EQ(World.Seed(), 0);
	EXPECT_EQ(ExecIdOf(*Init), 1u);
	World.Unseed();
}

TEST_F(SeedingTest, AFailedWalkLeavesWhatTheDisableWalkRemoves)
{
	/* Each allocation of the walk in turn: tgid context, exec context, ... */
	for (uint32_t nth = 1; nth <= 4; nth++) {
		BuildHost();
		KmEnvUser_FailNthAllocation(nth);
		EXPECT_EQ(World.Seed(), -ENOMEM) << nth;
		KmEnvUser_FailNthAllocation(0);
		World.Unseed();
		EXPECT_EQ(TgidContexts(), 0) << nth;
		EXPECT_EQ(ExecContexts(), 0) << nth;
		World.ExitAll();
	}
}

TEST_F(SeedingTest, AWalkThatRunsOutOfExecIdsFails)
{
	/* Ids 1 to 3 below a pid_max of 4. */
	Kernel.PidMax = 4;
	ExecContextState_Shutdown();
	ASSERT_EQ(ExecContextState_Initialize(), 0);
	BuildHost();
	EXPECT_EQ(World.Seed(), -ENOSPC);
	EXPECT_EQ(ExecIdOf(*Kworker), 3u);
	EXPECT_FALSE(Tracked(*Shell));
	World.Unseed();
}

TEST(ExecContextStateInitialize, NeedsPidMaxAndMemory)
{
	FakeServiceableKernel kernel;

	kernel.PidMaxFound = false;
	EXPECT_EQ(ExecContextState_Initialize(), SV_STATUS_NO_SUCH_FILE);
	kernel.PidMaxFound = true;
	KmEnvUser_FailNthAllocation(1);
	EXPECT_EQ(ExecContextState_Initialize(),
		  SV_STATUS_INSUFFICIENT_RESOURCES);
	KmEnvUser_FailNthAllocation(0);
	ASSERT_EQ(ExecContextState_Initialize(), SV_STATUS_SUCCESS);
	ExecContextState_Shutdown();
}
} // namespace
