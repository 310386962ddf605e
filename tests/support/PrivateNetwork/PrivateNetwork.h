// A private network namespace for the test process: its own loopback (IPv4 and IPv6), so
// peers can listen on fixed ports without meeting other suites, and its own /etc/hosts, so a
// test name can resolve to both loopback addresses. The name table is bind-mounted in the
// private mount namespace of PrivateMounts. Loopback also carries the instance-metadata endpoint
// of the build, and the name table gives the third metadata provider's host name that address.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace PrivateNetwork {

// Resolves to 127.0.0.1 first and ::1 second.
inline constexpr char kDualStackName[] = "dual.cloud.test";
// Resolves to 127.0.0.1 only.
inline constexpr char kIpv4Name[] = "v4.cloud.test";
// Resolves to ::1 only.
inline constexpr char kIpv6Name[] = "v6.cloud.test";

// The build's instance-metadata endpoint and the host name that resolves to it.
inline constexpr char kMetadataAddress[] = TAVRIN_METADATA_ENDPOINT;
inline constexpr char kMetadataHost[] = TAVRIN_METADATA_HOST;

// Moves the process into a new network namespace with loopback up and covers /etc/hosts with
// the names above (done once per process; the first call decides). Call before any thread
// starts: the mount namespace cannot be entered afterwards.
::testing::AssertionResult EnterPrivateNetwork();

// While it lives, TCP sockets made in the private namespace get send and receive buffers of at
// most `bytes` (the namespace's tcp_wmem and tcp_rmem), so a peer that stops reading pushes back
// after a few kilobytes instead of megabytes. Make it after EnterPrivateNetwork, before the
// sockets; the namespace's settings come back when it goes.
class SmallSocketBuffers {
public:
    explicit SmallSocketBuffers(int bytes);
    ~SmallSocketBuffers();
    SmallSocketBuffers(const SmallSocketBuffers &) = delete;
    SmallSocketBuffers &operator=(const SmallSocketBuffers &) = delete;
    ::testing::AssertionResult Applied() const { return m_Applied; }

private:
    std::string m_SavedRead;
    std::string m_SavedWrite;
    ::testing::AssertionResult m_Applied = ::testing::AssertionFailure();
};

// Moves the calling thread (and what it starts later: threads, processes, sockets) into a new
// network namespace of its own with loopback up, and mounts a sysfs over /sys that shows it
// (/sys/class/net), in the private mount namespace. For tests that each want a network of their
// own, made afresh per call; the first call must come before the test starts any thread.
::testing::AssertionResult EnterFreshNetwork();

// Skips the test where the private network cannot be had (not root).
class PrivateNetworkTest : public ::testing::Test {
protected:
    void SetUp() override;
};

} // namespace PrivateNetwork
