/*
 * Supplies the host's way of reading CPUID, memory size and firmware paths, and holds the one
 * process-wide pointer that decides whether readers get these or an installed replacement.
 */
#include "HardwareSources.h"

#include <cpuid.h>
#include <sys/sysinfo.h>

#include <atomic>

namespace {
void HostCpuid(uint32_t leaf, uint32_t subleaf, CpuidRegisters *registers)
{
    __cpuid_count(leaf, subleaf, registers->Eax, registers->Ebx, registers->Ecx, registers->Edx);
}

bool HostTotalMemory(uint64_t *bytes)
{
    struct sysinfo info {};
    // The total is counted in units of mem_unit bytes: 262144 units of 4096 give 1 GiB.
    if (sysinfo(&info) != 0) {
        return false;
    }
    *bytes = static_cast<uint64_t>(info.totalram) * info.mem_unit;
    return true;
}

const HardwareSources g_HostSources = {
    HostCpuid,
    HostTotalMemory,
    "/sys/firmware/dmi/tables/smbios_entry_point",
    "/sys/firmware/dmi/tables/DMI",
    "/dev/mem",
    {"/sys/firmware/efi/systab", "/proc/efi/systab"},
};

std::atomic<const HardwareSources *> g_Sources{&g_HostSources};
} // namespace

const HardwareSources &HostHardwareSources()
{
    return g_HostSources;
}

const HardwareSources &CurrentHardwareSources()
{
    return *g_Sources.load(std::memory_order_acquire);
}

void SetHardwareSources(const HardwareSources *sources)
{
    // Null is swapped for the host's sources before the store, so CurrentHardwareSources can
    // dereference without a check.
    g_Sources.store(sources != nullptr ? sources : &g_HostSources, std::memory_order_release);
}
