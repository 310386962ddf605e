/*
 * Builds the install root from two stacked tmpfs mounts, one over /opt and one over a directory
 * made inside it, and empties it before each test of the fixture once the mounts stand.
 */
#include "PrivateInstallRoot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "PrivateMounts.h"

namespace PrivateMounts {

::testing::AssertionResult EnterPrivateInstallRoot()
{
    static const ::testing::AssertionResult s_Entered = []() -> ::testing::AssertionResult {
        // A tmpfs over /opt first, so the mount point need not exist on the host.
        ::testing::AssertionResult opt = MountTmpfs({"/opt"});
        if (!opt) {
            return opt;
        }
        if (mkdir(kInstallRoot, 0755) != 0) {
            return ::testing::AssertionFailure()
                   << "creating " << kInstallRoot << ": " << std::strerror(errno);
        }
        return MountTmpfs({kInstallRoot});
    }();
    return s_Entered;
}

void ClearPrivateInstallRoot()
{
    // The shell passes on a pattern without a match and rm -f ignores the missing name, so an
    // empty root succeeds too. The second pattern takes hidden entries without matching "." or
    // "..".
    if (std::system("rm -rf /opt/Veldmark/* /opt/Veldmark/.[!.]*") != 0) {
        std::abort();
    }
}

void PrivateInstallRootTest::SetUp()
{
    if (!EnterPrivateInstallRoot()) {
        GTEST_SKIP() << "needs root for a private mount namespace";
    }
    ClearPrivateInstallRoot();
}

} // namespace PrivateMounts
