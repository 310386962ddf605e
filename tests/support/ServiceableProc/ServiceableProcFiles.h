// The serviceable module's decision files in user space, for the agent's tests: installed as the
// kernel-module host, a private /proc root holds the module's directory. Its five tags files are
// FIFOs read by the module's own tags-file parser (the user-space build of its core): each open by
// the agent is one record, applied to the module's real tag tables when complete, and what each
// read took is kept. Its `syscalls` file holds a text the module's socket counters wrote; its
// `signal` file is a plain file that keeps what was written (the test can remove it, or point it at
// /dev/full so writes fail).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

#include "KernelModuleHost.h"

class ServiceableProcFiles : public KernelModuleHost {
public:
    ServiceableProcFiles();
    ~ServiceableProcFiles() override;
    ServiceableProcFiles(const ServiceableProcFiles &) = delete;
    ServiceableProcFiles &operator=(const ServiceableProcFiles &) = delete;

    const char *ProcRoot() const override { return m_Root.c_str(); }

    // One open of a tags file: the file's type (serviceable_proc.h), what the parser answered to
    // each piece read (the bytes taken or a negative errno), and the bytes read.
    struct Record {
        uint32_t Type;
        std::vector<long> Results;
        std::vector<uint8_t> Bytes;
    };
    // The records so far once there are at least count of them (or after 10 s).
    std::vector<Record> WaitForRecords(size_t count);
    std::vector<Record> Records();

    // Whether the descriptor is open on one of the tags files.
    bool IsTagsFile(int fd) const;

    // The tags the module's table holds for a digest, or nothing when it has no entry.
    static std::optional<std::vector<uint64_t>> ModuleTags(bool sha256, const std::vector<uint8_t> &digest);
    // Whether the system tags last written switched prevention on.
    static bool PreventionOn();

    // The module's `syscalls` text for the counts recorded through the counters since the last
    // call (socket_counters.h numbers: 1 connect, 2 listen, 3 accept, 4 bind), as the file reads.
    static std::string SyscallsText();
    // Replaces the file's content; Remove takes a file away (relative to the module's directory).
    void WriteFile(const std::string &relative, const std::string &content);
    void Remove(const std::string &relative);
    // The signal file as a symbolic link to target.
    void LinkSignalTo(const std::string &target);
    std::vector<uint8_t> SignalBytes();

private:
    void ReadTagsFile(uint32_t type, std::string path);
    std::string PathOf(const std::string &relative) const;

    std::string m_Root;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<Record> m_Records;
    bool m_Stopping = false;
    std::set<std::string> m_Retired; // removed tags files, whose readers end
    std::vector<std::string> m_Fifos;
    std::vector<std::pair<dev_t, ino_t>> m_FifoIds;
    std::vector<std::thread> m_Readers;
    std::atomic<size_t> m_Ended{0};
};
