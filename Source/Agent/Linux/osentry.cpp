// tavrin-sensor: the agent daemon. It takes no options. main prepares the process, loads the
// run-time libraries, starts the agent and then becomes the signal thread; the agent stops
// through the exit handlers, so an ordinary exit from any place tears it down in one order.
#include <clocale>
#include <cstdlib>
#include <unistd.h>

#include "AgentSteps.h"
#include "DynamicLibraries.h"
#include "Lookaside.h"
#include "ProcessSetup.h"
#include "SignalLoop.h"
#include "Trace.h"
#include "entry.h"

int main()
{
    // May fail where the locale is not installed; nothing depends on it.
    setlocale(LC_CTYPE, "en_US.UTF-8");
    OpenDebugLog();
    // Registered first, so it runs last of all exit handlers.
    std::atexit(AgentSteps::ExecIfNeeded);
    RaiseCoreSizeLimit();
    sigset_t signals;
    BlockAgentSignals(&signals);
    // Lists work at their initial depth when the tuning thread cannot start.
    (void)InitializeLookasideLists();

    STATUS status = InitializeDynamicLibraries();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "unable to initialize dynamic libraries.");
    } else {
        status = MainEntry(getpid(), nullptr);
        if (QV_SUCCESS(status)) {
            RunSignalLoop(&signals);
        }
    }
    // MainEntry has already shut the agent down; _exit keeps the exit handlers from doing it
    // again. The exit status is the low byte of the status.
    CloseDynamicLibraries();
    TerminateLookasideLists();
    _exit(status);
}
