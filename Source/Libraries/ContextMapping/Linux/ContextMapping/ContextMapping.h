// The agent's side of the serviceable kernel module's /proc files that carry decisions: the paths
// of its directory (under the /proc root of the kernel-module host, so tests can point it at a
// private tree), and the request that signals every process of one exec context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Status.h"

// The module reports that the exec context no longer exists (and the signal was SIGKILL).
inline constexpr STATUS STATUS_QV_EXEC_CONTEXT_GONE = MakeStatus(0x00000122);

// "<proc root>tavrin_lsm_serviceable/<relative>" into the buffer; false when it does not fit.
bool ServiceableProcPath(const char *relative, char *path, size_t size);

// Writes the 8-byte request {exec id, signal} to the module's `signal` file in one write: 0 when
// written, 0x122 when the module answers ESRCH to signal 9, else 0xC00000E5 (also when the file
// cannot be opened; a missing file is not logged).
STATUS SendSignalToExecContext(uint32_t execId, uint32_t signal);
