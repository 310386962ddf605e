/*
 * Hands the process-wide hardware sources a copy of the host's with its SMBIOS paths redirected;
 * the copy is static because its address is passed on.
 */
#include "MachineWithoutSmbios.h"

#include "HardwareSources.h"

void UseMachineWithoutSmbios()
{
    static HardwareSources withoutSmbios = [] {
        HardwareSources sources = HostHardwareSources();
        sources.SmbiosEntryPointPath = "/nonexistent/smbios_entry_point";
        sources.PhysicalMemoryPath = "/dev/zero";
        sources.EfiSystabPaths[0] = sources.EfiSystabPaths[1] = "/nonexistent/systab";
        return sources;
    }();
    SetHardwareSources(&withoutSmbios);
}
