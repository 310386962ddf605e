/*
 * Holds the table of tavrinctl's options and prints the usage text from it. An entry joins the
 * getopt_long record, the modes that accept the option, its help fragments and its handler.
 * ControlOptionTable hands out the table itself, not a copy, so what callers change in an entry
 * stays changed. PrintUsage goes through the same table once per mode, so a new entry shows up in
 * the usage without further code.
 */
#include <cstdio>

#include "ControlHandlers.h"
#include "ControlTool.h"

namespace {

// With optional_argument, getopt_long takes a value only when it is attached, as in --app=8080; in
// "--app 8080" the option gets no value.
constexpr int OPTIONAL = optional_argument;

// The getopt_long record returns the entry's own index, so index must be the entry's position.
constexpr ControlOption MakeOption(const char *name, int index, int argument, uint32_t modes,
                                   const char *getHelp, const char *setHelp, OptionHandler handler)
{
    // The null flag pointer is what makes getopt_long return the index instead of storing it
    // through a pointer.
    return ControlOption{false,   nullptr, option{name, argument, nullptr, index}, modes, getHelp,
                         setHelp, handler};
}

// An entry inserted in the middle means renumbering those after it. Two entries differ from the
// rest: fkm works in all three modes but has no help text, so the usage omits it, and update has
// no handler, so a caller must test for null before calling.
ControlOption g_ControlOptions[] = {
    MakeOption("cid", 0, OPTIONAL, MODE_SET | MODE_GET | MODE_DELETE, " for CustomerId",
               "=\"{<uuid string>}\"", HandleCid),
    MakeOption("aid", 1, OPTIONAL, MODE_GET | MODE_DELETE, " for AgentId", nullptr, HandleAid),
    MakeOption("apd", 2, OPTIONAL, MODE_SET | MODE_GET | MODE_DELETE, " for App Proxy Disable",
               "=true | --apd=false", HandleApd),
    MakeOption("aph", 3, OPTIONAL, MODE_SET | MODE_GET | MODE_DELETE, " for App Proxy Host",
               "=<app proxy host name>", HandleAph),
    MakeOption("app", 4, OPTIONAL, MODE_SET | MODE_GET | MODE_DELETE, " for App Proxy Port",
               "=<app proxy port>", HandleApp),
    MakeOption("rfm-state", 5, OPTIONAL, MODE_GET,
               " for indicating whether the sensor is in Reduced Functionality Mode", nullptr,
               HandleRfmState),
    MakeOption("trace", 6, OPTIONAL, MODE_SET | MODE_GET | MODE_DELETE,
               " for determining the configured trace level", "=[none|err|warn|info|debug]", HandleTrace),
    MakeOption("feature", 7, OPTIONAL, MODE_SET | MODE_GET,
               " to determine the configured sensor feature flags",
               "=[none,[enableLog[,disableLogBuffer[,disableOsfm[,emulateUpdate]]]]]", HandleFeature),
    MakeOption("fkm", 8, OPTIONAL, MODE_SET | MODE_GET | MODE_DELETE, nullptr, nullptr, HandleFkm),
    MakeOption("version", 9, OPTIONAL, MODE_GET, " for version of sensor currently running", nullptr,
               HandleVersion),
    MakeOption("update", 10, no_argument, MODE_SET, nullptr,
               " SIGHUP the sensor for immediate trace/feature update", nullptr),
    MakeOption("message-log", 11, OPTIONAL, MODE_SET | MODE_GET, " for logging messages to disk",
               "=true | --message-log=false", HandleMessageLog),
    MakeOption("billing", 12, OPTIONAL, MODE_SET | MODE_GET | MODE_DELETE,
               " to configure the sensor billing type", "=[default|metered]", HandleBilling),
    MakeOption("tags", 13, OPTIONAL, MODE_SET | MODE_GET | MODE_DELETE, " for sensor grouping tags",
               "=<comma separated list of tags for sensor grouping> (allowed characters: all alphanumerics, "
               "'/', '-', '_', and ',')",
               HandleTags),
};

} // namespace

// These constants are visible to other sources because ControlTool.h declares them extern first; a
// namespace-scope const would otherwise be local to this one.
const char TEXT_DELETE_CID_FAILURE[] = "Could not delete CID from config file\n";
const char TEXT_DELETE_AID_FAILURE[] = "Could not delete AID from config file\n";
const char TEXT_DELETE_APD_FAILURE[] = "Could not delete application proxy disable from config file\n";
const char TEXT_DELETE_APH_FAILURE[] = "Could not delete application proxy host from config file\n";
const char TEXT_DELETE_APP_FAILURE[] = "Could not delete application proxy port from config file\n";
const char TEXT_DELETE_FKM_FAILURE[] = "Could not delete fuzzy kernel match from config file\n";
// This text holds a conversion and needs a printf call with the value, while the delete texts can
// go through fputs.
const char TEXT_WRITE_APP_FAILURE[] = "Could not write application proxy port \"%s\" to config\n";
const char TEXT_VERSION_CONVERSION_FAILURE[] = "could not convert version string to ansi\n";
// The version line takes no separator and does not count as a printed value.
const bool VERSION_LINE_TAKES_SEPARATOR = false;

std::span<ControlOption> ControlOptionTable()
{
    // The span covers a static array, so pointers to its entries stay valid for the whole run.
    return g_ControlOptions;
}

namespace {

// An entry is listed when it accepts the mode and has the chosen help text. For cid the get list
// shows "--cid for CustomerId", while the set list shows the expected value form.
void PrintOptionList(const char *listName, uint32_t mode, bool setHelp)
{
    std::fprintf(stderr, "where %s := { ", listName);
    // Tracks the first entry printed, not the first in the table, so skipped entries leave no
    // stray separator.
    bool first = true;
    for (const ControlOption &entry : g_ControlOptions) {
        const char *help = setHelp ? entry.SetHelp : entry.GetHelp;
        if ((entry.Modes & mode) == 0 || help == nullptr) {
            continue;
        }
        std::fprintf(stderr, "%s--%s%s", first ? "" : " |\n                       ", entry.LongOption.name,
                     help);
        first = false;
    }
    std::fputs(" }\n", stderr);
}

} // namespace

void PrintUsage()
{
    std::fputs("Usage: tavrinctl -g GET_OPTIONS\n"
               "       tavrinctl -s [ -f ] SET_OPTIONS\n"
               "       tavrinctl -d [ -f ] DEL_OPTIONS\n",
               stderr);
    PrintOptionList("GET_OPTIONS", MODE_GET, false);
    PrintOptionList("SET_OPTIONS", MODE_SET, true);
    // Deletion has no help text of its own and reuses the get texts.
    PrintOptionList("DEL_OPTIONS", MODE_DELETE, false);
}
