// A private, empty install root (/opt/Veldmark) for suites whose code opens files there, and the
// fixture that gives every test of such a suite a cleared one.
#pragma once

#include <gtest/gtest.h>

namespace PrivateMounts {

inline constexpr char kInstallRoot[] = "/opt/Veldmark";

// Covers /opt and the install root with tmpfs mounts in the private namespace; the first call
// decides for the whole process. Call before any thread starts.
::testing::AssertionResult EnterPrivateInstallRoot();

// Empties the private install root.
void ClearPrivateInstallRoot();

// Skips the test where the private install root cannot be had (not root), else clears it.
class PrivateInstallRootTest : public ::testing::Test {
protected:
    void SetUp() override;
};

} // namespace PrivateMounts
