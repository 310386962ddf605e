// The process-wide boot id the agent introduces itself with: the kernel's boot id, as the GUID
// its text names (so "28bb77ca-..." is held as ca 77 bb 28 ...), or, where that cannot be read,
// the processor's time-stamp counter in the first 8 bytes.
#pragma once

#include <cstdint>

#include "CloudPackets.h"

inline constexpr char KERNEL_BOOT_ID_PATH[] = "/proc/sys/kernel/random/boot_id";

// Sets the boot id from the kernel's when it is still all zero.
void InitializeBootId();
void GetBootId(uint8_t (&id)[CLOUD_ID_SIZE]);
// The boot id that a file of that form gives.
void ReadBootId(const char *path, uint8_t (&id)[CLOUD_ID_SIZE]);
