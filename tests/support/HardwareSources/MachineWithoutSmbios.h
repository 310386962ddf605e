// Makes the hardware information manager see this machine's processor and memory but no SMBIOS
// at all (no sysfs copy, no EFI system table, physical memory reading as zeros), so a test that
// starts the agent gets the same trace whatever firmware tables the host offers.
#pragma once

void UseMachineWithoutSmbios();
