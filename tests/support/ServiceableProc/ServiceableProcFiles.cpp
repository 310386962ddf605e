/*
 * Replaces the module's proc directory with a temporary tree: each tags file is a FIFO whose
 * reader thread passes the written bytes to the ProcTagsFile functions and records the results,
 * while signal and syscalls start as plain files. The constructor readies the tables and counters
 * before the readers start and registers the host last; the destructor unregisters it first and
 * clears the tables after the readers have ended. m_Lock guards the records, the stop flag and the
 * retired paths, and m_Ended counts the readers that are done.
 */
#include "ServiceableProcFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "km_alloc.h"
#include "km_text.h"
#include "process_blocking.h"
#include "serviceable_proc.h"
#include "socket_counters.h"
#include "tags_file.h"

namespace {
// Each entry becomes one FIFO with one reader thread, and the type is what that reader hands to
// ProcTagsFileOpen.
const struct {
    uint32_t Type;
    const char *Name;
} TAGS_FILES[] = {
    {TAGS_FILE_SYSTEM, "current_system_tags"},
    {TAGS_FILE_ADD_SHA256, "add_sha256_module_tags"},
    {TAGS_FILE_REMOVE_SHA256, "remove_sha256_module_tags"},
    {TAGS_FILE_ADD_MD5, "add_md5_module_tags"},
    {TAGS_FILE_REMOVE_MD5, "remove_md5_module_tags"},
};

// The telemetry probe of the pinned module is not there: registering it always works.
int NoProbe()
{
    return 0;
}
const TelemetryOps NO_PROBE = {NoProbe, NoProbe};
} // namespace

ServiceableProcFiles::ServiceableProcFiles()
{
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char root[] = "/tmp/serviceable-proc-XXXXXX";
    EXPECT_NE(mkdtemp(root), nullptr);
    m_Root = std::string(root) + "/";
    const std::string directory = m_Root + SERVICEABLE_PROC_DIRECTORY;
    EXPECT_EQ(mkdir(directory.c_str(), 0755), 0);
    EXPECT_EQ(mkdir((directory + "/" SERVICEABLE_TAGS_DIRECTORY).c_str(), 0755), 0);
    WriteFile("signal", "");
    WriteFile("syscalls", "");

    DebugHeapInit();
    ProcessBlocking_SetTelemetryOps(&NO_PROBE);
    ProcessBlocking_InitTables();
    EXPECT_EQ(PerCpuCounters_Init(), 0);
    for (const auto &file : TAGS_FILES) {
        std::string path = PathOf(std::string(SERVICEABLE_TAGS_DIRECTORY "/") + file.Name);
        // The mode allows writing only, so the reader's own open needs a process whose privileges
        // override file modes.
        EXPECT_EQ(mkfifo(path.c_str(), 0200), 0) << path;
        m_Fifos.push_back(path);
        struct stat fifo = {};
        EXPECT_EQ(stat(path.c_str(), &fifo), 0) << path;
        // Device and inode let IsTagsFile recognise a bare descriptor, which carries no path.
        m_FifoIds.emplace_back(fifo.st_dev, fifo.st_ino);
        // Started only once the FIFO exists; a reader whose open fails ends at once.
        m_Readers.emplace_back(&ServiceableProcFiles::ReadTagsFile, this, file.Type, path);
    }
    SetKernelModuleHost(this);
}

ServiceableProcFiles::~ServiceableProcFiles()
{
    SetKernelModuleHost(nullptr);
    {
        std::lock_guard lock(m_Lock);
        m_Stopping = true;
    }
    // A reader waiting for a writer takes such an open as one and ends; one that is not waiting
    // yet is opened for again until it has ended.
    while (m_Ended.load() < m_Readers.size()) {
        for (const std::string &fifo : m_Fifos) {
            // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of
            // blocking, so a reader that is busy or has ended does not hold up the loop.
            int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::thread &reader : m_Readers) {
        reader.join();
    }
    // Only after the joins, because a reader may be inside the module's functions until it ends.
    PerCpuCounters_Exit();
    ProcessBlocking_ClearTables();
    std::system(("rm -rf '" + m_Root + "'").c_str());
}

void ServiceableProcFiles::ReadTagsFile(uint32_t type, std::string path)
{
    for (;;) {
        // Blocks until something opens the FIFO for writing. The destructor and Remove use such an
        // open just to wake the reader, so the flags are checked before any data is read.
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        {
            std::lock_guard lock(m_Lock);
            if (m_Stopping || m_Retired.count(path) != 0 || fd < 0) {
                if (fd >= 0) {
                    close(fd);
                }
                m_Ended++;
                return;
            }
        }
        Record record = {type, {}, {}};
        TagsFileState *state = ProcTagsFileOpen(type);
        uint8_t piece[4096];
        // The read gives 0 once the last writer has closed, which completes one record. Each piece
        // is passed on as one write with its own result, so 5000 bytes give at least two entries
        // in Results.
        for (ssize_t got; (got = read(fd, piece, sizeof(piece))) > 0;) {
            record.Bytes.insert(record.Bytes.end(), piece, piece + got);
            record.Results.push_back(ProcTagsFileWrite(state, piece, size_t(got)));
        }
        ProcTagsFileClose(state);
        close(fd);
        std::lock_guard lock(m_Lock);
        // Added after ProcTagsFileClose, so a test woken by the record also finds whatever the
        // close did.
        m_Records.push_back(std::move(record));
        m_Changed.notify_all();
    }
}

std::vector<ServiceableProcFiles::Record> ServiceableProcFiles::WaitForRecords(size_t count)
{
    std::unique_lock lock(m_Lock);
    // The count is the total since construction, not since the last call. After ten seconds the
    // records so far are returned, so the caller has to check the size.
    m_Changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_Records.size() >= count; });
    return m_Records;
}

std::vector<ServiceableProcFiles::Record> ServiceableProcFiles::Records()
{
    std::lock_guard lock(m_Lock);
    return m_Records;
}

std::optional<std::vector<uint64_t>> ServiceableProcFiles::ModuleTags(bool sha256,
                                                                      const std::vector<uint8_t> &digest)
{
    uint64_t tags[TAGS_FILE_MAX_TAGS];
    size_t count = 0;
    // The digest goes in without its length, so it must be as long as the chosen hash needs, 32
    // bytes for SHA-256. A failed lookup gives no value, while a digest found with a count of 0
    // gives an empty vector.
    if (!ProcessBlocking_GetTags(sha256, digest.data(), tags, TAGS_FILE_MAX_TAGS, &count)) {
        return std::nullopt;
    }
    return std::vector<uint64_t>(tags, tags + count);
}

bool ServiceableProcFiles::PreventionOn()
{
    return ProcessBlocking_PreventionEnabled();
}

std::string ServiceableProcFiles::SyscallsText()
{
    char buffer[512];
    KmText text;
    KmText_Init(&text, buffer, sizeof(buffer));
    SocketCounters_Show(&text);
    return buffer;
}

bool ServiceableProcFiles::IsTagsFile(int fd) const
{
    struct stat file = {};
    if (fstat(fd, &file) != 0 || !S_ISFIFO(file.st_mode)) {
        return false;
    }
    // Inode numbers are unique only within one file system, so the device is compared too.
    return std::find(m_FifoIds.begin(), m_FifoIds.end(), std::make_pair(file.st_dev, file.st_ino)) !=
           m_FifoIds.end();
}

std::string ServiceableProcFiles::PathOf(const std::string &relative) const
{
    return m_Root + SERVICEABLE_PROC_DIRECTORY "/" + relative;
}

void ServiceableProcFiles::WriteFile(const std::string &relative, const std::string &content)
{
    std::ofstream out(PathOf(relative), std::ios::binary | std::ios::trunc);
    out << content;
    EXPECT_TRUE(out.good()) << relative;
}

void ServiceableProcFiles::Remove(const std::string &relative)
{
    const std::string path = PathOf(relative);
    {
        std::lock_guard lock(m_Lock);
        // Set before the open below: a reader woken without it would store an empty record and go
        // back to waiting.
        m_Retired.insert(path);
    }
    // A tags file's reader, waiting for a writer, takes this open as one and ends.
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(unlink(path.c_str()), 0) << relative;
    if (fd >= 0) {
        close(fd);
    }
}

void ServiceableProcFiles::LinkSignalTo(const std::string &target)
{
    // symlink() does not replace an existing name, so the plain file or an earlier link goes
    // first. The result is not checked because the name may already be missing.
    unlink(PathOf("signal").c_str());
    EXPECT_EQ(symlink(target.c_str(), PathOf("signal").c_str()), 0);
}

std::vector<uint8_t> ServiceableProcFiles::SignalBytes()
{
    // Opening follows a link set by LinkSignalTo, so the bytes are then those of its target.
    std::ifstream in(PathOf("signal"), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
