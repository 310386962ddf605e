/*
 * The probe table over fake tracepoints: which probes a bind registers, the roll-back of a
 * failed registration, the telemetry probe's single switching, and the unregistration order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "km_task.h"
#include "log_capture.h"
#include "static_tracepoints.h"

namespace
{
// State behind the fake operations: Registered is what is attached now, while Calls keeps every
// attempt in order, failed ones included. A failing index of -1 matches no probe.
struct FakeTracepoints {
	std::set<std::string> Missing;
	/* Index whose registration (or unregistration) fails, with this error. */
	int FailRegister = -1;
	int FailUnregister = -1;
	int Error = -ENOMEM;
	std::set<size_t> Registered;
	std::vector<std::string> Calls;
	int Synchronizations = 0;
};

FakeTracepoints *g_Fake;

// Goes by name alone; the index plays no part in whether a tracepoint is found.
int Find(size_t, const char *name)
{
	return g_Fake->Missing.count(name) ? -ENOENT : 0;
}

// Records the attempt before deciding its result, so a failing call shows up in Calls but leaves
// Registered as it was.
int Change(size_t index, bool registered)
{
	g_Fake->Calls.push_back((registered ? "register " : "unregister ") +
				std::string(StaticTracepoints_Name(index)));
	if ((int)index ==
	    (registered ? g_Fake->FailRegister : g_Fake->FailUnregister))
		return g_Fake->Error;
	if (registered)
		g_Fake->Registered.insert(index);
	else
		g_Fake->Registered.erase(index);
	return 0;
}

int Register(size_t index)
{
	return Change(index, true);
}

int Unregister(size_t index)
{
	return Change(index, false);
}

void Synchronize()
{
	g_Fake->Synchronizations++;
}

const StaticTracepointOps kOps = { Find, Register, Unregister, Synchronize };

class StaticTracepointsTest : public ::testing::Test {
    protected:
	void SetUp() override
	{
		g_Fake = &Fake;
		StaticTracepoints_Init(&kOps);
	}
	// The probe table's state outlives the fixture, so it is unregistered after each test.
	// Resetting Fake first removes any injected unregister failure that would stop this halfway,
	// and g_Fake must stay set until the end because the unregistration calls back into it.
	void TearDown() override
	{
		Fake = FakeTracepoints();
		static_tracepoints_unregister_all();
		g_Fake = nullptr;
	}

	// The 3 is what the log shows for STATIC_TRACEPOINT_SYS_EXIT, the one probe whose refusal is
	// checked with this line.
	static std::string NotInitializedLine(const char *operation)
	{
		return "pinned_lsm[" + std::to_string(KmTask_CurrentPid()) +
		       "]: " + operation + ": 3, probes not initialized";
	}

	FakeTracepoints Fake;
	LogCapture Log;
};

// The probe left out is sys_exit, which is switched on its own once the others are bound.
TEST_F(StaticTracepointsTest, RegisterAllLeavesTheTelemetryProbeOut)
{
	ASSERT_EQ(static_tracepoints_register_all(), 0);
	EXPECT_EQ(Fake.Registered,
		  (std::set<size_t>{ STATIC_TRACEPOINT_SCHED_PROCESS_EXIT,
				     STATIC_TRACEPOINT_SCHED_PROCESS_FORK,
				     STATIC_TRACEPOINT_SCHED_PROCESS_EXEC }));
	EXPECT_TRUE(Log.Lines.empty());
}

TEST_F(StaticTracepointsTest, FailedRegistrationUnregistersAllAndUninitializes)
{
	// The exec probe comes after exit and fork in the table, so two probes are already attached
	// when this one fails and both have to be rolled back.
	Fake.FailRegister = STATIC_TRACEPOINT_SCHED_PROCESS_EXEC;
	EXPECT_EQ(static_tracepoints_register_all(), -ENOMEM);
	EXPECT_TRUE(Fake.Registered.empty());
	EXPECT_EQ(Fake.Synchronizations, 1);
	EXPECT_EQ(Log.Lines,
		  std::vector<std::string>{
			  "pinned_lsm: failed to register probe on tracepoint "
			  "sched_process_exec: -12" });
	// The failed bind also leaves the table uninitialized: switching the telemetry probe is now
	// refused just as it is before any bind.
	Log.Lines.clear();
	EXPECT_EQ(static_tracepoints_register(STATIC_TRACEPOINT_SYS_EXIT),
		  -EUNATCH);
	EXPECT_EQ(Log.Lines, std::vector<std::string>{ NotInitializedLine(
				     "static_tracepoints_register") });
}

TEST_F(StaticTracepointsTest, MissingTracepointIsNamedAndFailsTheRegistration)
{
	Fake.Missing = { "sched_process_fork" };
	EXPECT_EQ(static_tracepoints_register_all(), -ENOENT);
	EXPECT_TRUE(Fake.Registered.empty());
	ASSERT_FALSE(Log.Lines.empty());
	// Only the first line is checked, so the test does not depend on what is logged after the
	// lookup failure.
	EXPECT_EQ(Log.Lines[0],
		  "pinned_lsm: Failed to find tracepoint sched_process_fork");
	/* Found later, it registers. */
	Fake.Missing.clear();
	EXPECT_EQ(static_tracepoints_register_all(), 0);
	EXPECT_EQ(Fake.Registered.size(), 3u);
}

TEST_F(StaticTracepointsTest, TelemetryProbeNeedsABindAndSwitchesOnce)
{
	EXPECT_EQ(static_tracepoints_register(STATIC_TRACEPOINT_SYS_EXIT),
		  -EUNATCH);
	EXPECT_EQ(static_tracepoints_unregister(STATIC_TRACEPOINT_SYS_EXIT),
		  -EUNATCH);
	EXPECT_EQ(
		Log.Lines,
		(std::vector<std::string>{
			NotInitializedLine("static_tracepoints_register"),
			NotInitializedLine("static_tracepoints_unregister") }));
	// The refusals come before any tracepoint operation is reached.
	EXPECT_TRUE(Fake.Calls.empty());

	ASSERT_EQ(static_tracepoints_register_all(), 0);
	Fake.Calls.clear();
	EXPECT_EQ(static_tracepoints_register(STATIC_TRACEPOINT_SYS_EXIT), 0);
	// Repeating a switch succeeds without touching the tracepoint again: four calls here give one
	// register and one unregister.
	EXPECT_EQ(static_tracepoints_register(STATIC_TRACEPOINT_SYS_EXIT), 0);
	EXPECT_EQ(static_tracepoints_unregister(STATIC_TRACEPOINT_SYS_EXIT), 0);
	EXPECT_EQ(static_tracepoints_unregister(STATIC_TRACEPOINT_SYS_EXIT), 0);
	EXPECT_EQ(Fake.Calls,
		  (std::vector<std::string>{ "register sys_exit",
					     "unregister sys_exit" }));
	// One past the last index, refused as invalid even while bound.
	EXPECT_EQ(static_tracepoints_register(STATIC_TRACEPOINT_COUNT),
		  -EINVAL);
}

TEST_F(StaticTracepointsTest, UnregisterAllGoesInTableOrderAndStopsAtAFailure)
{
	ASSERT_EQ(static_tracepoints_register_all(), 0);
	ASSERT_EQ(static_tracepoints_register(STATIC_TRACEPOINT_SYS_EXIT), 0);
	Fake.Calls.clear();
	// Exit is detached first, then fork fails; exec and sys_exit are not tried and stay attached.
	Fake.FailUnregister = STATIC_TRACEPOINT_SCHED_PROCESS_FORK;
	EXPECT_EQ(static_tracepoints_unregister_all(), -ENOMEM);
	EXPECT_EQ(Fake.Calls, (std::vector<std::string>{
				      "unregister sched_process_exit",
				      "unregister sched_process_fork" }));
	EXPECT_EQ(Log.Lines.back(),
		  "pinned_lsm: failed to unregister probe on tracepoint "
		  "sched_process_fork: -12");
	// The synchronization happens once even though the unregistration stopped early, since exit
	// was already detached.
	EXPECT_EQ(Fake.Synchronizations, 1);
	/* Unbound now: the telemetry probe can no longer be switched. */
	EXPECT_EQ(static_tracepoints_unregister(STATIC_TRACEPOINT_SYS_EXIT),
		  -EUNATCH);

	/* What stayed registered goes at the next unregistration. */
	Fake.FailUnregister = -1;
	Fake.Calls.clear();
	EXPECT_EQ(static_tracepoints_unregister_all(), 0);
	// Exit is absent because it went the first time; fork, which failed then, is tried again.
	EXPECT_EQ(Fake.Calls,
		  (std::vector<std::string>{ "unregister sched_process_fork",
					     "unregister sched_process_exec",
					     "unregister sys_exit" }));
	EXPECT_TRUE(Fake.Registered.empty());
}
} // namespace
