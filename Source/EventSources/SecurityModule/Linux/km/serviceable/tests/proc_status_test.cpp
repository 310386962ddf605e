/*
 * The texts of `mem`, `drops` and `pid`, as the agent and an administrator read them; the
 * statistics lines also go to the log.
 */
#include <string>

#include "context_fixture.h"
#include "kernel_messages.h"
#include "proc_status.h"

namespace
{
class ProcStatusTest : public ContextTest {
    protected:
	static std::string Show(void (*show)(KmText *))
	{
		char buffer[1024];
		KmText text;

		KmText_Init(&text, buffer, sizeof(buffer));
		show(&text);
		EXPECT_FALSE(text.Truncated);
		return buffer;
	}
};

TEST_F(ProcStatusTest, MemShowsBothTablesAndTheAllocations)
{
	SimTask &shell = World.Existing(10, 0, 10);
	World.Existing(11, 10, 10);
	ASSERT_EQ(World.Seed(), 0);
	World.Exec(shell);

	/*
	 * Tgid table: the walk missed 10, 0 (the shell's parent) and 11 and found 10 (the
	 * child's parent); the exec check and the exec probe found 10: 6 finds, 3 entries
	 * visited. Exec table (one step per lookup besides the entries): the walk missed ids 1
	 * and 2 and found 1 (the child's parent lineage); the exec check found 1 (its parent
	 * lineage), the exec probe found 1 (to leave it): 5 finds, 8 steps. Allocations: the
	 * id bitmap, two groups, two lineages, one pending context; the shell's old lineage was
	 * freed.
	 */
	EXPECT_EQ(Show(ProcStatus_ShowMem), "Remaining task_contexts\n"
					    "2 task_contexts remain\n"
					    "num_finds:             6\n"
					    "num_bucket_traversals: 3\n"
					    "traversals / find:     0\n"
					    "Remaining exec_contexts\n"
					    "2 exec_contexts remain\n"
					    "num_finds:             5\n"
					    "num_bucket_traversals: 8\n"
					    "traversals / find:     1\n"
					    "DebugHeapPrintStats\n"
					    "    Allocs: 6\n"
					    "    Frees:  1\n"
					    "    Diff:   5\n"
					    "    Failures:   0\n"
					    "\n");
	EXPECT_EQ(Log.Lines.size(), 15u);
	EXPECT_EQ(Log.Lines[1], "serviceable_lsm: 2 task_contexts remain");
	World.ExitAll();
}

TEST_F(ProcStatusTest, StatisticsWithoutLookupsLeaveTheQuotientOut)
{
	EXPECT_EQ(Show(TgidContextState_ShowAll), "Remaining task_contexts\n"
						  "0 task_contexts remain\n"
						  "num_finds:             0\n"
						  "num_bucket_traversals: 0\n");
}

TEST_F(ProcStatusTest, DropsAndPidReadBackThePort)
{
	EXPECT_EQ(Show(ProcStatus_ShowPid), std::to_string(kAgentPort) + "\n");
	Kernel.DeliverResult = -EAGAIN;
	KernelMessage_SendExit(1, 1);
	KernelMessage_SendExit(1, 1);
	EXPECT_EQ(Show(ProcStatus_ShowDrops), "2\n");
	FakeServiceableKernel::Release(Agent);
	EXPECT_EQ(Show(ProcStatus_ShowPid), "0\n");
}
} // namespace
