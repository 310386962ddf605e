// Where the hardware information manager reads the machine: the CPUID instruction, sysinfo, and
// the files that lead to the SMBIOS tables (the firmware's sysfs copy, physical memory and the
// EFI system tables). Tests install their own sources; the host's are the default.
#pragma once

#include <cstdint>

struct CpuidRegisters {
    uint32_t Eax;
    uint32_t Ebx;
    uint32_t Ecx;
    uint32_t Edx;
};

struct HardwareSources {
    // CPUID of leaf.subleaf. A leaf above the processor's maximum answers whatever the processor
    // answers; callers check the maximum leaf first.
    void (*Cpuid)(uint32_t leaf, uint32_t subleaf, CpuidRegisters *registers);
    // Total memory in bytes; false when the system cannot tell (errno set).
    bool (*TotalMemory)(uint64_t *bytes);
    const char *SmbiosEntryPointPath;
    const char *SmbiosTablePath;
    // Physical memory, addressed by file offset.
    const char *PhysicalMemoryPath;
    // The EFI system tables, tried in this order.
    const char *EfiSystabPaths[2];
};

// The host's: <cpuid.h>, sysinfo, /sys/firmware/dmi/tables, /dev/mem, /sys/firmware/efi/systab
// and /proc/efi/systab.
const HardwareSources &HostHardwareSources();

// The sources in use.
const HardwareSources &CurrentHardwareSources();
// Null restores the host's. The sources must outlive their use.
void SetHardwareSources(const HardwareSources *sources);
