/*
 * The installation steps of a hook scheme: their order, which failure stops what, and the
 * lines that name the failing step.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "security_hook_framework.h"

namespace
{
std::vector<std::string> g_Steps;
std::string g_Failing;

// Each instantiation is a separate function, which lets one template fill a table of function
// pointers that carry no argument. The comparison is by content, and an empty g_Failing matches no
// step.
template <const char *Name> int Step()
{
	g_Steps.push_back(Name);
	return g_Failing == Name ? -ENOMEM : 0;
}

// Named arrays, because a string literal cannot be a template argument.
constexpr char kInitialize[] = "initialize", kPreHook[] = "pre-hook",
	       kHook[] = "hook", kPostHook[] = "post-hook",
	       kPreUnhook[] = "pre-unhook", kUnhook[] = "unhook",
	       kPostUnhook[] = "post-unhook";

const security_hook_unhook_ops kOps = {
	"test",		 Step<kInitialize>, Step<kPreHook>, Step<kHook>,
	Step<kPostHook>, Step<kPreUnhook>,  Step<kUnhook>,  Step<kPostUnhook>,
};

/* One step made to fail, and what the install or removal then returns, runs and logs. */
struct StepCase {
	std::string Failing;
	int Result;
	std::vector<std::string> Steps;
	std::vector<std::string> Log;
};

void RunCases(int (*run)(const security_hook_unhook_ops *),
	      const std::vector<StepCase> &cases)
{
	for (const auto &c : cases) {
		SCOPED_TRACE("failing: " + c.Failing);
		// A capture per case keeps one case's log lines out of the next.
		LogCapture log;
		g_Steps.clear();
		g_Failing = c.Failing;
		EXPECT_EQ(run(&kOps), c.Result);
		EXPECT_EQ(g_Steps, c.Steps);
		EXPECT_EQ(log.Lines, c.Log);
	}
}

// A failure of initialize comes back as -EINVAL whatever the step returned, while the other steps'
// errors pass through. A failed hook step does not stop post-hook, and its own error is the one
// returned: -ENOMEM, logged as -12. A post-hook failure is returned without a log line.
TEST(SecurityHookFrameworkTest, InitRunsTheStepsUntilTheFirstFailure)
{
	RunCases(
		security_hook_init,
		{
			{ "",
			  0,
			  { "initialize", "pre-hook", "hook", "post-hook" },
			  {} },
			{ "initialize",
			  -EINVAL,
			  { "initialize" },
			  { "pinned_lsm: Failed to initialize secuirty hooks framework" } },
			{ "pre-hook",
			  -ENOMEM,
			  { "initialize", "pre-hook" },
			  { "pinned_lsm: Pre hook processing failed" } },
			{ "hook",
			  -ENOMEM,
			  { "initialize", "pre-hook", "hook", "post-hook" },
			  { "pinned_lsm: stop_machine_and_enumerate_cred_security failed "
			    "with -12" } },
			{ "post-hook",
			  -ENOMEM,
			  { "initialize", "pre-hook", "hook", "post-hook" },
			  {} },
		});
}

// Only pre-unhook stops the sequence. When unhook fails, post-unhook still runs and the unhook
// error is returned; a failure of post-unhook itself is neither returned nor logged.
TEST(SecurityHookFrameworkTest, ExitReportsTheFailureThatLeavesTheHooksInPlace)
{
	RunCases(
		security_hook_exit,
		{
			{ "",
			  0,
			  { "pre-unhook", "unhook", "post-unhook" },
			  {} },
			{ "pre-unhook",
			  -ENOMEM,
			  { "pre-unhook" },
			  { "pinned_lsm: Pre unhook processing failed" } },
			{ "unhook",
			  -ENOMEM,
			  { "pre-unhook", "unhook", "post-unhook" },
			  { "pinned_lsm: Unhook processing failed with -12" } },
			/* Post-unhook only releases: the hooks are gone by then. */
			{ "post-unhook",
			  0,
			  { "pre-unhook", "unhook", "post-unhook" },
			  {} },
		});
}

// With no removal steps, exit succeeds and records nothing, so initialize stays the single entry.
// The scheme is zeroed first so that every slot not set here is null.
TEST(SecurityHookFrameworkTest, MissingStepsAreSkipped)
{
	security_hook_unhook_ops initializeOnly = {};
	initializeOnly.Name = "none";
	initializeOnly.Initialize = Step<kInitialize>;
	g_Steps.clear();
	g_Failing.clear();
	EXPECT_EQ(security_hook_init(&initializeOnly), 0);
	EXPECT_EQ(security_hook_exit(&initializeOnly), 0);
	EXPECT_EQ(g_Steps, std::vector<std::string>{ "initialize" });
}
} // namespace
