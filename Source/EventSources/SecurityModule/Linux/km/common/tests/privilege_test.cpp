/*
 * The privilege check every /proc handler runs first: refused callers get -EPERM and a warning
 * that a flood of refusals cannot turn into a flood of log lines.
 */
#include <gtest/gtest.h>

#include "km_env_user.h"
#include "km_privilege.h"
#include "log_capture.h"

namespace
{
class PrivilegeTest : public ::testing::Test {
    protected:
	void SetUp() override
	{
		KmEnvUser_ResetLogRateLimits();
	}
	void TearDown() override
	{
		KmEnvUser_SetCallerIsAdmin(true);
	}
};

TEST_F(PrivilegeTest, AdministratorPassesSilently)
{
	LogCapture log;
	EXPECT_EQ(KmCheckAdmin("rules write"), 0);
	EXPECT_TRUE(log.Lines.empty());
}

TEST_F(PrivilegeTest, OtherCallerIsRefusedWithOneWarning)
{
	LogCapture log;
	KmEnvUser_SetCallerIsAdmin(false);
	EXPECT_EQ(KmCheckAdmin("rules write"), -EPERM);
	ASSERT_EQ(log.Lines.size(), 1u);
	EXPECT_EQ(log.Lines[0],
		  "km_common: rules write refused: the caller lacks "
		  "CAP_SYS_ADMIN");
}

TEST_F(PrivilegeTest, RefusalsBeyondTheBurstAreNotLogged)
{
	LogCapture log;
	KmEnvUser_SetCallerIsAdmin(false);
	for (unsigned int i = 0; i < 3 * KM_LOG_RATELIMIT_BURST; i++)
		EXPECT_EQ(KmCheckAdmin("rules read"), -EPERM);
	EXPECT_EQ(log.Lines.size(), size_t(KM_LOG_RATELIMIT_BURST));
	/* A new window (here: a reset) lets the next refusal be seen again. */
	KmEnvUser_ResetLogRateLimits();
	EXPECT_EQ(KmCheckAdmin("rules read"), -EPERM);
	EXPECT_EQ(log.Lines.size(), size_t(KM_LOG_RATELIMIT_BURST) + 1);
}
} // namespace
