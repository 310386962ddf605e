// The download actor's test ground: the fake download server on loopback (in TLS with a pinned
// certificate where the release downloads over TLS), the actor on a real bus (DownloadBus), the
// settings store in a private install root, and shortened waits.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ChannelFiles.h"
#include "DownloadBus.h"
#include "DownloadServer.h"
#include "DownloadTimes.h"
#include "LFODownloadActor.h"
#include "TestCertificates.h"
#include "TraceLogTest.h"

class DownloadTest : public TraceLogTest {
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

protected:
    void SetUp() override;
    void TearDown() override;

    // A file of the size with a pattern of its own, served under the name.
    ChannelFiles::Bytes ServeFile(const std::string &name, size_t size, uint8_t seed = 1);
    DownloadRequest RequestFor(const std::string &name, const ChannelFiles::Bytes &content);
    // A new bus and actor (the previous ones go first).
    void StartBus();
    void Request(const DownloadRequest &request, const std::vector<uint32_t> &leaveOut = {})
    {
        m_Bus->Request(request, leaveOut);
    }
    void Connected() { m_Bus->Connected(); }
    void RefuseSockets() { m_Bus->RefuseSockets(); }
    std::vector<Completion> WaitForCompletions(size_t count, int seconds = 20)
    {
        return m_Bus->WaitForCompletions(count, seconds);
    }
    std::vector<Completion> Completions() { return m_Bus->Completions(); }
    static std::string ReadInstallFile(const std::string &relative);
    static bool InstallFileExists(const std::string &relative);
    static void WriteInstallFile(const std::string &relative, const ChannelFiles::Bytes &bytes);

    // The certificate the bus trusts, and the server that presents it when the release's
    // downloads are in TLS.
    TestCloud::TestCertificates m_Pinned;
    std::unique_ptr<DownloadServer::Server> m_Server;
    std::unique_ptr<DownloadBus> m_Bus;

private:
    int32_t m_LiveAtStart = 0;
};
