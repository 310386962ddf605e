// Test support: gives the test process its own mount namespace with an empty tmpfs over the
// install directory, so code that opens files there never touches the host's. Needs root.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

// True when the process now sees a private, empty /opt/Veldmark. Call before any thread starts.
inline bool EnterPrivateInstallRoot()
{
    static const bool entered = [] {
        if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) {
            return false;
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return false;
        }
        // A tmpfs over /opt first, so the mount point need not exist on the host.
        if (mount("tmpfs", "/opt", "tmpfs", 0, "mode=755") != 0 || mkdir("/opt/Veldmark", 0755) != 0) {
            return false;
        }
        return mount("tmpfs", "/opt/Veldmark", "tmpfs", 0, "mode=755") == 0;
    }();
    return entered;
}

// Empties the private install directory.
inline void ClearPrivateInstallRoot()
{
    if (std::system("rm -rf /opt/Veldmark/* /opt/Veldmark/.[!.]*") != 0) {
        std::abort();
    }
}
