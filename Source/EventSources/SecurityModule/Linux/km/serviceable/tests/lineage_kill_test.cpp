/*
 * The `signal` file: what a write must look like, and that it kills every process of the
 * exec context's lineage and nothing else, walking on past the processes already gone and
 * past the host's init.
 */
#include <algorithm>

#include "context_fixture.h"
#include "km_env_user.h"

namespace
{
class LineageKillTest : public ContextTest {
    protected:
	void SetUp() override
	{
		ContextTest::SetUp();
		Init = &World.Existing(1, 0, 1);
		Shell = &World.Existing(10, 1, 10);
		ASSERT_EQ(World.Seed(), 0);
		/* A lineage of three processes and a thread, with an exec'd child outside it. */
		Root = &World.Fork(*Shell);
		World.Exec(*Root);
		Child = &World.Fork(*Root);
		World.Clone(*Child);
		Grandchild = &World.Fork(*Child);
		Other = &World.Fork(*Root);
		World.Exec(*Other);
		Lineage = ExecIdOf(*Root);
	}

	void TearDown() override
	{
		World.ExitAll();
		ContextTest::TearDown();
	}

	SimTask *Init, *Shell, *Root, *Child, *Grandchild, *Other;
	uint32_t Lineage;
};

TEST_F(LineageKillTest, KillsEveryGroupOfTheLineageOnce)
{
	EXPECT_EQ(Signal(Lineage), 8);
	std::vector<uint32_t> killed = Kernel.Killed;
	std::sort(killed.begin(), killed.end());
	EXPECT_EQ(killed, (std::vector<uint32_t>{ Root->Tgid, Child->Tgid,
						  Grandchild->Tgid }));
}

TEST_F(LineageKillTest, MalformedRequestsAreRefused)
{
	uint32_t request[3] = { Lineage, 9, 0 };
	struct Case {
		const char *Name;
		const void *Buffer;
		size_t Length;
		long long Position;
		long Expected;
	};
	const Case cases[] = {
		{ "7 bytes", request, 7, 0, -EINVAL },
		{ "9 bytes", request, 9, 0, -EINVAL },
		{ "empty", request, 0, 0, -EINVAL },
		{ "at position 4", request, 8, 4, -EINVAL },
		{ "no buffer", nullptr, 8, 0, -EINVAL },
	};
	for (const Case &c : cases)
		EXPECT_EQ(
			ExecContextState_Write(c.Buffer, c.Length, c.Position),
			c.Expected)
			<< c.Name;
	EXPECT_EQ(Signal(Lineage, 15), -EINVAL);
	EXPECT_EQ(Signal(Lineage, 0), -EINVAL);
	EXPECT_EQ(Signal(0), -ESRCH);
	EXPECT_EQ(Signal(9999), -ESRCH);
	KmEnvUser_FailNthUserCopy(1);
	EXPECT_EQ(Signal(Lineage), -EFAULT);
	EXPECT_TRUE(Kernel.Killed.empty());
}

TEST_F(LineageKillTest, GroupsAlreadyGoneArePassedOver)
{
	Kernel.KillResults[Root->Tgid] = -ESRCH;
	EXPECT_EQ(Signal(Lineage), 8);
	EXPECT_EQ(Kernel.Killed.size(), 3u);
}

TEST_F(LineageKillTest, TheFirstRealErrorIsReportedAfterEveryGroupWasTried)
{
	/* Members in joining order: the root, then the child, then the grandchild. */
	Kernel.KillResults[Root->Tgid] = -EPERM;
	Kernel.KillResults[Child->Tgid] = -EAGAIN;
	EXPECT_EQ(Signal(Lineage), -EPERM);
	EXPECT_EQ(Kernel.Killed.size(), 3u);
}

TEST_F(LineageKillTest, TheHostsInitIsNeverKilled)
{
	SimTask &initChild = World.Fork(*Init);
	uint32_t initLineage = ExecIdOf(*Init);

	EXPECT_EQ(Signal(initLineage), 8);
	EXPECT_EQ(Kernel.Killed, (std::vector<uint32_t>{ initChild.Tgid }));
}
} // namespace
