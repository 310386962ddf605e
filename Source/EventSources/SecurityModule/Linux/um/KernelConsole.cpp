/*
 * Gives the kernel link's console hooks empty bodies, so calls print nothing.
 */
#include "KernelConsole.h"

void ConsoleBeforeKernelWait() {}

void ConsoleKernelMessage(uint64_t, uint32_t) {}

void ConsoleProcessExit(uint32_t, uint32_t) {}
