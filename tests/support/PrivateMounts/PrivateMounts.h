// A private mount namespace for the test process, so tests can put an empty tmpfs over real
// system directories (/var/log, /opt, /dev) and use the real paths without touching the host.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>

namespace PrivateMounts {

// Moves this process into its own mount namespace with / made private (done once per process).
// unshare(CLONE_NEWNS) also unshares the file-system context, which the kernel refuses once a
// second thread exists: call before the test starts any thread.
::testing::AssertionResult EnterPrivateMountNamespace();

// Mounts an empty tmpfs over each directory in turn, entering the private namespace first.
// Mounting the same directory again hides the earlier tmpfs behind a fresh one.
::testing::AssertionResult MountTmpfs(std::initializer_list<const char *> directories);

// As MountTmpfs, but a directory this process already covered this way is left as it is, so a
// suite's set-up can ask for its mounts every time it runs.
::testing::AssertionResult MountTmpfsOnce(std::initializer_list<const char *> directories);

} // namespace PrivateMounts
