// The test cloud, a private network and install root, the settings store, OpenSSL and a
// component manager for the cloud link's protocol tests. The certificate check that the TLS
// socket asks is a stand-in holding the pins the test sets, judged by the real pin check.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "PinCheck.h"
#include "SSLSocket.h"
#include "TestCloudServer.h"
#include "TestComponentManager.h"
#include "TraceLogCapture.h"

struct ReleaseObject {
    void operator()(IObject *object) const { object->Release(); }
};
template <class T> using Held = std::unique_ptr<T, ReleaseObject>;

class CloudLinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // The cloud's own pin; the digest lives as long as the cloud.
    CertificatePin PinOf(TestCloud::Server &cloud);
    // A connected TLS socket to the cloud with its pin configured; null on failure.
    Held<SSLSocket> Connect(TestCloud::Server &cloud, STATUS *status = nullptr);
    size_t Logged(const std::string &message) { return m_Trace->Count(message); }
    void RestartTrace();

    static bool s_Isolated;
    std::unique_ptr<TraceLogCapture> m_Trace;
    Held<PinCheck> m_Check;
    Held<TestComponentManager> m_Manager;
    std::vector<std::unique_ptr<TestCloud::Pin>> m_PinDigests;
};
