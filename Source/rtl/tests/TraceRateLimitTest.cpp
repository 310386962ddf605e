// A rate-limited line: the first is written, those within the interval are held back and counted,
// and the first after the interval reports the count.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TraceRateLimit.h"

TEST(TraceRateLimit, OneLinePerIntervalThenTheCountHeldBack)
{
    TraceRateLimit limit(1);
    uint32_t suppressed = 99;
    ASSERT_TRUE(limit.Allow(&suppressed));
    EXPECT_EQ(suppressed, 0u);
    for (int i = 0; i < 5; i++) {
        EXPECT_FALSE(limit.Allow(&suppressed));
    }
    // Whole seconds of a monotonic clock: two boundaries make sure one has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    ASSERT_TRUE(limit.Allow(&suppressed));
    EXPECT_EQ(suppressed, 5u);
    EXPECT_FALSE(limit.Allow(&suppressed));
}
