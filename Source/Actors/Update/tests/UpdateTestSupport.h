// The update actor on a real bus: a configuration that routes the manifest's completion and the
// four update files' completions to the actor and its download requests to a recorder; the events
// thrown as the download actor would; and an install tree laid out as the package lays it out.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "RealBus.h"

inline constexpr uint32_t EVENT_MANIFEST_DONE = 0x310000B8;
inline constexpr uint32_t EVENT_AGENT_DONE = 0x308000D8;
inline constexpr uint32_t EVENT_CONTROL_TOOL_DONE = 0x308002D5;
inline constexpr uint32_t EVENT_ARCHIVE_DONE = 0x3080030A;
inline constexpr uint32_t EVENT_SUPERVISOR_DONE = 0x3080015B;

// A download request as the actor threw it; absent buffers are empty with Has* false.
struct RecordedRequest {
    std::string Server;
    uint16_t Port;
    std::string Path;
    std::string Target;
    uint32_t CompletionId;
    uint32_t DownloadId;
    std::string Sha256;
    std::string Data70;
    std::string Data68;
    std::string Data69;
};

class UpdateBus {
public:
    UpdateBus();
    ~UpdateBus();
    UpdateBus(const UpdateBus &) = delete;
    UpdateBus &operator=(const UpdateBus &) = delete;

    ::testing::AssertionResult Built() const;

    // The manifest download's completion: name (field 15) and status (field 4); fields listed in
    // leaveOut are not set.
    void ManifestDownloaded(const std::string &name, uint32_t status = 0,
                            const std::vector<uint32_t> &leaveOut = {});
    // A file download's completion.
    void FileDownloaded(uint32_t eventId, uint32_t downloadId, uint32_t status, const std::string &target,
                        const std::vector<uint32_t> &leaveOut = {});

    std::vector<RecordedRequest> Requests();
    // Runs on the recorder's thread for every request, before it is recorded.
    void OnRequest(std::function<void(const RecordedRequest &)> hook);

private:
    RealBus m_Bus;
    STATUS m_Status = STATUS_UNSUCCESSFUL;
};

// The install tree as the package lays it out: 9403/ with the four programs and the installed
// names as absolute links into it.
namespace UpdateTree {
inline constexpr const char *kNames[] = {"tavrin-sensor", "tavrinctl", "KernelModuleArchive", "tavrind"};
void LayOutPackage();
// A file of the install directory with this content.
void WriteFile(const std::string &name, const std::string &content);
// Where an installed name points ("" when it is no link).
std::string LinkOf(const std::string &name);
bool Exists(const std::string &name);
// The install directory's entries, sorted.
std::vector<std::string> Entries();
} // namespace UpdateTree
