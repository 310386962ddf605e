/*
 * Checks how a write to a switch is parsed and how the switch's state changes hands between
 * writers. The parsing tests feed KmProcSwitch_ParseWrite a table of inputs and one failing user
 * copy, and expect the output to change only on success. The state tests keep a plain int beside a
 * mutex and pass both to each call. A writer claims the switch by moving it from a settled state
 * to a switching one, then ends the move with KmProcSwitch_Set.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "km_env_user.h"
#include "km_proc_switch.h"

namespace
{
struct SwitchCase {
	std::string Written;
	int Result;
	unsigned int Value;
};

// Eight bytes are still accepted and nine are too many. The digits dropped from "00000001" include
// its 1, hence the value 0. One trailing newline or NUL is allowed, but not two newlines; the NUL
// row gives its length because a plain literal would end before it.
const SwitchCase kCases[] = {
	{ "1", 0, 1 },
	{ "0", 0, 0 },
	{ "1\n", 0, 1 },
	{ "+1", 0, 1 },
	{ "0000001", 0, 1 },
	/* only the first 7 of 8 bytes are parsed */
	{ "00000001", 0, 0 },
	{ "000000019", -E2BIG, 0 },
	{ "2", -EINVAL, 0 },
	{ "", -EINVAL, 0 },
	{ "\n", -EINVAL, 0 },
	{ "1x", -EINVAL, 0 },
	{ " 1", -EINVAL, 0 },
	{ "-1", -EINVAL, 0 },
	{ "1\n\n", -EINVAL, 0 },
	{ std::string("1\0", 2), 0, 1 },
	{ "9999999", -EINVAL, 0 },
};

TEST(ProcSwitchTest, ParsesExactlyTheAcceptedForms)
{
	for (const auto &c : kCases) {
		// 7 is no valid switch value, so it shows whether a refused write left the output alone.
		unsigned int value = 7;
		EXPECT_EQ(KmProcSwitch_ParseWrite(c.Written.data(),
						  c.Written.size(), &value),
			  c.Result)
			<< "write '" << c.Written << "'";
		if (c.Result == 0)
			EXPECT_EQ(value, c.Value)
				<< "write '" << c.Written << "'";
		else
			EXPECT_EQ(value, 7u) << "write '" << c.Written << "'";
	}
}

TEST(ProcSwitchTest, FailingCopyReturnsItsError)
{
	unsigned int value = 7;
	KmEnvUser_FailNthUserCopy(1);
	EXPECT_EQ(KmProcSwitch_ParseWrite("1", 1, &value), -EFAULT);
	// Clears the countdown in case the parse made no copy, so that a later test's copy does not
	// fail instead.
	KmEnvUser_FailNthUserCopy(0);
	EXPECT_EQ(value, 7u);
}

TEST(ProcSwitchTest, StateMovesOnlyFromTheStateNamed)
{
	static KM_DEFINE_MUTEX(lock);
	int state = KM_SWITCH_OFF;

	// The state is off, not on as this move expects, so it must be refused and change nothing.
	EXPECT_FALSE(KmProcSwitch_Move(&lock, &state, KM_SWITCH_ON,
				       KM_SWITCH_SWITCHING_OFF));
	EXPECT_EQ(KmProcSwitch_State(&lock, &state), KM_SWITCH_OFF);
	EXPECT_TRUE(KmProcSwitch_Move(&lock, &state, KM_SWITCH_OFF,
				      KM_SWITCH_SWITCHING_ON));
	/* The owner's move is not finished: a second writer cannot start one. */
	EXPECT_FALSE(KmProcSwitch_Move(&lock, &state, KM_SWITCH_OFF,
				       KM_SWITCH_SWITCHING_ON));
	EXPECT_EQ(KmProcSwitch_State(&lock, &state), KM_SWITCH_SWITCHING_ON);
	KmProcSwitch_Set(&lock, &state, KM_SWITCH_ON);
	EXPECT_EQ(KmProcSwitch_State(&lock, &state), KM_SWITCH_ON);
	EXPECT_TRUE(KmProcSwitch_Move(&lock, &state, KM_SWITCH_ON,
				      KM_SWITCH_SWITCHING_OFF));
	EXPECT_EQ(state, KM_SWITCH_SWITCHING_OFF);
}

TEST(ProcSwitchTest, OneOfManyRacingWritersOwnsTheMove)
{
	static KM_DEFINE_MUTEX(lock);
	for (int round = 0; round < 50; round++) {
		int state = KM_SWITCH_OFF;
		std::atomic<int> owners{ 0 };
		// Holds the writers back until all four threads exist, so that their moves overlap.
		std::atomic<bool> go{ false };
		std::vector<std::thread> writers;

		for (int i = 0; i < 4; i++)
			writers.emplace_back([&] {
				while (!go)
					std::this_thread::yield();
				if (KmProcSwitch_Move(&lock, &state,
						      KM_SWITCH_OFF,
						      KM_SWITCH_SWITCHING_ON))
					owners++;
			});
		go = true;
		for (std::thread &writer : writers)
			writer.join();
		// The first move leaves the state at switching on, so the other three no longer find it
		// off.
		EXPECT_EQ(owners.load(), 1);
		// With every writer joined, the state can be read without the lock.
		EXPECT_EQ(state, KM_SWITCH_SWITCHING_ON);
	}
}
} // namespace
