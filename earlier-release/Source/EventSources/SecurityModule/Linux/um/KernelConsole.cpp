/*
 * Prints progress lines to standard output, converting each number to the signed type its format
 * expects.
 */
#include "KernelConsole.h"

#include <cstdio>

void ConsoleBeforeKernelWait()
{
    std::puts("recv...");
}

void ConsoleKernelMessage(uint64_t messageId, uint32_t length)
{
    std::printf("kernel msg gid=%ld len=%d\n", long(messageId), int(length));
}

void ConsoleProcessExit(uint32_t pid, uint32_t execId)
{
    std::printf("exit: tgid=%d execid=%d\n", int(pid), int(execId));
}
