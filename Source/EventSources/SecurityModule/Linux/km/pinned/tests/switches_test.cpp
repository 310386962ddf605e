/*
 * The `enable` and `pinned` switches: what each accepted write does, that refused writes
 * change nothing, and the self reference that keeps the module loaded.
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
	EXPECT_EQ(Write(PinnedSwitches_WriteEnable, "1"), -EBUSY);
	EXPECT_EQ(serviceable_symbols_presence(), KM_SWITCH_ON);
	EXPECT_EQ(Write(PinnedSwitches_WriteEnable, "0"), 1);
	EXPECT_EQ(serviceable_symbols_presence(), KM_SWITCH_OFF);
	EXPECT_EQ(Kernel.ServiceableReferences.load(), 0);
	EXPECT_EQ(Write(PinnedSwitches_WriteEnable, "0"), -EBUSY);
}

TEST_F(SwitchesTest, EnableReportsTheBindError)
{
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

	KmEnvUser_FailNthUserCopy(1);
	EXPECT_EQ(Write(PinnedSwitches_WriteEnable, "1"), -EFAULT);
	EXPECT_TRUE(Kernel.Calls.empty());
}

TEST_F(SwitchesTest, PinnedHoldsExactlyOneSelfReference)
{
	EXPECT_EQ(PinnedSwitches_ReadPinned(), 1);
	EXPECT_EQ(Kernel.SelfReferences, 1);
	EXPECT_EQ(Write(PinnedSwitches_WritePinned, "1"), 1);
	EXPECT_EQ(Kernel.SelfReferences, 1);
	EXPECT_EQ(Write(PinnedSwitches_WritePinned, "0\n"), 2);
	EXPECT_EQ(PinnedSwitches_ReadPinned(), 0);
	EXPECT_EQ(Kernel.SelfReferences, 0);
	EXPECT_EQ(Write(PinnedSwitches_WritePinned, "0"), 1);
	EXPECT_EQ(Kernel.SelfReferences, 0);
	EXPECT_EQ(Write(PinnedSwitches_WritePinned, "1"), 1);
	EXPECT_EQ(PinnedSwitches_ReadPinned(), 1);
	EXPECT_EQ(Kernel.SelfReferences, 1);
}

TEST_F(SwitchesTest, PinningFailsWhileTheModuleGoes)
{
	ASSERT_EQ(Write(PinnedSwitches_WritePinned, "0"), 1);
	Kernel.SelfReferenceFails = true;
	EXPECT_EQ(Write(PinnedSwitches_WritePinned, "1"), -EBUSY);
	EXPECT_EQ(PinnedSwitches_ReadPinned(), 0);

	Log.Lines.clear();
	EXPECT_EQ(PinnedSwitches_Init(&FakeKernel::SelfOps), -EBUSY);
	EXPECT_EQ(Log.Lines,
		  std::vector<std::string>{
			  "pinned_lsm: error: could not take self reference "
			  "to pin." });
	EXPECT_EQ(Kernel.SelfReferences, 0);
}
} // namespace
