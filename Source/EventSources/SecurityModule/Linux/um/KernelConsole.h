// Lines the kernel link writes to standard output as it works (KernelConsole.cpp holds the
// release's own: the current release writes none).
#pragma once

#include <cstdint>

// Before the port waits for a kernel message.
void ConsoleBeforeKernelWait();
// For every kernel message received: its id and length.
void ConsoleKernelMessage(uint64_t messageId, uint32_t length);
// For every process-exit record.
void ConsoleProcessExit(uint32_t pid, uint32_t execId);
