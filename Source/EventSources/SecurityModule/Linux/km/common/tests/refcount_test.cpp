/*
 * KmRefCount in user space keeps the kernel's refcount_t rules: an ordinary count frees on
 * its last put, and every breach pins the count at the saturated value and is reported.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "km_env_user.h"
#include "km_refcount.h"

namespace
{
// Outlives each test, so it is cleared before every use.
std::vector<std::string> g_Faults;

// Returns instead of aborting, so the breaching call runs to its end and the count it leaves can
// be checked.
void RecordFault(const char *fault, void *)
{
	g_Faults.emplace_back(fault);
}

class RefCountTest : public ::testing::Test {
    protected:
	void SetUp() override
	{
		g_Faults.clear();
		KmEnvUser_SetFaultHandler(RecordFault, nullptr);
	}
	void TearDown() override
	{
		// Brings back the default abort, so a fault in a later test is not silently collected
		// here.
		KmEnvUser_SetFaultHandler(nullptr, nullptr);
	}
};

TEST_F(RefCountTest, LastPutReportsZero)
{
	// The count goes 1, 2, 1, 0; only the put that finds 1 answers true.
	KmRefCount count;
	KmRefCount_Set(&count, 1);
	KmRefCount_Inc(&count);
	EXPECT_FALSE(KmRefCount_DecAndTest(&count));
	EXPECT_TRUE(KmRefCount_DecAndTest(&count));
	EXPECT_TRUE(g_Faults.empty());
}

struct Breach {
	const char *Name;
	int32_t Start;
	std::function<bool(KmRefCount *)> Act; /* returns what a put answered */
	const char *Fault;
};

TEST_F(RefCountTest, BreachesSaturateAndAreReported)
{
	// An increment answers nothing, so those rows return false to fit the shared check. At
	// INT32_MAX the count has already wrapped when the breach is noticed, and the saturated value
	// is then stored over it; a put at 0 likewise passes through -1.
	const Breach breaches[] = {
		{ "increment from 0", 0,
		  [](KmRefCount *r) {
			  KmRefCount_Inc(r);
			  return false;
		  },
		  "reference count increment on 0; use after free" },
		{ "increment past the largest count", INT32_MAX,
		  [](KmRefCount *r) {
			  KmRefCount_Inc(r);
			  return false;
		  },
		  "reference count saturated; leaking memory" },
		{ "put of a count at 0", 0,
		  [](KmRefCount *r) { return KmRefCount_DecAndTest(r); },
		  "reference count decrement hit 0 or went below; use after "
		  "free" },
		{ "put of a saturated count", KM_REFCOUNT_SATURATED,
		  [](KmRefCount *r) { return KmRefCount_DecAndTest(r); },
		  "reference count decrement hit 0 or went below; use after "
		  "free" },
	};
	for (const Breach &breach : breaches) {
		g_Faults.clear();
		KmRefCount count;
		// Written directly to the field, so a row can start from a state that is itself a breach.
		count.Count = breach.Start;
		// A breaching put must not answer true, or its caller would free the object again.
		EXPECT_FALSE(breach.Act(&count)) << breach.Name;
		EXPECT_EQ(count.Count, KM_REFCOUNT_SATURATED) << breach.Name;
		// Comparing the whole list also proves that each breach is reported just once.
		EXPECT_EQ(g_Faults, std::vector<std::string>{ breach.Fault })
			<< breach.Name;
	}
}
} // namespace
