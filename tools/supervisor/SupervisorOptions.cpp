#include "SupervisorOptions.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <syslog.h>
#include <unistd.h>

namespace {

// A decimal value that must be consumed whole; anything else counts as a missing argument.
bool ParseUnsigned(const char *text, unsigned *value)
{
    char *end = nullptr;
    errno = 0;
    unsigned long parsed = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || parsed > UINT_MAX) {
        return false;
    }
    *value = static_cast<unsigned>(parsed);
    return true;
}

} // namespace

bool ParseSupervisorOptions(int argc, char **argv, SupervisorOptions *options)
{
    // The leading ':' keeps getopt quiet and reports a missing value as ':'; every complaint
    // goes to syslog because the daemon has no terminal to write to.
    opterr = 0;
    int option;
    while ((option = getopt(argc, argv, ":n:t:")) != -1) {
        switch (option) {
        case 'n':
        case 't': {
            unsigned *target = option == 'n' ? &options->RespawnLimit : &options->RespawnWindow;
            if (!ParseUnsigned(optarg, target)) {
                syslog(LOG_ERR, "option requires an argument -- '%c'", option);
                return false;
            }
            break;
        }
        case ':':
            syslog(LOG_ERR, "option requires an argument -- '%c'", optopt);
            return false;
        default:
            syslog(LOG_ERR, "invalid option -- '%c'", optopt);
            return false;
        }
    }
    return true;
}
