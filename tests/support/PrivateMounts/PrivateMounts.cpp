/*
 * Detaches the process's mount table from the host's and mounts tmpfs file systems in it.
 * MountTmpfsOnce goes through MountTmpfs, and that through EnterPrivateMountNamespace, so each
 * mount made here comes after the namespace is private. What was entered and covered is kept in
 * function statics without a lock, so the calls belong on one thread.
 */
#include "PrivateMounts.h"

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>

namespace PrivateMounts {

::testing::AssertionResult EnterPrivateMountNamespace()
{
    static bool s_Private = false;
    if (!s_Private) {
        if (unshare(CLONE_NEWNS) != 0) {
            return ::testing::AssertionFailure()
                   << "unshare(CLONE_NEWNS): " << std::strerror(errno) << " (these tests run as root)";
        }
        // The new namespace starts as a copy that keeps the propagation of its mounts; where / is
        // shared, later mounts would still reach the host.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return ::testing::AssertionFailure() << "making / private: " << std::strerror(errno);
        }
        s_Private = true;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult MountTmpfs(std::initializer_list<const char *> directories)
{
    ::testing::AssertionResult entered = EnterPrivateMountNamespace();
    if (!entered) {
        return entered;
    }
    for (const char *directory : directories) {
        if (mount("tmpfs", directory, "tmpfs", 0, "mode=0755") != 0) {
            return ::testing::AssertionFailure()
                   << "tmpfs over " << directory << ": " << std::strerror(errno);
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult MountTmpfsOnce(std::initializer_list<const char *> directories)
{
    static std::set<std::string> s_Covered;
    for (const char *directory : directories) {
        if (s_Covered.count(directory) != 0) {
            continue;
        }
        ::testing::AssertionResult mounted = MountTmpfs({directory});
        if (!mounted) {
            return mounted;
        }
        // Recorded only after the mount worked, so a directory that failed is tried again by the
        // next call.
        s_Covered.insert(directory);
    }
    return ::testing::AssertionSuccess();
}

} // namespace PrivateMounts
