// What main prepares before anything else runs: an unlimited core size, and the signal mask
// that every later thread inherits, so only the main thread takes signals (through sigwait).
#pragma once

#include <csignal>

// Raises both core-size limits to unlimited. Without the privilege to raise the hard limit
// (containers) the failure is logged and the process goes on with what it has.
void RaiseCoreSizeLimit();

// Every signal but the synchronous faults (SIGILL, SIGABRT, SIGFPE, SIGSEGV, SIGBUS): the set
// the process blocks and main waits on.
void GetAgentSignalSet(sigset_t *signals);

// Makes that set the whole mask of the calling thread, replacing whatever the starter left
// blocked: a supervisor that blocked everything must not keep the faults blocked too.
void BlockAgentSignals(sigset_t *signals);
