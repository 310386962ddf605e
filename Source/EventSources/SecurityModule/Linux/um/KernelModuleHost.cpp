#include "KernelModuleHost.h"

#include <atomic>
#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<KernelModuleHost *> g_Host{nullptr};

int ErrnoOf(long result)
{
    return result == 0 ? 0 : errno;
}

} // namespace

int KernelModuleHost::Uname(struct utsname *name)
{
    return ErrnoOf(uname(name));
}

// The C library has no wrappers for the two module calls.
int KernelModuleHost::InitModule(const void *image, size_t size, const char *parameters)
{
    return ErrnoOf(syscall(SYS_init_module, image, size, parameters));
}

int KernelModuleHost::DeleteModule(const char *name, unsigned int flags)
{
    return ErrnoOf(syscall(SYS_delete_module, name, flags));
}

KernelModuleHost &GetKernelModuleHost()
{
    // Never destroyed: the agent's exit handlers (the policy manager's stop) still use it after
    // the process's static objects have begun to go.
    static KernelModuleHost &system = *new KernelModuleHost;
    KernelModuleHost *host = g_Host.load(std::memory_order_acquire);
    return host != nullptr ? *host : system;
}

void SetKernelModuleHost(KernelModuleHost *host)
{
    g_Host.store(host, std::memory_order_release);
}
