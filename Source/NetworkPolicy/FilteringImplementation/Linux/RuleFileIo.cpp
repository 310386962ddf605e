/*
 * Wraps the system calls on a file in virtual methods, so that another object can take their place
 * at run time. GetRuleFileIo returns the object SetRuleFileIo stored last, or g_SystemIo by
 * default. Pread and Write repeat a call that a signal interrupted; short counts go back to the
 * caller as they are.
 */
#include "RuleFileIo.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "KernelModuleHost.h"
#include "KernelModuleLoader.h"

namespace {
RuleFileIo g_SystemIo;
std::atomic<RuleFileIo *> g_Io{&g_SystemIo};
} // namespace

int RuleFileIo::Open(const char *path, int flags)
{
    return open(path, flags | O_CLOEXEC);
}

ssize_t RuleFileIo::Pread(int file, void *buffer, size_t size, off_t offset)
{
    ssize_t got;
    do {
        got = pread(file, buffer, size, offset);
    } while (got < 0 && errno == EINTR);
    return got;
}

ssize_t RuleFileIo::Write(int file, const void *buffer, size_t size)
{
    ssize_t written;
    do {
        written = write(file, buffer, size);
    } while (written < 0 && errno == EINTR);
    return written;
}

void RuleFileIo::Close(int file)
{
    close(file);
}

RuleFileIo &GetRuleFileIo()
{
    return *g_Io.load(std::memory_order_acquire);
}

// The pointer is borrowed, so io must outlive its use here.
void SetRuleFileIo(RuleFileIo *io)
{
    g_Io.store(io != nullptr ? io : &g_SystemIo, std::memory_order_release);
}

std::string NetworkRulesPath()
{
    return std::string(GetKernelModuleHost().ProcRoot()) + KM_CONTAINMENT_MODULE + "/rules";
}
