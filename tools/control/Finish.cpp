// How a tavrinctl run ends: the values printed so far flushed and the settings store closed.
#include <cstdio>
#include <cstdlib>

#include "ControlTool.h"
#include "SimpleStore.h"

void FinishControl(int status)
{
    std::fflush(stdout);
    CloseSimpleStore();
    std::exit(status);
}

void FailWithUsage()
{
    std::fflush(stdout);
    PrintUsage();
    FinishControl(CONTROL_EXIT_ERROR);
}
