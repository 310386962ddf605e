/*
 * Checks that a table of subsystems is started in order, stopped in reverse and rolled back when
 * one part fails to start. The parts are template functions that append their names to a shared
 * call list, and a shared index picks the one whose init fails. Each test compares that list, and
 * in two of them the captured log lines, with the expected sequence.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "km_subsystem.h"
#include "log_capture.h"

namespace
{
std::vector<std::string> g_Calls;
// Index of the part whose init fails; -1 matches none.
int g_FailingInit = -1;

// Records the call before choosing the result, so a failing init is listed too.
template <int N> int Init()
{
	g_Calls.push_back("init" + std::to_string(N));
	return N == g_FailingInit ? -ENOMEM : 0;
}

template <int N> void Exit()
{
	g_Calls.push_back("exit" + std::to_string(N));
}

const KmSubsystem kTable[] = {
	{ "first", Init<0>, Exit<0> },
	{ "second", Init<1>, Exit<1> },
	{ "third", Init<2>, Exit<2> },
};

class SubsystemTest : public ::testing::Test {
    protected:
	void SetUp() override
	{
		g_Calls.clear();
		g_FailingInit = -1;
	}
	// gtest builds a new fixture for each test, so the capture starts empty every time.
	LogCapture log;
};

TEST_F(SubsystemTest, InitRunsInOrderAndExitInReverse)
{
	ASSERT_EQ(KmSubsystems_Init(kTable, 3), 0);
	KmSubsystems_Exit(kTable, 3);
	EXPECT_EQ(g_Calls,
		  (std::vector<std::string>{ "init0", "init1", "init2", "exit2",
					     "exit1", "exit0" }));
	EXPECT_EQ(log.Lines.front(), "km_common: initializing");
	EXPECT_EQ(log.Lines[4], "km_common: initialization complete");
	EXPECT_EQ(log.Lines.back(), "km_common: exit complete");
}

TEST_F(SubsystemTest, FailureRollsBackEarlierPartsOnlyAndReturnsTheError)
{
	// The third part never came up, so its exit must not run; rollback begins at the second.
	g_FailingInit = 2;
	EXPECT_EQ(KmSubsystems_Init(kTable, 3), -ENOMEM);
	EXPECT_EQ(g_Calls, (std::vector<std::string>{ "init0", "init1", "init2",
						      "exit1", "exit0" }));
	EXPECT_EQ(log.Lines, (std::vector<std::string>{
				     "km_common: initializing",
				     "km_common: initialized first",
				     "km_common: initialized second",
				     "km_common: failed to initialize third",
				     "km_common: rolled back second",
				     "km_common: rolled back first" }));
}

TEST_F(SubsystemTest, FirstPartFailingRollsBackNothing)
{
	g_FailingInit = 0;
	EXPECT_EQ(KmSubsystems_Init(kTable, 3), -ENOMEM);
	EXPECT_EQ(g_Calls, std::vector<std::string>{ "init0" });
}
} // namespace
