/*
 * Creates rule containers directly: a capacity whose byte size overflows gives null and one logged
 * error, while a small one starts with one reference and is deleted by the test.
 */
#include <gtest/gtest.h>

#include "RuleContainer.h"
#include "TraceLogCapture.h"

namespace {
TEST(RuleContainer, ACapacityWhoseSizeOverflowsIsRefused)
{
    TraceLogCapture log(TRACE_ERROR);
    EXPECT_EQ(CreateRuleContainer(RuleContainerTemporary, 0x0AAAAAAA), nullptr);
    EXPECT_EQ(log.Count("Integer overflow computing rule container size"), 1u) << log.Text();
    RuleContainer *container = CreateRuleContainer(RuleContainerLongLived, 4);
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(container->References, 1u);
    EXPECT_EQ(container->Capacity, 4u);
    DeleteRuleContainer(container);
}
} // namespace
