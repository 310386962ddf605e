/*
 * After the seeding, the probes keep the contexts current: forks join their parent's
 * lineage, a group is tracked until it dies whatever threads come and go (the kernel's own
 * workers too), an exec starts a lineage and ends the old one when nobody is left in it,
 * exits end what their group held. Every lineage that ends is reported once, with the thread
 * group whose probe ended it. An exec check holds its group's context across what may end it
 * meanwhile.
 */
#include <cstring>

#include "context_fixture.h"
#include "km_env_user.h"

namespace
{
using Exits = std::vector<std::pair<uint32_t, uint32_t>>;

class LifecycleTest : public ContextTest {
    protected:
	void SetUp() override
	{
		ContextTest::SetUp();
		Shell = &World.Existing(10, 1, 10);
		ASSERT_EQ(World.Seed(), 0);
		ShellId = ExecIdOf(*Shell);
	}

	void TearDown() override
	{
		World.ExitAll();
		EXPECT_EQ(TgidContexts(), 0);
		EXPECT_EQ(ExecContexts(), 0);
		ContextTest::TearDown();
	}

	SimTask *Shell;
	uint32_t ShellId;
};

TEST_F(LifecycleTest, AForkedProcessJoinsItsParentsLineage)
{
	SimTask &child = World.Fork(*Shell);

	EXPECT_EQ(ExecIdOf(child), ShellId);
	EXPECT_EQ(Members(ShellId), 2);
	World.Exit(*Shell);
	EXPECT_TRUE(Kernel.Exits().empty());
	World.Exit(child);
	EXPECT_EQ(Kernel.Exits(), (Exits{ { ShellId, child.Tgid } }));
	EXPECT_EQ(Members(ShellId), -1);
}

TEST_F(LifecycleTest, AProcessForkedByAnUntrackedParentStaysUntracked)
{
	SimTask &stranger = World.Existing(50, 1, 50);
	SimTask &child = World.Fork(stranger);

	EXPECT_FALSE(Tracked(child));
	World.Exec(child);
	World.Exit(child);
	EXPECT_TRUE(Kernel.Delivered.empty());
}

TEST_F(LifecycleTest, AGroupIsTrackedUntilItsLastThreadLeaves)
{
	SimTask &thread1 = World.Clone(*Shell);
	SimTask &thread2 = World.Clone(thread1);

	EXPECT_EQ(TgidContexts(), 1);
	EXPECT_EQ(Members(ShellId), 1);
	World.Exit(*Shell); /* the leader first */
	World.Exit(thread1);
	EXPECT_TRUE(Tracked(thread2));
	EXPECT_TRUE(Kernel.Exits().empty());
	World.Exit(thread2);
	EXPECT_FALSE(Tracked(thread2));
	EXPECT_EQ(Kernel.Exits(), (Exits{ { ShellId, thread2.Tgid } }));
}

TEST_F(LifecycleTest, AForkTheEnableWalkAlreadySawIsNotCountedTwice)
{
	/* Created before the walk, its fork probe runs only after the walk counted it. */
	SimTask &parent = World.Existing(20, 1, 20);
	SimTask &child = World.Existing(21, 20, 20);
	SimTask &thread = World.ExistingThread(child);
	World.Unseed();
	ASSERT_EQ(World.Seed(), 0);
	uint32_t childId = ExecIdOf(child);
	TrackedTask parentTask = World.Describe(parent);
	TrackedTask childTask = World.Describe(child);
	TrackedTask threadTask = World.Describe(thread);

	ContextTracking_Fork(&parentTask, &childTask);
	EXPECT_EQ(ExecIdOf(child), childId);
	EXPECT_EQ(Members(childId), 1);
	EXPECT_EQ(Members(ExecIdOf(parent)), 1);
	/* A thread's changes nothing either: the group ends with its last live thread. */
	ContextTracking_Fork(&childTask, &threadTask);
	World.Exit(thread);
	World.Exit(child);
	EXPECT_FALSE(Tracked(child));
	EXPECT_EQ(Kernel.Exits(), (Exits{ { childId, child.Tgid } }));
}

/*
 * io_uring and vhost workers are threads of the group that the kernel starts without the fork
 * probe; their exits are no group's end unless they were its last live threads.
 */
TEST_F(LifecycleTest, WorkersTheKernelStartsEndNoGroupButTheLastOne)
{
	struct Case {
		const char *Name;
		int Workers;
		bool WorkerLastToLeave;
	};
	const Case cases[] = {
		{ "a polling thread ends", 1, false },
		{ "three workers end", 3, false },
		{ "a worker outlives the process's own threads", 2, true },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.Name);
		Kernel.ClearMessages();
		SimTask &process = World.Fork(*Shell);
		World.Exec(process);
		const uint32_t lineage = ExecIdOf(process);
		std::vector<SimTask *> workers;
		for (int i = 0; i < c.Workers; i++)
			workers.push_back(&World.KernelWorker(process));
		Kernel.ClearMessages();

		for (size_t i = c.WorkerLastToLeave ? 1 : 0; i < workers.size();
		     i++)
			World.Exit(*workers[i]);
		EXPECT_TRUE(Tracked(process));
		EXPECT_EQ(ExecIdOf(process), lineage);
		EXPECT_EQ(Members(lineage), 1);
		EXPECT_TRUE(Kernel.Exits().empty());
		/* The lineage kill still reaches the process. */
		Kernel.Killed.clear();
		EXPECT_EQ(Signal(lineage), 8);
		EXPECT_EQ(Kernel.Killed,
			  (std::vector<uint32_t>{ process.Tgid }));

		World.Exit(process);
		if (c.WorkerLastToLeave) {
			EXPECT_TRUE(Tracked(process));
			World.Exit(*workers[0]);
		}
		EXPECT_FALSE(Tracked(process));
		EXPECT_EQ(Kernel.Exits(), (Exits{ { lineage, process.Tgid } }));
	}
}

TEST_F(LifecycleTest, AnExecStartsALineageAndEndsTheOldOneWhenItWasTheLast)
{
	World.Exec(*Shell);
	uint32_t first = ExecIdOf(*Shell);
	ExecContext *context = ExecContextState_Find(first, true);
	ASSERT_NE(context, nullptr);
	EXPECT_NE(first, ShellId);
	EXPECT_EQ(context->ParentExecId, ShellId);
	EXPECT_EQ(Kernel.Exits(), (Exits{ { ShellId, Shell->Tgid } }));

	/* The second exec ends the first image's lineage at once. */
	World.Exec(*Shell);
	EXPECT_EQ(Kernel.Exits(),
		  (Exits{ { ShellId, Shell->Tgid }, { first, Shell->Tgid } }));
	EXPECT_EQ(Members(first), -1);
}

TEST_F(LifecycleTest, AnExecLeavesTheOldLineageToTheChildrenStillInIt)
{
	SimTask &child = World.Fork(*Shell);

	World.Exec(*Shell);
	EXPECT_TRUE(Kernel.Exits().empty());
	EXPECT_EQ(Members(ShellId), 1);
	World.Exit(child);
	EXPECT_EQ(Kernel.Exits(), (Exits{ { ShellId, child.Tgid } }));
}

TEST_F(LifecycleTest, ANonLeaderThreadsExecKeepsTheGroup)
{
	SimTask &thread1 = World.Clone(*Shell);
	SimTask &thread2 = World.Clone(*Shell);

	/* The exec'ing thread outlives the others (the kernel kills them first). */
	World.Exec(thread2);
	EXPECT_FALSE(thread1.Alive);
	EXPECT_EQ(Kernel.Exits().size(), 1u);
	EXPECT_NE(ExecIdOf(thread2), ShellId);
	EXPECT_EQ(Members(ExecIdOf(thread2)), 1);
	World.Exit(thread2);
	EXPECT_FALSE(Tracked(thread2));
	EXPECT_EQ(Kernel.Exits().size(), 2u);
}

TEST_F(LifecycleTest, SessionRootsFollowTheSessions)
{
	SimTask &sameSession = World.Fork(*Shell);
	World.Exec(sameSession);
	uint32_t sameId = ExecIdOf(sameSession);
	SimTask &newSession = World.Fork(sameSession);
	newSession.Session = newSession.Pid;
	World.Exec(newSession);
	uint32_t newId = ExecIdOf(newSession);
	SimTask &kernelSide = World.Fork(newSession);
	kernelSide.UserMemory = false;
	World.Exec(kernelSide);

	/* Same session: the parent's root; another session: its own id. */
	EXPECT_EQ(ExecContextState_Find(sameId, true)->SessionRootExecId,
		  ExecContextState_Find(ShellId, true)->SessionRootExecId);
	EXPECT_EQ(ExecContextState_Find(newId, true)->SessionRootExecId, newId);
	/* No user memory: no parent image, so the root is that parent's id, 0. */
	ExecContext *kernelContext =
		ExecContextState_Find(ExecIdOf(kernelSide), true);
	EXPECT_EQ(kernelContext->ParentExecId, 0u);
	EXPECT_EQ(kernelContext->SessionRootExecId, 0u);
}

TEST_F(LifecycleTest, AFailedExecIsEndedAtTheNextCheckOrAtExit)
{
	SimTask &child = World.Fork(*Shell);

	World.ExecCheckOnly(child);
	EXPECT_EQ(ExecIdOf(child), ShellId); /* still in the shell's lineage */
	EXPECT_TRUE(Kernel.Exits().empty());
	/* The next check ends the pending context the failed exec left. */
	World.ExecCheckOnly(child);
	Exits exits = Kernel.Exits();
	ASSERT_EQ(exits.size(), 1u);
	EXPECT_EQ(exits[0].second, child.Tgid);
	uint32_t firstPending = exits[0].first;
	EXPECT_NE(firstPending, ShellId);
	/* Its exit ends the second one. */
	World.Exit(child);
	exits = Kernel.Exits();
	ASSERT_EQ(exits.size(), 2u);
	EXPECT_EQ(exits[1].second, child.Tgid);
	EXPECT_NE(exits[1].first, firstPending);
	EXPECT_EQ(Members(ShellId), 1);
}

TEST_F(LifecycleTest, AGroupLeftWithoutAPendingContextBelongsToNoLineage)
{
	SimTask &child = World.Fork(*Shell);

	/* An exec whose check created nothing (an image the check does not report). */
	World.ExecProbeOnly(child);
	EXPECT_EQ(ExecIdOf(child), 0u);
	EXPECT_TRUE(Tracked(child));
	EXPECT_EQ(Members(ShellId), 1);
	/* Its children and its exit change no lineage. */
	SimTask &grandchild = World.Fork(child);
	EXPECT_EQ(ExecIdOf(grandchild), 0u);
	World.Exit(grandchild);
	World.Exit(child);
	EXPECT_TRUE(Kernel.Exits().empty());
	EXPECT_EQ(Members(ShellId), 1);
}

TEST_F(LifecycleTest, AForkWithoutMemoryLeavesTheChildUntracked)
{
	KmEnvUser_FailNthAllocation(1);
	SimTask &untracked = World.Fork(*Shell);
	EXPECT_FALSE(Tracked(untracked));
	EXPECT_EQ(World.Exec(untracked), 0);
	World.Exit(untracked);
	EXPECT_TRUE(Kernel.Delivered.empty());
}

/*
 * An exec that cannot have its context could be neither reported nor followed: the check
 * refuses it with the error the kernel gives for the same want, logs it, and the process
 * stays in its lineage with nothing left pending; once the want is gone, the next exec runs.
 */
TEST_F(LifecycleTest, AnExecThatCannotHaveItsContextIsRefused)
{
	struct Case {
		const char *Want;
		int Error;
		const char *Logged;
	};
	const Case cases[] = {
		{ "no memory", -ENOMEM, "no memory for an EXEC_CONTEXT" },
		{ "no free exec id", -EAGAIN, "no free execid" },
	};

	/* pid_max 3: ids 1 and 2 only; the shell holds 1. */
	World.Unseed();
	Kernel.PidMax = 3;
	ExecContextState_Shutdown();
	ASSERT_EQ(ExecContextState_Initialize(), 0);
	ASSERT_EQ(World.Seed(), 0);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.Want);
		SimTask &other = World.Fork(*Shell);
		SimTask &process = World.Fork(*Shell);
		Kernel.ClearMessages();
		Log.Lines.clear();

		if (c.Error == -EAGAIN)
			ASSERT_EQ(World.Exec(other), 0);
		else
			KmEnvUser_FailNthAllocation(1);
		EXPECT_EQ(World.Exec(process), c.Error);
		KmEnvUser_FailNthAllocation(0);
		ASSERT_EQ(Log.Lines.size(), 1u);
		EXPECT_NE(Log.Lines[0].find(c.Logged), std::string::npos)
			<< Log.Lines[0];
		EXPECT_NE(Log.Lines[0].find("exec refused for pid=" +
					    std::to_string(process.Pid)),
			  std::string::npos)
			<< Log.Lines[0];
		EXPECT_EQ(ExecIdOf(process), 1u);
		EXPECT_EQ(ExecContexts(), c.Error == -EAGAIN ? 2 : 1);
		EXPECT_TRUE(Kernel.Delivered.empty());

		World.Exit(other);
		EXPECT_EQ(World.Exec(process), 0);
		EXPECT_EQ(ExecIdOf(process), 2u);
		EXPECT_EQ(Members(1), 1);
		World.Exit(process);
	}
}

/*
 * An exec check sleeps (it hashes the image) with its group's context held, while the module
 * may be unbound and bound again: the walks then drop the context from the table and make
 * another, and hand out the ids again. What the check does with the old context afterwards
 * touches nothing of the new binding.
 */
TEST_F(LifecycleTest, AnExecCheckHoldsItsGroupAcrossAnUnbindAndABind)
{
	/* Ids 1 to 3 only, so that a wrongly freed id is handed out again at once. */
	World.Unseed();
	Kernel.PidMax = 4;
	ExecContextState_Shutdown();
	ASSERT_EQ(ExecContextState_Initialize(), 0);
	ASSERT_EQ(World.Seed(), 0); /* the shell: 1 */
	SimTask &process = World.Fork(*Shell);
	World.ExecCheckOnly(process); /* a failed exec left id 2 pending */
	TrackedTask task = World.Describe(process);
	TgidContext *held = TgidContextState_Get(process.Tgid);
	ASSERT_NE(held, nullptr);

	/* Meanwhile: unbound and bound again; the process now has lineage 2. */
	World.Unseed();
	ASSERT_EQ(World.Seed(), 0);
	ASSERT_EQ(ExecIdOf(process), 2u);
	Kernel.ClearMessages();

	/* The check goes on: the failed exec's id 2 is not ended twice. */
	ExecContext *pending = nullptr;
	ASSERT_EQ(CreatePendingExecContext(held, &task, &pending), 0);
	EXPECT_EQ(pending->ExecId, 3u);
	EXPECT_TRUE(Kernel.Exits().empty());
	TgidContext_Put(held);
	EXPECT_EQ(Members(2), 1);
	EXPECT_EQ(TgidContexts(), 2);
	/* Id 3 went back with the old context; 2 is still the process's. */
	SimTask &other = World.Fork(*Shell);
	World.Exec(other);
	EXPECT_EQ(ExecIdOf(other), 3u);
}

TEST_F(LifecycleTest, ExitMessagesCarryTheTimeOfTheirEnd)
{
	Kernel.Time = 0x0123456789ABCDEF;
	World.Exec(*Shell);
	ASSERT_EQ(Kernel.Delivered.size(), 1u);
	const std::vector<uint8_t> &payload = Kernel.Delivered[0].Payload;
	uint64_t time;
	std::memcpy(&time, &payload[4], sizeof(time));
	EXPECT_EQ(time, 0x0123456789ABCDEFull);
	EXPECT_EQ(Kernel.Delivered[0].PortId, kAgentPort);
}
} // namespace
