// Finds and copies the machine's SMBIOS structure table: the firmware's copy under sysfs when the
// kernel offers one, else physical memory, located through the EFI system tables or by scanning
// the BIOS area at 0xF0000 for an entry point. Tables are at most 0xFFFF bytes, also those a
// 64-bit entry point declares larger.
#pragma once

#include <cstdint>

#include "HardwareSources.h"
#include "Status.h"

// With a null buffer, or one smaller than the table, 0xC0000023 and *size the table's size.
// Otherwise the table is copied and *size is the number of bytes copied (a short read shortens
// it). 0xC0000225: no SMBIOS found; 0xC0000059: an entry point with neither anchor; 0xC0000004:
// an entry point whose length byte is wrong; 0xC0000001: a source that cannot be read.
STATUS ReadSmbiosTable(const HardwareSources &sources, uint8_t *buffer, uint32_t *size);
