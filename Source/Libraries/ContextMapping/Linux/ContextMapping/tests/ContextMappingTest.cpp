// The exec-context signal request against the module's files in a private /proc root. That the
// module answers ESRCH for an exec context that is gone is seen in the guest, with the real module.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ContextMapping.h"
#include "ServiceableProcFiles.h"
#include "TraceLogTest.h"

namespace {

class ContextMappingTest : public TraceLogTest {
protected:
    void SetUp() override
    {
        TraceLogTest::SetUp();
        m_Proc.emplace();
    }
    void TearDown() override
    {
        m_Proc.reset();
        TraceLogTest::TearDown();
    }

    std::optional<ServiceableProcFiles> m_Proc;
};

TEST_F(ContextMappingTest, TheRequestIsEightBytesInOneWrite)
{
    EXPECT_EQ(SendSignalToExecContext(0x01020304, 9), STATUS_SUCCESS);
    const std::vector<uint8_t> expected = {4, 3, 2, 1, 9, 0, 0, 0};
    EXPECT_EQ(m_Proc->SignalBytes(), expected);
    EXPECT_EQ(TraceLog(), "");
}

TEST_F(ContextMappingTest, FailuresAnswerAnInternalError)
{
    // The module is not loaded: no file, and no line either.
    m_Proc->Remove("signal");
    EXPECT_EQ(SendSignalToExecContext(7, 9), STATUS_INTERNAL_ERROR);
    EXPECT_EQ(TraceLog(), "");
    // A write the file refuses.
    m_Proc->LinkSignalTo("/dev/full");
    EXPECT_EQ(SendSignalToExecContext(7, 9), STATUS_INTERNAL_ERROR);
    EXPECT_TRUE(Logged("Couldn't send signal to Exec: STATUS=0xC00000E5")) << TraceLog();
}

TEST_F(ContextMappingTest, PathsLieUnderTheHostsProcRoot)
{
    char path[256];
    ASSERT_TRUE(ServiceableProcPath("tags/current_system_tags", path, sizeof(path)));
    EXPECT_EQ(std::string(path),
              std::string(m_Proc->ProcRoot()) + "tavrin_lsm_serviceable/tags/current_system_tags");
    char tight[8];
    EXPECT_FALSE(ServiceableProcPath("signal", tight, sizeof(tight)));
}

} // namespace
