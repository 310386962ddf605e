// The loader's view of the running system: the kernel calls it makes (uname, init_module,
// delete_module) and the roots of the trees it reads and writes (/proc and /lib/modules). The
// system's own host is the default; tests and the guest driver install another one to watch the
// calls or to point the loader at a private tree.
#pragma once

#include <cstddef>
#include <sys/utsname.h>

class KernelModuleHost {
public:
    virtual ~KernelModuleHost() = default;

    // Each call returns 0 or the errno value of the failure.
    virtual int Uname(struct utsname *name);
    virtual int InitModule(const void *image, size_t size, const char *parameters);
    virtual int DeleteModule(const char *name, unsigned int flags);

    // Directory roots, each ending in '/'.
    virtual const char *ProcRoot() const { return "/proc/"; }
    virtual const char *LibModulesRoot() const { return "/lib/modules/"; }
};

// The host the loader uses now; SetKernelModuleHost(nullptr) restores the system's own.
KernelModuleHost &GetKernelModuleHost();
void SetKernelModuleHost(KernelModuleHost *host);
