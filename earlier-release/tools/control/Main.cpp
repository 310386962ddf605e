// tavrinctl of the earlier release: reads, sets and deletes the agent's persistent settings.
//   tavrinctl -g GET_OPTIONS | -s [ -f ] SET_OPTIONS | -d [ -f ] DEL_OPTIONS   [-v]
// One parser makes every check itself, in a fixed order, and then carries the options out in a
// fixed order of its own. Exits 0 on success and 255 on any error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <vector>

#include "ControlHandlers.h"
#include "ControlTool.h"
#include "SimpleStore.h"
#include "Trace.h"

namespace {

// Options whose repetition is refused; the others may repeat silently.
constexpr const char *SINGLE_OPTIONS[] = {"cid", "aid", "apd", "aph", "app", "fkm", "feature", "trace"};
// Options that take no value in get and delete mode, checked in this order.
constexpr const char *VALUELESS_OUTSIDE_SET[] = {"cid", "aid", "apd", "aph", "app", "fkm"};
constexpr const char *NOT_DELETABLE[] = {"version", "rfm-state", "message-log"};
// The set mode's checks, in order: an option that needs a value, or one that set mode refuses.
struct SetCheck {
    const char *Name;
    bool Refused;
};
constexpr SetCheck SET_CHECKS[] = {{"cid", false},      {"aid", true},         {"apd", false},
                                   {"aph", false},      {"app", false},        {"fkm", false},
                                   {"trace", false},    {"feature", false},    {"version", true},
                                   {"rfm-state", true}, {"message-log", false}};
// The order the options are carried out in; trace and feature cannot be deleted.
constexpr const char *RUN_ORDER[] = {"cid",     "aid",   "apd",     "aph",       "app",        "fkm",
                                     "feature", "trace", "version", "rfm-state", "message-log"};
constexpr const char *NO_DELETE_OPERATION[] = {"trace", "feature"};

template <size_t N> bool Names(const char *const (&names)[N], const char *name)
{
    for (const char *entry : names) {
        if (std::strcmp(entry, name) == 0) {
            return true;
        }
    }
    return false;
}

const ControlOption &Option(const char *name)
{
    return *FindControlOption(name);
}

void ParseCommandLine(int argc, char **argv, ControlState *state)
{
    std::span<ControlOption> table = ControlOptionTable();
    std::vector<option> longOptions = LongOptionRecords();
    int selected;
    while ((selected = getopt_long(argc, argv, "sgdfv", longOptions.data(), nullptr)) != -1) {
        switch (selected) {
        case 's':
            state->Set = true;
            continue;
        case 'g':
            state->Get = true;
            continue;
        case 'd':
            state->Delete = true;
            continue;
        case 'f':
            state->Force = true;
            continue;
        case 'v':
            state->Verbose = true;
            continue;
        default:
            break;
        }
        if (selected < 0 || size_t(selected) >= table.size()) {
            // getopt has said what it did not accept.
            FailWithUsage();
        }
        ControlOption &entry = table[selected];
        const char *name = entry.LongOption.name;
        if (std::strcmp(name, "sensor-version") == 0) {
            FailWithUsage();
        }
        if (entry.Given && Names(SINGLE_OPTIONS, name)) {
            std::fprintf(stderr, "--%s specified more than once\n", name);
            FailWithUsage();
        }
        if (!entry.Given && std::strcmp(name, "update") != 0) {
            state->OptionCount++;
        }
        entry.Given = true;
        entry.Value = optarg;
    }
    state->Update = Option("update").Given;
}

void CheckCommandLine(int argc, char **argv, const ControlState &state)
{
    if (optind < argc) {
        std::fprintf(stderr, "unsupported non-option argument '%s'\n", argv[optind]);
        FailWithUsage();
    }
    int modes = int(state.Get) + int(state.Set) + int(state.Delete);
    if (modes > 1) {
        std::fputs("-g and -s and -d are mutually exclusive\n", stderr);
        FailWithUsage();
    }
    if (modes == 0) {
        std::fputs("-g or -s or -d must be specified\n", stderr);
        FailWithUsage();
    }
    if (state.OptionCount == 0) {
        std::fputs("no options\n", stderr);
        FailWithUsage();
    }
    if (!state.Set) {
        for (const char *name : VALUELESS_OUTSIDE_SET) {
            if (Option(name).Given && Option(name).Value != nullptr) {
                std::fprintf(stderr, "--%s does not take a value\n", name);
                FailWithUsage();
            }
        }
    }
    if (state.Delete) {
        for (const char *name : NOT_DELETABLE) {
            if (Option(name).Given) {
                std::fprintf(stderr, "-d with --%s is not supported\n", name);
                FailWithUsage();
            }
        }
    }
    if (state.Set) {
        for (const SetCheck &check : SET_CHECKS) {
            const ControlOption &entry = Option(check.Name);
            if (!entry.Given) {
                continue;
            }
            if (check.Refused) {
                std::fprintf(stderr, "-s with --%s is not supported\n", check.Name);
                FailWithUsage();
            }
            if (entry.Value == nullptr) {
                std::fprintf(stderr, "--%s requires a value\n", check.Name);
                FailWithUsage();
            }
        }
    }
}

void RunOptions(ControlState *state)
{
    for (const char *name : RUN_ORDER) {
        const ControlOption &entry = Option(name);
        if (!entry.Given) {
            continue;
        }
        if (state->Delete && Names(NO_DELETE_OPERATION, name)) {
            std::fprintf(stderr, "--%s does not support the delete operation\n", name);
            FinishControl(CONTROL_EXIT_ERROR);
        }
        STATUS status = entry.Handler(state, entry.Value);
        if (status == STATUS_INVALID_PARAMETER) {
            FailWithUsage();
        }
        if (QV_FAILED(status)) {
            FinishControl(CONTROL_EXIT_ERROR);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    OpenControlLog();
    if (QV_FAILED(InitializeSimpleStore())) {
        std::fputs("unable to initialize simple store\n", stderr);
        FinishControl(CONTROL_EXIT_ERROR);
    }
    ControlState state;
    ParseCommandLine(argc, argv, &state);
    CheckCommandLine(argc, argv, state);
    RunOptions(&state);
    FinishControl(EXIT_SUCCESS);
}
