/*
 * Backs the operation tables of the binding and the switches with in-memory state, so a test can
 * unload modules, inject errors and read back the calls made. The callbacks take no context
 * argument and reach that state through FakeKernel::Current, which the constructor sets and the
 * destructor clears, so one instance must be alive whenever a table is used. Get and put move the
 * reference counts that EntryPoint checks, and the two walks re-enter the binding to record what
 * it lets through at that moment. Hooks go through the hook framework over a scheme whose results
 * the test sets.
 */
#include "fake_kernel.h"

#include <cstring>

#include "security_hook_framework.h"

FakeKernel *FakeKernel::Current;

// Clears injected errors, walk counts and recorded calls. Reference counts, registered probes and
// installed hooks stay, because the code under test may still own them; DuringDisableWalk stays
// set too.
void FakeKernel::Heal()
{
	ServiceableLoaded = true;
	NetworkContainLoaded = true;
	SelfReferenceFails = false;
	HookResult = 0;
	PreUnhookResult = 0;
	UnhookResult = 0;
	MissingNames.clear();
	BuildNumber = 9403;
	EnableWalkResult = 0;
	RegisterProbesResult = 0;
	EnableWalks = 0;
	DisableWalks = 0;
	ProbesRegisteredDuringDisableWalk = false;
	Calls.clear();
}

std::string PidPrefix()
{
	return "pinned_lsm[" + std::to_string(KmTask_CurrentPid()) + "]: ";
}

namespace
{
FakeKernel &K()
{
	return *FakeKernel::Current;
}

/* A hook or probe of the serviceable module: it must only run while the module is held. */
void EntryPoint()
{
	K().EntryCalls++;
	if (K().ServiceableReferences.load() <= 0)
		K().CallsIntoUnheldModule++;
}

int BuildNumberFunction()
{
	K().Calls.push_back("build number");
	return K().BuildNumber;
}

int EnableWalk()
{
	K().Calls.push_back("enable walk");
	K().EnableWalks++;
	K().ProbesRegisteredDuringEnableWalk = K().ProbesRegistered;
	void *probe = PinnedBinding_Enter(PINNED_PROBE_SCHED_PROCESS_FORK);
	// LookupSymbol gives EntryPoint for ordinary names, so this comparison shows that the fork
	// slot is already filled and open. Leave may only follow an Enter that returned a probe.
	K().ForkProbeReachableDuringEnableWalk =
		probe == reinterpret_cast<void *>(EntryPoint);
	if (probe)
		PinnedBinding_Leave();
	return K().EnableWalkResult;
}

int DisableWalk()
{
	K().Calls.push_back("disable walk");
	K().DisableWalks++;
	K().ProbesRegisteredDuringDisableWalk = K().ProbesRegistered;
	// Runs after ProbesRegistered is sampled and before the fork probe is tried, so the callback
	// can affect only the second observation.
	if (K().DuringDisableWalk)
		K().DuringDisableWalk();
	void *probe = PinnedBinding_Enter(PINNED_PROBE_SCHED_PROCESS_FORK);
	K().ForkProbeReachableDuringDisableWalk = probe != nullptr;
	if (probe)
		PinnedBinding_Leave();
	return 0;
}

bool GetModuleOf(const char *symbol)
{
	K().Calls.push_back(std::string("get ") + symbol);
	if (strcmp(symbol, PINNED_BUILD_NUMBER_SYMBOL) == 0) {
		if (!K().ServiceableLoaded)
			return false;
		K().ServiceableReferences++;
		return true;
	}
	if (strcmp(symbol, PINNED_NETWORKCONTAIN_SYMBOL) == 0) {
		if (!K().NetworkContainLoaded)
			return false;
		K().NetworkContainReferences++;
		return true;
	}
	return false;
}

// Ignores the loaded flags, so a reference taken before a test unloads the module can still be
// given back.
void PutModuleOf(const char *symbol)
{
	K().Calls.push_back(std::string("put ") + symbol);
	if (strcmp(symbol, PINNED_BUILD_NUMBER_SYMBOL) == 0)
		K().ServiceableReferences--;
	else if (strcmp(symbol, PINNED_NETWORKCONTAIN_SYMBOL) == 0)
		K().NetworkContainReferences--;
}

// Any name without its own function resolves to EntryPoint, even one nobody exports; a test gets a
// failed lookup only through MissingNames or an unloaded serviceable module.
void *LookupSymbol(const char *name)
{
	if (!K().ServiceableLoaded || K().MissingNames.count(name))
		return nullptr;
	if (strcmp(name, "veldmark_serviceable_module_build_number") == 0)
		return reinterpret_cast<void *>(BuildNumberFunction);
	if (strcmp(name, "veldmark_stop_machine_for_enable") == 0)
		return reinterpret_cast<void *>(EnableWalk);
	if (strcmp(name, "veldmark_stop_machine_for_disable") == 0)
		return reinterpret_cast<void *>(DisableWalk);
	return reinterpret_cast<void *>(EntryPoint);
}

int RegisterProbes()
{
	K().Calls.push_back("register probes");
	if (K().RegisterProbesResult)
		return K().RegisterProbesResult;
	K().ProbesRegistered = true;
	return 0;
}

int UnregisterProbes()
{
	K().Calls.push_back("unregister probes");
	K().ProbesRegistered = false;
	return 0;
}

bool TakeSelfReference()
{
	if (K().SelfReferenceFails)
		return false;
	K().SelfReferences++;
	return true;
}

void DropSelfReference()
{
	K().SelfReferences--;
}

int Hook()
{
	if (K().HookResult)
		return K().HookResult;
	K().HooksInstalled = true;
	K().HookInstalls++;
	return 0;
}

int PreUnhook()
{
	return K().PreUnhookResult;
}

int Unhook()
{
	if (K().UnhookResult)
		return K().UnhookResult;
	K().HooksInstalled = false;
	return 0;
}

// Null slots are steps the framework skips; the slots run from initialize to post-unhook, leaving
// hook, pre-unhook and unhook here.
const security_hook_unhook_ops kHookScheme = {
	"fake", nullptr, nullptr, Hook, nullptr, PreUnhook, Unhook, nullptr,
};

int InstallHooks()
{
	return security_hook_init(&kHookScheme);
}

int RemoveHooks()
{
	return security_hook_exit(&kHookScheme);
}
} // namespace

const PinnedBindOps FakeKernel::BindOps = {
	GetModuleOf,	PutModuleOf,	  LookupSymbol,
	RegisterProbes, UnregisterProbes,
};

const PinnedSelfOps FakeKernel::SelfOps = {
	TakeSelfReference,
	DropSelfReference,
	InstallHooks,
	RemoveHooks,
};
