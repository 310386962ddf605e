// What code under test writes to the trace log: the log goes to a file on a private tmpfs at
// /var/log, emptied for each test, and is read back as text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace PrivateMounts {

class TraceCapture {
public:
    // From a fixture's SetUp: mounts /var/log once, empties the log, sets the trace level and
    // opens the log.
    ::testing::AssertionResult Start(uint32_t level);
    // From TearDown: closes the log and restores the trace level.
    void Stop();

    std::string Text() const;
    // Whether a line carries exactly this message (between the time stamp and the tab).
    bool HasMessage(const std::string &message) const;

private:
    uint32_t m_SavedLevel = 0;
};

} // namespace PrivateMounts
