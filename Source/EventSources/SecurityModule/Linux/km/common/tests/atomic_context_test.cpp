/*
 * The user-space environment finds what the kernel would report as sleeping in atomic
 * context: every operation that may sleep, under every kind of lock and read section, and
 * nowhere else. The cores' own tests rely on it to find such bugs without a kernel.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "km_alloc.h"
#include "km_env_user.h"
#include "km_lock.h"
#include "km_mutex.h"
#include "km_rcu.h"
#include "km_rundown.h"
#include "km_sched.h"
#include "km_uaccess.h"
#include "km_wait.h"

namespace
{
// Collects faults while in scope, in place of the default handling that ends the process. The
// handler is given this object's address, so the object cannot be copied and the destructor must
// unregister it.
class FaultRecorder {
    public:
	FaultRecorder()
	{
		KmEnvUser_SetFaultHandler(&FaultRecorder::Record, this);
	}
	~FaultRecorder()
	{
		KmEnvUser_SetFaultHandler(nullptr, nullptr);
	}
	FaultRecorder(const FaultRecorder &) = delete;
	FaultRecorder &operator=(const FaultRecorder &) = delete;

	std::vector<std::string> Faults;

    private:
	static void Record(const char *fault, void *context)
	{
		static_cast<FaultRecorder *>(context)->Faults.emplace_back(
			fault);
	}
};

// One way to become atomic. Enter and Leave must run in pairs on the same thread, since the locks
// belong to the thread that took them.
struct Context {
	const char *Name;
	std::function<void()> Enter;
	std::function<void()> Leave;
};

struct Operation {
	const char *Name; /* as the fault names it */
	std::function<void()> Run;
};

// File-scope, so that the captureless lambdas below can reach them. The fixture sets up the spin
// lock, read-write lock and rundown for each test; the mutex and the in-flight count are
// initialised statically.
KmSpinLock g_Spin;
KmRwLock g_Rw;
KM_DEFINE_MUTEX(g_Mutex);
KmRundown g_Rundown;
KmInFlight g_InFlight = KM_IN_FLIGHT_INIT;
char g_From[8], g_To[8];

std::vector<Context> AtomicContexts()
{
	return {
		{ "spin lock", [] { KmSpinLock_Acquire(&g_Spin); },
		  [] { KmSpinLock_Release(&g_Spin); } },
		{ "read lock", [] { KmRwLock_AcquireShared(&g_Rw); },
		  [] { KmRwLock_ReleaseShared(&g_Rw); } },
		{ "write lock", [] { KmRwLock_AcquireExclusive(&g_Rw); },
		  [] { KmRwLock_ReleaseExclusive(&g_Rw); } },
		{ "read section", [] { KmRcu_ReadLock(); },
		  [] { KmRcu_ReadUnlock(); } },
	};
}

// Each entry must raise exactly one fault when run in an atomic context, so the calls that only
// undo a step (release, reopen, leave) must raise none. Both copy directions share one fault name.
// Nothing ever enters g_InFlight, so its wait returns at once.
std::vector<Operation> SleepingOperations()
{
	return {
		{ "sleeping allocation",
		  [] {
			  FreePool(
				  AllocatePool(KM_POOL_PAGED, 8,
					       KM_POOL_TAG('T', 'e', 's', 't')),
				  KM_POOL_TAG('T', 'e', 's', 't'));
		  } },
		{ "user copy", [] { KmCopyFromUser(g_To, g_From, 8); } },
		{ "user copy", [] { KmCopyToUser(g_To, g_From, 8); } },
		{ "grace-period wait", [] { KmRcu_Synchronize(); } },
		{ "reschedule point", [] { KmCondResched(); } },
		{ "mutex acquire",
		  [] {
			  KmMutex_Acquire(&g_Mutex);
			  KmMutex_Release(&g_Mutex);
		  } },
		{ "rundown wait",
		  [] {
			  // The owner's pair leaves the rundown open again; if it stayed closed, the "rundown
			  // enter" entry would wait for good.
			  KmRundown_Close(&g_Rundown);
			  KmRundown_Reopen(&g_Rundown);
		  } },
		{ "rundown enter",
		  [] {
			  KmRundown_Enter(&g_Rundown);
			  KmRundown_Leave(&g_Rundown);
		  } },
		{ "in-flight wait", [] { KmInFlight_WaitIdle(&g_InFlight); } },
	};
}

class AtomicContextTest : public ::testing::Test {
    protected:
	void SetUp() override
	{
		KmSpinLock_Init(&g_Spin);
		KmRwLock_Init(&g_Rw);
		ASSERT_EQ(KmRundown_Init(&g_Rundown), 0);
	}
	void TearDown() override
	{
		KmSpinLock_Destroy(&g_Spin);
		KmRwLock_Destroy(&g_Rw);
		KmRundown_Destroy(&g_Rundown);
	}
};

TEST_F(AtomicContextTest, SleepingOperationInsideIsReported)
{
	for (const Context &context : AtomicContexts()) {
		for (const Operation &operation : SleepingOperations()) {
			/* Past the report it would wait for itself for good. */
			if (context.Name == std::string("read section") &&
			    operation.Name == std::string("grace-period wait"))
				continue;
			// A fresh recorder for each pair keeps the count below to that pair's faults alone.
			FaultRecorder recorder;
			context.Enter();
			// The handler returns after recording, so the operation still runs to its end and has
			// to be able to finish inside the context.
			operation.Run();
			context.Leave();
			// Stops the test here when nothing was recorded, since the next check reads element 0.
			ASSERT_EQ(recorder.Faults.size(), 1u)
				<< operation.Name << " in " << context.Name;
			EXPECT_EQ(recorder.Faults[0],
				  std::string(operation.Name) +
					  " in atomic context (depth 1)");
		}
	}
}

TEST_F(AtomicContextTest, SleepingOperationOutsideIsFine)
{
	FaultRecorder recorder;
	// Entering and leaving every context first shows that none leaves a depth behind, which would
	// make the operations below report.
	for (const Context &context : AtomicContexts()) {
		context.Enter();
		context.Leave();
	}
	for (const Operation &operation : SleepingOperations())
		operation.Run();
	EXPECT_TRUE(recorder.Faults.empty());
}

TEST_F(AtomicContextTest, NestedContextsCountAndAtomicAllocationIsAllowed)
{
	FaultRecorder recorder;
	KmRcu_ReadLock();
	KmSpinLock_Acquire(&g_Spin);
	// Depth is 2 here, yet the atomic-context allocation must pass: only calls that may sleep are
	// faults.
	FreePool(AllocatePoolAtomicContext(8, KM_POOL_TAG('T', 'e', 's', 't')),
		 KM_POOL_TAG('T', 'e', 's', 't'));
	EXPECT_TRUE(recorder.Faults.empty());
	// The read section and the spin lock each add one, hence "depth 2"; after the release the next
	// call reports depth 1, and the one after the unlock reports nothing.
	KmCondResched();
	KmSpinLock_Release(&g_Spin);
	/* Still inside the read section. */
	KmCondResched();
	KmRcu_ReadUnlock();
	KmCondResched();
	EXPECT_EQ(recorder.Faults,
		  (std::vector<std::string>{
			  "reschedule point in atomic context (depth 2)",
			  "reschedule point in atomic context (depth 1)" }));
}

TEST_F(AtomicContextTest, ReleaseWithoutAcquireIsReported)
{
	FaultRecorder recorder;
	// A balanced pair comes first, to show that returning to depth 0 is not itself a fault.
	KmRcu_ReadLock();
	KmRcu_ReadUnlock();
	EXPECT_TRUE(recorder.Faults.empty());
	/* The lock itself is taken behind the check's back, as a bug would. */
	pthread_mutex_lock(&g_Spin.Lock);
	// No acquire was counted, but the pthread mutex is really held, so the unlock underneath stays
	// valid and only the count is wrong.
	KmSpinLock_Release(&g_Spin);
	EXPECT_EQ(recorder.Faults,
		  (std::vector<std::string>{
			  "spin lock release without a matching acquire" }));
}

TEST_F(AtomicContextTest, MutexAssertionNamesACallerWithoutTheMutex)
{
	FaultRecorder recorder;
	KmMutex_AssertHeld(&g_Mutex); /* nobody holds it */
	KmMutex_Acquire(&g_Mutex);
	KmMutex_AssertHeld(&g_Mutex); /* the holder passes */
	// The mutex is held, but by another thread, so the check must compare owners and not just see
	// it locked. Joining before the release keeps it held throughout.
	std::thread([] { KmMutex_AssertHeld(&g_Mutex); }).join();
	KmMutex_Release(&g_Mutex);
	EXPECT_EQ(recorder.Faults,
		  (std::vector<std::string>{ "mutex not held by the caller",
					     "mutex not held by the caller" }));
}

TEST(AtomicContextDeathTest, WithoutAHandlerTheProcessStops)
{
	// The statement runs in a child process, so the read section it leaves open does not reach
	// later tests.
	EXPECT_DEATH(
		{
			KmRcu_ReadLock();
			KmCondResched();
		},
		"km environment fault: reschedule point in atomic context");
}
} // namespace
