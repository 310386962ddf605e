/*
 * Takes blocked signals with sigwait and acts on them as ordinary thread code, so the actions may
 * log, read settings and call exit, which an asynchronous handler could not do.
 */
#include "SignalLoop.h"

#include <cstdlib>

#include "AgentFlags.h"
#include "AgentGlobals.h"
#include "Trace.h"

void ReloadAgentSettings()
{
    uint32_t flags = 0;
    STATUS status = GetAgentFlags(&flags);
    const char *errorLog = (flags & AGENT_FLAG_ENABLE_LOG) != 0 ? "ON" : "OFF";
    if (QV_SUCCESS(status)) {
        QV_TRACE(TRACE_INFO, FAC_AGENT, "AFLAGS updated to %x. error_log is now %s", flags, errorLog);
    } else {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "AFLAGS updated with error %!STATUS! to %x. error_log is now %s",
                 status, flags, errorLog);
    }
    ReopenDebugLog();
    ReadMessageLogFlag();
}

// The set must already be blocked in every thread, or a signal may take its default action instead
// of arriving here.
void RunSignalLoop(const sigset_t *signals)
{
    for (;;) {
        int signal = 0;
        // sigwait returns the error number and does not set errno.
        int error = sigwait(signals, &signal);
        if (error != 0) {
            QV_TRACE(TRACE_ERROR, FAC_AGENT, "sigwait %!ERRNO!", error);
            std::exit(EXIT_FAILURE);
        }
        switch (signal) {
        case SIGHUP:
            ReloadAgentSettings();
            break;
        case SIGINT:
        case SIGTERM:
            std::exit(signal);
        case SIGQUIT:
            QV_TRACE(TRACE_ERROR, FAC_AGENT, "caught SIGQUIT, generating core dump.");
            // abort raises SIGABRT, which the mask leaves open, and skips the exit handlers.
            std::abort();
        default:
            break;
        }
    }
}
