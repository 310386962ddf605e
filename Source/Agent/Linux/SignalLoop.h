// The main thread's life after start: it waits for the agent's signals one at a time.
//   SIGHUP          re-reads the agent flags, the trace file and level, and the message-log flag
//   SIGINT, SIGTERM exit with the signal number as status; the exit handlers stop the agent
//   SIGQUIT         aborts with a core dump
//   anything else   is consumed and ignored
#pragma once

#include <csignal>

// What SIGHUP refreshes.
void ReloadAgentSettings();

// Never returns: a failing sigwait leaves through exit with a failure status, so the exit
// handlers still stop the agent and the supervisor sees the failure.
[[noreturn]] void RunSignalLoop(const sigset_t *signals);
