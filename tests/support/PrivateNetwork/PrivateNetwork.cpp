/*
 * Gives the test process network state of its own in two ways. EnterPrivateNetwork does it once
 * and keeps the result: mount namespace, network namespace, loopback, metadata address and hosts
 * file, in that order, stopping at the first failure. EnterFreshNetwork makes another network
 * namespace on each call, without adding the metadata address or the hosts file, and shows it
 * through a new sysfs. SmallSocketBuffers enters the first kind itself and changes the TCP limits
 * of the namespace for as long as it lives.
 */
#include "PrivateNetwork.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "PrivateMounts.h"

namespace PrivateNetwork {
namespace {

::testing::AssertionResult BringLoopbackUp()
{
    // A new network namespace starts with lo down. The socket is only a handle for the interface
    // ioctls; nothing is sent through it.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return ::testing::AssertionFailure() << "socket: " << std::strerror(errno);
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    int rc = ioctl(fd, SIOCGIFFLAGS, &request);
    if (rc == 0) {
        // SIOCSIFFLAGS sets the whole flag word, so the bit is added to the flags just read
        // instead of being sent alone.
        request.ifr_flags |= IFF_UP;
        rc = ioctl(fd, SIOCSIFFLAGS, &request);
    }
    // Saved before close(), which may overwrite errno.
    int error = errno;
    close(fd);
    if (rc != 0) {
        return ::testing::AssertionFailure() << "bringing lo up: " << std::strerror(error);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult CoverHostsFile()
{
    ::testing::AssertionResult mounts = PrivateMounts::MountTmpfsOnce({"/run"});
    if (!mounts) {
        return mounts;
    }
    // The table is a file on the private tmpfs that is bound over /etc/hosts, so the host's own
    // file keeps its content.
    const std::string path = "/run/test-hosts";
    std::string text = std::string("127.0.0.1 localhost ") + kIpv4Name + " " + kDualStackName + "\n" +
                       "::1 localhost ip6-localhost " + kIpv6Name + " " + kDualStackName + "\n" +
                       kMetadataAddress + " " + kMetadataHost + "\n";
    FILE *file = std::fopen(path.c_str(), "w");
    if (file == nullptr || std::fputs(text.c_str(), file) < 0 || std::fclose(file) != 0) {
        return ::testing::AssertionFailure() << "writing " << path << ": " << std::strerror(errno);
    }
    if (mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        return ::testing::AssertionFailure()
               << "binding " << path << " over /etc/hosts: " << std::strerror(errno);
    }
    return ::testing::AssertionSuccess();
}

// The metadata endpoint as one more address of loopback (iproute2).
::testing::AssertionResult AddMetadataAddress()
{
    // The command runs as a child process and inherits the network namespace, so the address lands
    // on the private lo. The /32 adds this one address and no wider network.
    const std::string command = std::string("ip -4 address add ") + kMetadataAddress + "/32 dev lo";
    if (std::system(command.c_str()) != 0) {
        return ::testing::AssertionFailure() << "failed: " << command;
    }
    return ::testing::AssertionSuccess();
}

constexpr char kTcpReadBuffers[] = "/proc/sys/net/ipv4/tcp_rmem";
constexpr char kTcpWriteBuffers[] = "/proc/sys/net/ipv4/tcp_wmem";

std::string ReadSetting(const char *path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool WriteSetting(const char *path, const std::string &value)
{
    std::ofstream file(path);
    file << value;
    // The value is still buffered until here, so a write the kernel refuses shows only after the
    // close.
    file.close();
    return !file.fail();
}

} // namespace

// A constructor cannot return a status, so the outcome is left in m_Applied for the test to assert
// on.
SmallSocketBuffers::SmallSocketBuffers(int bytes)
{
    if (!EnterPrivateNetwork()) {
        m_Applied = ::testing::AssertionFailure() << "no private network namespace";
        return;
    }
    m_SavedRead = ReadSetting(kTcpReadBuffers);
    m_SavedWrite = ReadSetting(kTcpWriteBuffers);
    // The three numbers are minimum, default and maximum: 8192 gives "4096 8192 8192", so a socket
    // starts at the limit and automatic tuning cannot raise it.
    std::string small = "4096 " + std::to_string(bytes) + " " + std::to_string(bytes);
    if (m_SavedRead.empty() || m_SavedWrite.empty() || !WriteSetting(kTcpReadBuffers, small) ||
        !WriteSetting(kTcpWriteBuffers, small)) {
        m_Applied = ::testing::AssertionFailure() << "setting the TCP buffers: " << std::strerror(errno);
        return;
    }
    m_Applied = ::testing::AssertionSuccess();
}

SmallSocketBuffers::~SmallSocketBuffers()
{
    // Both texts are there even when only the second write failed, so a half-applied change is
    // undone as well. Without a private network they are empty and nothing is written.
    if (!m_SavedRead.empty() && !m_SavedWrite.empty()) {
        WriteSetting(kTcpReadBuffers, m_SavedRead);
        WriteSetting(kTcpWriteBuffers, m_SavedWrite);
    }
}

::testing::AssertionResult EnterFreshNetwork()
{
    static bool s_SysfsMounted = false;
    ::testing::AssertionResult mounts = PrivateMounts::EnterPrivateMountNamespace();
    if (!mounts) {
        return mounts;
    }
    // Only the calling thread moves; sockets that are already open stay in the network they were
    // made in.
    if (unshare(CLONE_NEWNET) != 0) {
        return ::testing::AssertionFailure() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
    }
    ::testing::AssertionResult loopback = BringLoopbackUp();
    if (!loopback) {
        return loopback;
    }
    // A sysfs shows the network namespace of the task that mounts it.
    if (s_SysfsMounted && umount2("/sys", MNT_DETACH) != 0) {
        return ::testing::AssertionFailure() << "unmounting /sys: " << std::strerror(errno);
    }
    if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
        return ::testing::AssertionFailure() << "mounting a sysfs over /sys: " << std::strerror(errno);
    }
    // Tells the next call to detach this sysfs, which shows the namespace being left, before it
    // mounts another.
    s_SysfsMounted = true;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult EnterPrivateNetwork()
{
    // Runs once, and a failure is kept like a success. A second unshare would put later sockets in
    // a different network from the peers already listening.
    static const ::testing::AssertionResult s_Entered = []() -> ::testing::AssertionResult {
        ::testing::AssertionResult mounts = PrivateMounts::EnterPrivateMountNamespace();
        if (!mounts) {
            return mounts;
        }
        if (unshare(CLONE_NEWNET) != 0) {
            return ::testing::AssertionFailure() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
        }
        ::testing::AssertionResult loopback = BringLoopbackUp();
        if (!loopback) {
            return loopback;
        }
        ::testing::AssertionResult metadata = AddMetadataAddress();
        if (!metadata) {
            return metadata;
        }
        return CoverHostsFile();
    }();
    return s_Entered;
}

void PrivateNetworkTest::SetUp()
{
    if (!EnterPrivateNetwork()) {
        GTEST_SKIP() << "needs root for a private network namespace";
    }
}

} // namespace PrivateNetwork
