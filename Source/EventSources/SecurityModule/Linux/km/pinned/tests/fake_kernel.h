/*
 * A fake kernel for the pinned module's cores: a symbol table, loaded modules with reference
 * counts, a serviceable module whose entry points record their calls, and probe
 * registration, each step able to fail on request. Written from what the binding is meant to
 * do with the kernel, not from the binding itself.
 */
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "km_task.h"
#include "pinned_binding.h"
#include "pinned_switches.h"

struct FakeKernel {
	/* Which modules are loaded and the references the binding holds on them. */
	bool ServiceableLoaded = true;
	bool NetworkContainLoaded = true;
	std::atomic<int> ServiceableReferences{ 0 };
	std::atomic<int> NetworkContainReferences{ 0 };
	int SelfReferences = 0;
	bool SelfReferenceFails = false;

	/*
	 * The security hooks, installed and removed through the hook framework over a scheme
	 * whose steps fail on request (the hook step, or the two steps of a removal).
	 */
	bool HooksInstalled = false;
	int HookInstalls = 0;
	int HookResult = 0;
	int PreUnhookResult = 0;
	int UnhookResult = 0;

	/* Names the serviceable module lacks. */
	std::set<std::string> MissingNames;
	int BuildNumber = 9403;
	int EnableWalkResult = 0;
	int RegisterProbesResult = 0;

	bool ProbesRegistered = false;
	int EnableWalks = 0;
	int DisableWalks = 0;
	/* Calls of the serviceable module's hooks and probes, and calls made without a reference. */
	std::atomic<long> EntryCalls{ 0 };
	std::atomic<long> CallsIntoUnheldModule{ 0 };
	/* What the binding let through while the enable walk ran, and while the disable walk ran. */
	bool ForkProbeReachableDuringEnableWalk = false;
	bool ProbesRegisteredDuringEnableWalk = false;
	bool ForkProbeReachableDuringDisableWalk = true;
	bool ProbesRegisteredDuringDisableWalk = false;
	/* Order of the binding's kernel calls. */
	std::vector<std::string> Calls;
	/* Run inside the disable walk, while the unbind has the rundown closed. */
	std::function<void()> DuringDisableWalk;

	static FakeKernel *Current;

	FakeKernel()
	{
		Current = this;
	}
	~FakeKernel()
	{
		Current = nullptr;
	}
	FakeKernel(const FakeKernel &) = delete;
	FakeKernel &operator=(const FakeKernel &) = delete;

	/* Back to a healthy kernel with the serviceable and containment modules loaded, keeping
	 * the references held. */
	void Heal();

	static const PinnedBindOps BindOps;
	static const PinnedSelfOps SelfOps;
};

/* "pinned_lsm[<pid>]: " as the binding prefixes its lines for the calling thread. */
std::string PidPrefix();
