// A syslog collector for tests: a datagram socket bound at /dev/log over a private tmpfs /dev
// (there is no syslog daemon on the build machines), collecting what syslog() sends.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace PrivateMounts {

struct SyslogMessage {
    int severity;
    std::string text;
};

class SyslogCollector {
public:
    // Covers /dev with a tmpfs in the private namespace and binds the socket there.
    ::testing::AssertionResult Start();

    // Ends the collection and gives /dev back to the rest of the test program.
    void Stop();

    // The messages received since the last call: severity and the text after "ident[pid]: ".
    std::vector<SyslogMessage> Take();

private:
    int m_Socket = -1;
    bool m_Mounted = false;
};

} // namespace PrivateMounts
