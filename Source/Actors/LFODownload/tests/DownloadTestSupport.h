// The download actor's test ground: the fake download server on loopback, a real bus whose module
// makes the actor, event records, file hashers and sockets, a recorder of the completion events,
// the settings store in a private install root, and shortened waits.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ChannelFiles.h"
#include "DownloadServer.h"
#include "DownloadTimes.h"
#include "LFODownloadActor.h"
#include "ModuleBus.h"
#include "TraceLogTest.h"

// Completion events of the test configuration: type 466 (channel files), 725 (refused under
// "DCU"; it carries field 47) and 1061 (into Rtr).
inline constexpr uint32_t COMPLETION_CHANNEL = 0x308001D2;
inline constexpr uint32_t COMPLETION_POLICY = 0x308002D5;
inline constexpr uint32_t COMPLETION_RTR = 0x30800425;
inline constexpr uint32_t EVENT_ID_CLOUD_CONNECTED_REPORT = 0x32000139;

struct Completion {
    uint32_t EventId;
    std::string Target;
    uint32_t Status;
    std::string Message;
    uint32_t Code;
    ChannelFiles::Bytes Hash;
    bool HasId;
    uint32_t Id;
    std::string CloudRequestId;
};

// A download request's fields.
struct DownloadRequest {
    std::string Name = "C-00000060-00000000-00000001.sys";
    std::string Target = "C-00000060-00000000-00000001.sys";
    ChannelFiles::Bytes Hash;
    uint32_t CompletionId = COMPLETION_CHANNEL;
    std::string Host = "127.0.0.1";
    uint16_t Port = 0;
    uint32_t Id = 77;
    std::string CloudRequestId;
};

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
    // Throws the request event, without the fields listed in leaveOut.
    void Request(const DownloadRequest &request, std::vector<uint32_t> leaveOut = {});
    // A new bus and actor (the previous ones go first).
    void StartBus();
    void Connected();
    std::vector<Completion> WaitForCompletions(size_t count, int seconds = 20);
    std::vector<Completion> Completions();
    static std::string ReadInstallFile(const std::string &relative);
    static bool InstallFileExists(const std::string &relative);
    static void WriteInstallFile(const std::string &relative, const ChannelFiles::Bytes &bytes);

    std::unique_ptr<DownloadServer::Server> m_Server;
    std::unique_ptr<ModuleBus> m_Bus;

private:
    int32_t m_LiveAtStart = 0;
};
