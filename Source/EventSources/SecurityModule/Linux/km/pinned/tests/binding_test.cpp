/*
 * Binding and unbinding of the serviceable module over the fake kernel: what a bind takes
 * and publishes, that every failed bind undoes its steps in reverse and leaves everything as
 * before, the order that lets the module miss no fork or exit, and that no hook ever calls
 * into a module not held nor keeps the rundown entered.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_kernel.h"
#include "km_env_user.h"
#include "km_proc_switch.h"
#include "log_capture.h"
#include "pinned_binding.h"

namespace
{
class BindingTest : public ::testing::Test {
    protected:
	void SetUp() override
	{
		ASSERT_EQ(PinnedBinding_Init(&FakeKernel::BindOps), 0);
	}
	void TearDown() override
	{
		PinnedBinding_Exit();
	}

	/* Nothing bound, nothing held, nothing reachable. */
	void ExpectUnbound()
	{
		EXPECT_EQ(serviceable_symbols_presence(), KM_SWITCH_OFF);
		EXPECT_EQ(Kernel.ServiceableReferences.load(), 0);
		EXPECT_EQ(Kernel.NetworkContainReferences.load(), 0);
		EXPECT_FALSE(Kernel.ProbesRegistered);
		for (int i = 0; i < PINNED_ENTRY_POINT_COUNT; i++)
			EXPECT_EQ(PinnedBinding_Enter(
					  static_cast<PinnedEntryPoint>(i)),
				  nullptr)
				<< PinnedEntryPoint_Names[i];
	}

	void ExpectBound()
	{
		EXPECT_EQ(serviceable_symbols_presence(), KM_SWITCH_ON);
		EXPECT_EQ(Kernel.ServiceableReferences.load(), 1);
		EXPECT_TRUE(Kernel.ProbesRegistered);
		for (int i = 0; i < PINNED_ENTRY_POINT_COUNT; i++) {
			void *entry = PinnedBinding_Enter(
				static_cast<PinnedEntryPoint>(i));
			EXPECT_NE(entry, nullptr) << PinnedEntryPoint_Names[i];
			if (entry)
				PinnedBinding_Leave();
		}
	}

	FakeKernel Kernel;
	LogCapture Log;
};

TEST_F(BindingTest, BindTakesBothModulesAndPublishesEveryEntryPoint)
{
	ASSERT_EQ(load_serviceable_symbols(), 0);
	ExpectBound();
	EXPECT_EQ(Kernel.NetworkContainReferences.load(), 1);
	EXPECT_EQ(Kernel.EnableWalks, 1);
	EXPECT_EQ(
		Log.Lines,
		(std::vector<std::string>{
			PidPrefix() + "load_serviceable_symbols...",
			PidPrefix() + "load_serviceable_symbols succeeded" }));
}

TEST_F(BindingTest, ProbesAreRegisteredAndReachableBeforeTheContextsAreSeeded)
{
	ASSERT_EQ(load_serviceable_symbols(), 0);
	EXPECT_TRUE(Kernel.ProbesRegisteredDuringEnableWalk);
	EXPECT_TRUE(Kernel.ForkProbeReachableDuringEnableWalk);
	const std::vector<std::string> expected = {
		"get " PINNED_BUILD_NUMBER_SYMBOL,
		"build number",
		"register probes",
		"enable walk",
		"get " PINNED_NETWORKCONTAIN_SYMBOL,
	};
	EXPECT_EQ(Kernel.Calls, expected);
}

TEST_F(BindingTest, UnbindStopsTheProbesBeforeTheDisableWalkAndDropsBothModules)
{
	ASSERT_EQ(load_serviceable_symbols(), 0);
	Kernel.Calls.clear();
	ASSERT_EQ(unload_serviceable_symbols(), 0);
	EXPECT_FALSE(Kernel.ForkProbeReachableDuringDisableWalk);
	EXPECT_FALSE(Kernel.ProbesRegisteredDuringDisableWalk);
	EXPECT_EQ(Kernel.DisableWalks, 1);
	const std::vector<std::string> expected = {
		"unregister probes",
		"disable walk",
		"put " PINNED_NETWORKCONTAIN_SYMBOL,
		"put " PINNED_BUILD_NUMBER_SYMBOL,
	};
	EXPECT_EQ(Kernel.Calls, expected);
	ExpectUnbound();
}

TEST_F(BindingTest, SecondBindAndUnboundUnbindAreBusy)
{
	EXPECT_EQ(unload_serviceable_symbols(), -EBUSY);
	ASSERT_EQ(load_serviceable_symbols(), 0);
	EXPECT_EQ(load_serviceable_symbols(), -EBUSY);
	EXPECT_EQ(Log.Lines.back(),
		  PidPrefix() + "load_serviceable_symbols: EBUSY");
	ExpectBound();
	EXPECT_EQ(Kernel.EnableWalks, 1);
	ASSERT_EQ(unload_serviceable_symbols(), 0);
	EXPECT_EQ(unload_serviceable_symbols(), -EBUSY);
	ExpectUnbound();
}

TEST_F(BindingTest, BindWithoutTheContainmentModuleHoldsNoneAndUnbindDropsNone)
{
	Kernel.NetworkContainLoaded = false;
	ASSERT_EQ(load_serviceable_symbols(), 0);
	EXPECT_NE(std::find(Log.Lines.begin(), Log.Lines.end(),
			    PidPrefix() + "Failed to take reference on "
					  "networkcontain module"),
		  Log.Lines.end());
	ExpectBound();
	EXPECT_EQ(Kernel.NetworkContainReferences.load(), 0);
	ASSERT_EQ(unload_serviceable_symbols(), 0);
	EXPECT_EQ(std::count(Kernel.Calls.begin(), Kernel.Calls.end(),
			     "put " PINNED_NETWORKCONTAIN_SYMBOL),
		  0);
	ExpectUnbound();
}

/* One failure injected at one step of a bind; the kernel calls the bind then makes. */
struct BindFailure {
	const char *Step;
	void (*Inject)(FakeKernel &);
	int Result;
	std::vector<std::string> LogTail;
	std::vector<std::string> Calls;
};

const std::string kGet = "get " PINNED_BUILD_NUMBER_SYMBOL;
const std::string kPut = "put " PINNED_BUILD_NUMBER_SYMBOL;

const BindFailure kFailures[] = {
	{ "no serviceable module",
	  [](FakeKernel &k) { k.ServiceableLoaded = false; },
	  -EUNATCH,
	  { "@Failed to take reference on serviceable module" },
	  { kGet } },
	{ "no memory to count the module's holders",
	  [](FakeKernel &) { KmEnvUser_FailNthAllocation(1); },
	  -EUNATCH,
	  { "@Failed to take reference on serviceable module" },
	  { kGet, kPut } },
	{ "first name missing",
	  [](FakeKernel &k) {
		  k.MissingNames = { "qvhook_security_bprm_check_security" };
	  },
	  -EUNATCH,
	  { "@Failed to find symbol "
	    "'qvhook_security_bprm_check_security'" },
	  { kGet, kPut } },
	{ "two names missing, both named",
	  [](FakeKernel &k) {
		  k.MissingNames = { "qvhook_security_inode_rename",
				     "veldmark_probe_sys_exit" };
	  },
	  -EUNATCH,
	  { "@Failed to find symbol 'qvhook_security_inode_rename'",
	    "@Failed to find symbol 'veldmark_probe_sys_exit'" },
	  { kGet, kPut } },
	{ "build number function missing",
	  [](FakeKernel &k) {
		  k.MissingNames = {
			  "veldmark_serviceable_module_build_number"
		  };
	  },
	  -EUNATCH,
	  { "@Failed to find symbol "
	    "'veldmark_serviceable_module_build_number'" },
	  { kGet, kPut } },
	{ "build number of another release",
	  [](FakeKernel &k) { k.BuildNumber = 9402; },
	  -EUNATCH,
	  { "pinned_lsm: bad serviceable module build number: 9402" },
	  { kGet, "build number", kPut } },
	{ "probe registration fails",
	  [](FakeKernel &k) { k.RegisterProbesResult = -ENOMEM; },
	  -ENOMEM,
	  { "pinned_lsm: static_tracepoints_register_all failed with -12" },
	  { kGet, "build number", "register probes", "unregister probes",
	    kPut } },
	{ "enable walk fails",
	  [](FakeKernel &k) { k.EnableWalkResult = -EINVAL; },
	  -EINVAL,
	  { "pinned_lsm: veldmark_stop_machine_for_enable failed with -22" },
	  /* No probe may run into the module while its disable walk undoes the enable walk. */
	  { kGet, "build number", "register probes", "enable walk",
	    "unregister probes", "disable walk", kPut } },
};

TEST_F(BindingTest, EveryFailedBindRollsBackAndAllowsTheNextBind)
{
	for (const auto &failure : kFailures) {
		SCOPED_TRACE(failure.Step);
		Kernel.Heal();
		failure.Inject(Kernel);
		Log.Lines.clear();
		EXPECT_EQ(load_serviceable_symbols(), failure.Result);
		ASSERT_GE(Log.Lines.size(), failure.LogTail.size() + 1);
		EXPECT_EQ(Log.Lines[0],
			  PidPrefix() + "load_serviceable_symbols...");
		std::vector<std::string> tail(Log.Lines.end() -
						      failure.LogTail.size(),
					      Log.Lines.end());
		std::vector<std::string> expected;
		for (std::string line : failure.LogTail)
			expected.push_back(
				line[0] == '@' ? PidPrefix() + line.substr(1) :
						 line);
		EXPECT_EQ(tail, expected);
		EXPECT_EQ(Kernel.Calls, failure.Calls);
		EXPECT_FALSE(Kernel.ProbesRegisteredDuringDisableWalk);
		ExpectUnbound();

		/* The same kernel without the fault binds and unbinds. */
		Kernel.Heal();
		EXPECT_EQ(load_serviceable_symbols(), 0);
		ExpectBound();
		EXPECT_EQ(unload_serviceable_symbols(), 0);
		ExpectUnbound();
	}
	EXPECT_EQ(Kernel.CallsIntoUnheldModule.load(), 0);
}

/*
 * Hooks and probes run on other threads while the module is bound and unbound over and over:
 * none may reach it unless the binding holds it. Also run under ThreadSanitizer.
 */
TEST_F(BindingTest, HooksNeverReachAModuleThatIsNotHeld)
{
	constexpr int kHookThreads = 4;
	constexpr int kRounds = 300;
	std::atomic<bool> stop{ false };
	std::vector<std::thread> hooks;

	for (int t = 0; t < kHookThreads; t++) {
		hooks.emplace_back([&stop, t] {
			const auto which = static_cast<PinnedEntryPoint>(
				t % PINNED_STOP_MACHINE_FOR_ENABLE);
			while (!stop.load(std::memory_order_relaxed)) {
				auto *entry = reinterpret_cast<void (*)()>(
					PinnedBinding_Enter(which));
				if (entry) {
					entry();
					PinnedBinding_Leave();
				}
			}
		});
	}
	for (int round = 0; round < kRounds; round++) {
		const long before = Kernel.EntryCalls.load();
		ASSERT_EQ(load_serviceable_symbols(), 0);
		/* Let the hooks in before the unbind closes the rundown on them. */
		for (int spin = 0;
		     Kernel.EntryCalls.load() == before && spin < 100000;
		     spin++)
			std::this_thread::yield();
		ASSERT_EQ(unload_serviceable_symbols(), 0);
	}
	stop = true;
	for (auto &t : hooks)
		t.join();
	EXPECT_GT(Kernel.EntryCalls.load(), kRounds / 2);
	EXPECT_EQ(Kernel.CallsIntoUnheldModule.load(), 0);
	ExpectUnbound();
}

/*
 * An unbind may run between a forwarder's first look at its entry point and its entering the
 * rundown: the forwarder then finds the entry point gone and must leave the rundown it
 * entered, or the next bind or unbind waits for it forever.
 */
TEST_F(BindingTest, AForwarderThatFindsItsEntryPointGoneLeavesTheRundown)
{
	static std::atomic<bool> unbindOnce;

	ASSERT_EQ(load_serviceable_symbols(), 0);
	unbindOnce = true;
	KmEnvUser_SetRundownEnterHook(
		[](void *) {
			if (unbindOnce.exchange(false)) {
				EXPECT_EQ(unload_serviceable_symbols(), 0);
			}
		},
		nullptr);
	EXPECT_EQ(PinnedBinding_Enter(PINNED_FILE_OPEN), nullptr);
	KmEnvUser_SetRundownEnterHook(nullptr, nullptr);
	EXPECT_FALSE(unbindOnce);
	ASSERT_EQ(KmEnvUser_RundownsHeld(), 0);
	ExpectUnbound();

	ASSERT_EQ(load_serviceable_symbols(), 0);
	ExpectBound();
	EXPECT_EQ(unload_serviceable_symbols(), 0);
	EXPECT_EQ(KmEnvUser_RundownsHeld(), 0);
}

TEST_F(BindingTest, HeldCallOutlastsAnUnbindAndTheModuleGoesWithIt)
{
	void *hold = nullptr;

	EXPECT_EQ(PinnedBinding_Hold(PINNED_BPRM_CHECK_SECURITY, &hold),
		  nullptr);
	ASSERT_EQ(load_serviceable_symbols(), 0);
	auto *check = reinterpret_cast<void (*)()>(
		PinnedBinding_Hold(PINNED_BPRM_CHECK_SECURITY, &hold));
	ASSERT_NE(check, nullptr);
	/* The unbind does not wait for the call; the module stays held. */
	ASSERT_EQ(unload_serviceable_symbols(), 0);
	EXPECT_EQ(serviceable_symbols_presence(), KM_SWITCH_OFF);
	EXPECT_EQ(Kernel.ServiceableReferences.load(), 1);
	/* A bind meanwhile holds the module once more, for itself. */
	ASSERT_EQ(load_serviceable_symbols(), 0);
	EXPECT_EQ(Kernel.ServiceableReferences.load(), 2);
	check();
	PinnedBinding_Release(hold);
	EXPECT_EQ(Kernel.ServiceableReferences.load(), 1);
	ASSERT_EQ(unload_serviceable_symbols(), 0);
	EXPECT_EQ(Kernel.CallsIntoUnheldModule.load(), 0);
	ExpectUnbound();
}

TEST_F(BindingTest, HoldWaitsOutAnUnbindAndFindsItDone)
{
	std::atomic<bool> returned{ false };
	void *found = &found;
	int stateAtReturn = -1, rundownsHeld = -1;
	std::thread check;

	ASSERT_EQ(load_serviceable_symbols(), 0);
	Kernel.DuringDisableWalk = [&] {
		check = std::thread([&] {
			void *hold = nullptr;
			found = PinnedBinding_Hold(PINNED_BPRM_CHECK_SECURITY,
						   &hold);
			rundownsHeld = KmEnvUser_RundownsHeld();
			stateAtReturn = serviceable_symbols_presence();
			returned = true;
		});
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		EXPECT_FALSE(returned.load()) << "skipped the closed rundown";
	};
	ASSERT_EQ(unload_serviceable_symbols(), 0);
	check.join();
	EXPECT_EQ(found, nullptr);
	EXPECT_EQ(rundownsHeld, 0) << "left the rundown it entered";
	EXPECT_EQ(stateAtReturn, KM_SWITCH_OFF);
	ExpectUnbound();
}

TEST_F(BindingTest, ModuleStopUnbindsABoundModule)
{
	ASSERT_EQ(load_serviceable_symbols(), 0);
	PinnedBinding_Exit();
	EXPECT_EQ(Kernel.DisableWalks, 1);
	EXPECT_EQ(Kernel.ServiceableReferences.load(), 0);
	EXPECT_EQ(Kernel.NetworkContainReferences.load(), 0);
	EXPECT_FALSE(Kernel.ProbesRegistered);
	/* TearDown stops the module again. */
	ASSERT_EQ(PinnedBinding_Init(&FakeKernel::BindOps), 0);
}
} // namespace
