/*
 * The `enable` and `pinned` switches: what each accepted write does, that refused writes
 * change nothing, and the pin: the self reference that keeps the module loaded together with
 * the security hooks, which must be gone before the module can be.
 */
#include <gtest/gtest.h>

#include <string>

#include "fake_kernel.h"
#include "km_env_user.h"
#include "km_proc_switch.h"
#include "log_capture.h"
#include "pinned_binding.h"
#include "pinned_switches.h"

namespace
{
// Each test starts unbound but pinned, since PinnedSwitches_Init takes the self reference and
// installs the hooks. The binding is set up before the switches and torn down after them. Kernel
// is a member, so FakeKernel::Current is valid through both SetUp and TearDown.
class SwitchesTest : public ::testing::Test {
    protected:
	void SetUp() override
	{
		ASSERT_EQ(PinnedBinding_Init(&FakeKernel::BindOps), 0);
		ASSERT_EQ(PinnedSwitches_Init(&FakeKernel::SelfOps), 0);
	}
	void TearDown() override
	{
		PinnedSwitches_Exit();
		PinnedBinding_Exit();
	}

	// Passes the exact length with no terminator counted. An accepted write returns that length,
	// so "1\n" gives 2 and "1" gives 1.
	static ssize_t Write(ssize_t (*write)(const char *, size_t),
			     const std::string &text)
	{
		return write(text.data(), text.size());
	}

	FakeKernel Kernel;
	LogCapture Log;
};

TEST_F(SwitchesTest, EnableBindsOnOneAndUnbindsOnZero)
{
	EXPECT_EQ(Write(PinnedSwitches_WriteEnable, "1\n"), 2);
	EXPECT_EQ(serviceable_symbols_presence(), KM_SWITCH_ON);
	EXPECT_EQ(Kernel.ServiceableReferences.load(), 1);
	// Writing the state it already has is refused here, and no second module reference is taken;
	// the `pinned` switch accepts such a write instead.
	EXPECT_EQ(Write(PinnedSwitches_WriteEnable, "1"), -EBUSY);
	EXPECT_EQ(serviceable_symbols_presence(), KM_SWITCH_ON);
	EXPECT_EQ(Write(PinnedSwitches_WriteEnable, "0"), 1);
	EXPECT_EQ(serviceable_symbols_presence(), KM_SWITCH_OFF);
	EXPECT_EQ(Kernel.ServiceableReferences.load(), 0);
	EXPECT_EQ(Write(PinnedSwitches_WriteEnable, "0"), -EBUSY);
}

TEST_F(SwitchesTest, EnableReportsTheBindError)
{
	// One below the 9403 the fake reports by default; the mismatch refuses the bind and the switch
	// stays off. An unloaded module gives the same error.
	Kernel.BuildNumber = 9402;
	EXPECT_EQ(Write(PinnedSwitches_WriteEnable, "1\n"), -EUNATCH);
	EXPECT_EQ(serviceable_symbols_presence(), KM_SWITCH_OFF);
	Kernel.ServiceableLoaded = false;
	EXPECT_EQ(Write(PinnedSwitches_WriteEnable, "1"), -EUNATCH);
}

struct RefusedWrite {
	std::string Text;
	ssize_t Result;
};

// The third text is nine characters and is refused for its length, although its digits would read
// as 1.
const RefusedWrite kRefused[] = {
	{ "2", -EINVAL },
	{ "on", -EINVAL },
	{ "000000001", -E2BIG },
	{ "", -EINVAL },
};

TEST_F(SwitchesTest, RefusedWritesChangeNothing)
{
	for (const auto &refused : kRefused) {
		SCOPED_TRACE("'" + refused.Text + "'");
		EXPECT_EQ(Write(PinnedSwitches_WriteEnable, refused.Text),
			  refused.Result);
		EXPECT_EQ(Write(PinnedSwitches_WritePinned, refused.Text),
			  refused.Result);
	}
	EXPECT_EQ(serviceable_symbols_presence(), KM_SWITCH_OFF);
	EXPECT_TRUE(Kernel.Calls.empty());
	EXPECT_EQ(PinnedSwitches_ReadPinned(), 1);
	EXPECT_EQ(Kernel.SelfReferences, 1);

	// The text is valid this time, so the failed user copy is the only cause for the error, and
	// the binding is again not reached.
	KmEnvUser_FailNthUserCopy(1);
	EXPECT_EQ(Write(PinnedSwitches_WriteEnable, "1"), -EFAULT);
	EXPECT_TRUE(Kernel.Calls.empty());
}

/* Pinned: one self reference and the hooks installed; unpinned: neither. */
void ExpectPinned(const FakeKernel &kernel, bool pinned)
{
	EXPECT_EQ(PinnedSwitches_ReadPinned(), pinned);
	EXPECT_EQ(kernel.SelfReferences, pinned ? 1 : 0);
	EXPECT_EQ(kernel.HooksInstalled, pinned);
}

TEST_F(SwitchesTest, PinnedHoldsOneSelfReferenceAndTheHooks)
{
	ExpectPinned(Kernel, true);
	EXPECT_EQ(Write(PinnedSwitches_WritePinned, "1"), 1);
	ExpectPinned(Kernel, true);
	// Writing 1 while pinned succeeds without installing the hooks again; the count reaches 2 only
	// after an unpin and a new pin.
	EXPECT_EQ(Kernel.HookInstalls, 1);
	EXPECT_EQ(Write(PinnedSwitches_WritePinned, "0\n"), 2);
	ExpectPinned(Kernel, false);
	EXPECT_EQ(Write(PinnedSwitches_WritePinned, "0"), 1);
	ExpectPinned(Kernel, false);
	EXPECT_EQ(Write(PinnedSwitches_WritePinned, "1"), 1);
	ExpectPinned(Kernel, true);
	EXPECT_EQ(Kernel.HookInstalls, 2);
}

/* Either step of a removal may fail: the module then keeps its pin and every hook. */
TEST_F(SwitchesTest, UnpinningIsRefusedWhileTheHooksCannotBeRemoved)
{
	struct Case {
		const char *Step;
		// A member pointer selects which injected result the case sets, so one loop covers both
		// removal steps.
		int FakeKernel::*Result;
		int Error;
		std::string Line;
	};
	const Case cases[] = {
		{ "pre-unhook", &FakeKernel::PreUnhookResult, -ENOMEM,
		  "pinned_lsm: Pre unhook processing failed" },
		{ "unhook", &FakeKernel::UnhookResult, -EAGAIN,
		  "pinned_lsm: Unhook processing failed with -11" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.Step);
		Kernel.*c.Result = c.Error;
		Log.Lines.clear();
		// The failing step's own error reaches the writer unchanged; -EAGAIN is the -11 in the log
		// line.
		EXPECT_EQ(Write(PinnedSwitches_WritePinned, "0"), c.Error);
		ExpectPinned(Kernel, true);
		EXPECT_EQ(Log.Lines,
			  (std::vector<std::string>{
				  c.Line,
				  "pinned_lsm: could not remove the security "
				  "hooks (" +
					  std::to_string(c.Error) +
					  "): the module stays pinned" }));
		// Without this the pre-unhook fault would also decide the next case, and the final unpin
		// could not succeed.
		Kernel.*c.Result = 0;
	}
	EXPECT_EQ(Write(PinnedSwitches_WritePinned, "0"), 1);
	ExpectPinned(Kernel, false);
}

TEST_F(SwitchesTest, PinningFailsWhileTheModuleGoesOrTheHooksCannotBeInstalled)
{
	// The fixture starts pinned, where writing 1 does nothing, so the failures below can only be
	// reached from the unpinned state.
	ASSERT_EQ(Write(PinnedSwitches_WritePinned, "0"), 1);
	Kernel.SelfReferenceFails = true;
	EXPECT_EQ(Write(PinnedSwitches_WritePinned, "1"), -EBUSY);
	ExpectPinned(Kernel, false);

	Log.Lines.clear();
	EXPECT_EQ(PinnedSwitches_Init(&FakeKernel::SelfOps), -EBUSY);
	EXPECT_EQ(Log.Lines,
		  std::vector<std::string>{
			  "pinned_lsm: error: could not take self reference "
			  "to pin." });
	ExpectPinned(Kernel, false);

	// Has to come before HookResult is set, because Heal zeroes it along with the self reference
	// fault.
	Kernel.Heal();
	Kernel.HookResult = -EFAULT;
	EXPECT_EQ(Write(PinnedSwitches_WritePinned, "1"), -EFAULT);
	// Self references can be taken again by now, so a count of zero shows that a failed hook
	// installation leaves none behind.
	ExpectPinned(Kernel, false);
}
} // namespace
