/*
 * The context tables over the fake kernel with an agent registered on the port, a process
 * world to drive the probes, and views of the tables' state. Every test ends with the tables
 * shut down and no allocation outstanding.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "exec_context.h"
#include "fake_serviceable_kernel.h"
#include "km_alloc.h"
#include "km_text.h"
#include "log_capture.h"
#include "process_world.h"
#include "qv_port.h"
#include "tgid_context.h"

class ContextTest : public ::testing::Test {
    protected:
	static constexpr uint32_t kAgentPort = 4321;

	void SetUp() override
	{
		DebugHeapInit();
		ASSERT_EQ(TgidContextState_Initialize(), 0);
		ASSERT_EQ(ExecContextState_Initialize(), 0);
		ASSERT_EQ(QvPortOpen(&g_UsermodePort, 1), 0);
		Agent = Kernel.Bind(kAgentPort);
		QvPort_RegisterAgent(Agent, kAgentPort);
	}

	void TearDown() override
	{
		struct DebugHeapStats stats;

		/* Whatever a test left enabled or tracked goes, as at an unbind. */
		ContextTracking_DisableEnd();
		FakeServiceableKernel::Release(Agent);
		QvPortClose(g_UsermodePort);
		TgidContextState_Shutdown();
		ExecContextState_Shutdown();
		DebugHeapGetStats(&stats);
		EXPECT_EQ(stats.Allocs, stats.Frees)
			<< "allocations outstanding";
	}

	static bool Tracked(const SimTask &task)
	{
		uint32_t execId;

		return TgidContextState_GetCurrentExecId(task.Tgid, &execId);
	}

	/* The group's current exec id; 0 also for an untracked group. */
	static uint32_t ExecIdOf(const SimTask &task)
	{
		uint32_t execId = 0;

		TgidContextState_GetCurrentExecId(task.Tgid, &execId);
		return execId;
	}

	/* Member groups of the exec context, -1 when there is none. */
	static int Members(uint32_t execId)
	{
		ExecContext *context = ExecContextState_Find(execId, true);

		return context ? KmAtomic_Read(&context->ReferenceCount) : -1;
	}

	static long long TgidContexts()
	{
		return RemainingContexts(TgidContextState_ShowAll);
	}

	static long long ExecContexts()
	{
		return RemainingContexts(ExecContextState_ShowAll);
	}

	long Signal(uint32_t execId, uint32_t signal = 9)
	{
		uint32_t request[2] = { execId, signal };

		return ExecContextState_Write(request, sizeof(request), 0);
	}

	FakeServiceableKernel Kernel;
	FakeServiceableKernel::Socket *Agent = nullptr;
	ProcessWorld World;
	LogCapture Log;
};
