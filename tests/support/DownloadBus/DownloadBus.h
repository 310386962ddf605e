// The download actor on a real bus, for its tests and its benchmark: a module that makes the actor,
// event records, file hashers, plain and TLS sockets, the certificate check that a TLS socket asks
// (trusting the one certificate a test names) and a recorder of the completion events, a configuration
// that routes requests and the connection report to the actor and three completion types to the
// recorder, and requests thrown as the cloud's would be.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ChannelFiles.h"
#include "RealBus.h"
#include "TestCertificates.h"

// Completion events of the configuration: type 466 (channel files), 725 (refused under "DCU"; it
// carries field 47) and 1061 (into Rtr).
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

class DownloadBus {
public:
    // The bus and a new actor; the completions recorded so far are forgotten.
    DownloadBus();
    ~DownloadBus();
    DownloadBus(const DownloadBus &) = delete;
    DownloadBus &operator=(const DownloadBus &) = delete;

    // Whether the bus was built; the failure's status otherwise.
    ::testing::AssertionResult Built() const;

    // The certificate a TLS server must present; none is trusted until then.
    void Trust(const TestCloud::Pin &pin);
    // From now on no socket of either kind can be made (0xC000009A).
    void RefuseSockets();
    // Throws the request event, without the fields listed in leaveOut.
    void Request(const DownloadRequest &request, const std::vector<uint32_t> &leaveOut = {});
    // Throws the cloud's connection report.
    void Connected();
    // The completions once there are at least count of them, or after the seconds.
    std::vector<Completion> WaitForCompletions(size_t count, int seconds = 20);
    std::vector<Completion> Completions();

private:
    RealBus m_Bus;
    STATUS m_Status = STATUS_UNSUCCESSFUL;
};
