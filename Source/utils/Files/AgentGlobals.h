// The agent's process-wide record beside its flag word (AgentFlags.h): the main thread, the one
// thread that takes signals, and the message-log flag that SIGHUP re-reads and the kernel link
// consults.
#pragma once

#include <atomic>
#include <cstdint>
#include <sys/types.h>

// Stored by the agent's entry before anything reads the flags; 0 until then.
extern std::atomic<pid_t> g_MainThreadId;
// Non-zero turns the raw kernel-message log on.
extern std::atomic<uint8_t> g_MessageLogEnabled;

// Reads "MessageLog" (one byte) from the settings store into g_MessageLogEnabled; a value that
// cannot be read as one byte turns the flag off.
void ReadMessageLogFlag();
