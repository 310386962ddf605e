// Captures the trace log for one test: a fresh trace file under a private tmpfs /var/log, the
// trace level set for the capture's life, and the message texts of the lines written so far, so a
// test can look for a failure's exact text.
// Create it before the test starts any thread (entering the mount namespace needs one thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Trace.h"

class TraceLogCapture {
public:
    explicit TraceLogCapture(uint32_t level);
    ~TraceLogCapture();

    TraceLogCapture(const TraceLogCapture &) = delete;
    TraceLogCapture &operator=(const TraceLogCapture &) = delete;

    std::vector<std::string> Messages() const;
    // How many lines carry exactly this message.
    size_t Count(const std::string &message) const;
    // Every message so far, one per line, for failure output.
    std::string Text() const;

private:
    uint32_t m_SavedLevel;
};
