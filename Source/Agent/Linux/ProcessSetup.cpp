/*
 * Sets the core limits and the signal mask; BlockAgentSignals hands its caller the very set it
 * blocks, so the mask and the set later given to sigwait cannot differ.
 */
#include "ProcessSetup.h"

#include <cerrno>
#include <pthread.h>
#include <sys/resource.h>

#include "Trace.h"

void RaiseCoreSizeLimit()
{
    const rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &unlimited) != 0) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Cannot set an unlimited core size: %!ERRNO!", errno);
    }
}

void GetAgentSignalSet(sigset_t *signals)
{
    sigfillset(signals);
    // The result of a hardware fault is undefined while its signal is blocked.
    for (int fault : {SIGILL, SIGABRT, SIGFPE, SIGSEGV, SIGBUS}) {
        sigdelset(signals, fault);
    }
}

void BlockAgentSignals(sigset_t *signals)
{
    GetAgentSignalSet(signals);
    pthread_sigmask(SIG_SETMASK, signals, nullptr);
}
