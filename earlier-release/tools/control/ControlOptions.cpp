/*
 * Supplies the control tool's option table, failure texts and usage text. The parser receives the
 * table as a span, indexes it with the number getopt returns, and stores in that entry whether the
 * option was given and its value. The checks and the run step then read those marks, and the run
 * step calls the entry's handler. The table is thus shared, writable state that must be filled by
 * parsing before anything is checked or run.
 */
#include <cstdio>

#include "ControlHandlers.h"
#include "ControlTool.h"

namespace {

// Every option takes an optional value (--name=value), update included; the getopt value of an
// entry is its position. The parser checks the options itself, so the table carries no modes
// and no help: the usage is one fixed text.
constexpr ControlOption MakeOption(const char *name, int index, OptionHandler handler)
{
    // With optional_argument, getopt_long takes a value only when joined by '='; in "--cid X" the
    // X is left as a non-option argument, which the command-line check refuses. The null flag
    // pointer makes getopt_long return index itself.
    return ControlOption{false,   nullptr, option{name, optional_argument, nullptr, index}, 0, nullptr,
                         nullptr, handler};
}

// Each index must equal the entry's position: --trace returns 6 and the parser then reads element
// 6. Indexes must also stay below 100, the code of 'd', or they would be taken for a mode letter.
// The two entries without a handler are never run: update only sets a state flag, and
// sensor-version ends in the usage text during parsing.
ControlOption g_ControlOptions[] = {
    MakeOption("cid", 0, HandleCid),
    MakeOption("aid", 1, HandleAid),
    MakeOption("apd", 2, HandleApd),
    MakeOption("aph", 3, HandleAph),
    MakeOption("app", 4, HandleApp),
    MakeOption("fkm", 5, HandleFkm),
    MakeOption("trace", 6, HandleTrace),
    MakeOption("feature", 7, HandleFeature),
    MakeOption("update", 8, nullptr),
    MakeOption("version", 9, HandleVersion),
    MakeOption("sensor-version", 10, nullptr),
    MakeOption("rfm-state", 11, HandleRfmState),
    MakeOption("message-log", 12, HandleMessageLog),
};

} // namespace

const char TEXT_DELETE_CID_FAILURE[] = "Could not delete CID from config file";
const char TEXT_DELETE_AID_FAILURE[] = "Could not delete AID from config file";
const char TEXT_DELETE_APD_FAILURE[] = "Could not delete application proxy disable from config file";
const char TEXT_DELETE_APH_FAILURE[] = "Could not delete application proxy host from config file";
const char TEXT_DELETE_APP_FAILURE[] = "Could not delete application proxy port from config file";
const char TEXT_DELETE_FKM_FAILURE[] = "Could not delete fuzzy kernel match from config file";
// Unlike the delete texts above, this one is a format string and needs exactly one string
// argument, the port as text.
const char TEXT_WRITE_APP_FAILURE[] = "Could not write application proxy port \"%s\" to config";
const char TEXT_VERSION_CONVERSION_FAILURE[] = "could not convert version string to ansi";
// The version line is a value line like the others: counted, and ended by its separator.
const bool VERSION_LINE_TAKES_SEPARATOR = true;

std::span<ControlOption> ControlOptionTable()
{
    return g_ControlOptions;
}

void PrintUsage()
{
    // This text is not built from the table, so a new or renamed option must be edited here too.
    // It goes to stderr, keeping stdout free of it.
    std::fputs("Usage: tavrinctl -g GET_OPTIONS\n"
               "       tavrinctl -s [ -f ] SET_OPTIONS\n"
               "       tavrinctl -d [ -f ] DEL_OPTIONS\n"
               "where GET_OPTIONS := { --cid for CustomerId |\n"
               "                       --aid for AgentId |\n"
               "                       --apd for App Proxy Disable |\n"
               "                       --aph for App Proxy Host |\n"
               "                       --app for App Proxy Port |\n"
               "                       --rfm-state for indicating whether the sensor is in Reduced "
               "Functionality Mode |\n"
               "                       --trace for determining the configured trace level |\n"
               "                       --feature to determine the configured sensor feature flags |\n"
               "                       --version for version of sensor currently running |\n"
               "                       --message-log for logging messages to disk }\n"
               "where SET_OPTIONS := { --cid=\"{<uuid string>}\" |\n"
               "                       --apd=true | --apd=false |\n"
               "                       --aph=<app proxy host name> |\n"
               "                       --app=<app proxy port> |\n"
               "                       --trace=[none|err|warn|info|debug] |\n"
               "                       --update SIGHUP the sensor for immediate trace/feature update |\n"
               "                       --message-log for logging messages to disk |\n"
               "                       --feature=[none[,enableLog[,disableLogBuffer]]] |\n"
               "where DEL_OPTIONS := { --cid for CustomerId |\n"
               "                       --aid for AgentId |\n"
               "                       --apd for App Proxy Disable |\n"
               "                       --aph for App Proxy Host |\n"
               "                       --app for App Proxy Port |\n",
               stderr);
}
