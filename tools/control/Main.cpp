// tavrinctl: reads, sets and deletes the agent's persistent settings.
//   tavrinctl -g GET_OPTIONS | -s [ -f ] SET_OPTIONS | -d [ -f ] DEL_OPTIONS   [-v]
// Exits 0 on success and 255 on any error.
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <vector>

#include "ControlHandlers.h"
#include "ControlTool.h"
#include "SimpleStore.h"
#include "Trace.h"

namespace {

// The mode switches: each letter sets one flag of the run.
struct ModeSwitch {
    // The getopt return value that selects this entry, so it must also appear in the "sgdfv"
    // string in ParseCommandLine. A letter found only in that string is accepted by getopt but
    // then ends in the usage text.
    int Letter;
    // A pointer to member, so the constant table can name a field before any ControlState exists.
    // ParseCommandLine applies it with state->*flag.
    bool ControlState::*Flag;
};

constexpr ModeSwitch MODE_SWITCHES[] = {{'s', &ControlState::Set},
                                        {'g', &ControlState::Get},
                                        {'d', &ControlState::Delete},
                                        {'f', &ControlState::Force},
                                        {'v', &ControlState::Verbose}};

// The flag a switch letter sets, or null for anything getopt did not accept.
bool ControlState::*FlagOfSwitch(int letter)
{
    for (const ModeSwitch &entry : MODE_SWITCHES) {
        if (entry.Letter == letter) {
            return entry.Flag;
        }
    }
    return nullptr;
}

// Reads the switches and options into the state and the option table.
void ParseCommandLine(int argc, char **argv, ControlState *state)
{
    std::span<ControlOption> table = ControlOptionTable();
    std::vector<option> longOptions = LongOptionRecords();
    int selected;
    while ((selected = getopt_long(argc, argv, "sgdfv", longOptions.data(), nullptr)) != -1) {
        // A long option comes back as its index in the table, and a switch as its character code.
        // The two ranges must not meet: getopt's '?' is 63, so the table can hold at most 63
        // entries before an error would be taken for an option.
        if (selected >= 0 && size_t(selected) < table.size()) {
            ControlOption &entry = table[selected];
            if (entry.Given) {
                std::fprintf(stderr, "ERROR: --%s specified more than once\n", entry.LongOption.name);
                FailWithUsage();
            }
            entry.Given = true;
            // Points into argv or is null when the option came without a value; RunOptions decides
            // whether null is acceptable.
            entry.Value = optarg;
            state->OptionCount++;
            continue;
        }
        bool ControlState::*flag = FlagOfSwitch(selected);
        if (flag == nullptr) {
            // getopt has said what it did not accept.
            FailWithUsage();
        }
        // A null flag must not get this far, so the check above relies on FailWithUsage not
        // returning.
        state->*flag = true;
    }
    // Read after the loop so that --update counts wherever it stands on the command line. The
    // result is dereferenced unchecked, so the table must keep an "update" entry.
    state->Update = FindControlOption("update")->Given;
}

// Meaningful only once exactly one mode is known to be set: with none it would answer 'd'.
// CheckCommandLine therefore counts the modes before it uses the letter.
char ModeLetter(const ControlState &state)
{
    return state.Get ? 'g' : state.Set ? 's' : 'd';
}

void CheckCommandLine(int argc, char **argv, const ControlState &state)
{
    if (optind < argc) {
        std::fprintf(stderr, "ERROR: unsupported non-option argument '%s'\n", argv[optind]);
        FailWithUsage();
    }
    int modes = int(state.Get) + int(state.Set) + int(state.Delete);
    if (modes == 0) {
        std::fputs("ERROR: -g or -s or -d must be specified\n", stderr);
        FailWithUsage();
    }
    if (modes > 1) {
        std::fputs("ERROR: -g and -s and -d are mutually exclusive\n", stderr);
        FailWithUsage();
    }
    if (state.OptionCount == 0) {
        std::fprintf(stderr, "ERROR: no options specified for -%c  \n", ModeLetter(state));
        FailWithUsage();
    }
}

uint32_t ModeBit(const ControlState &state)
{
    return state.Get ? MODE_GET : state.Set ? MODE_SET : MODE_DELETE;
}

// Options run in table order, not in command-line order. The first failure ends the run, and what
// earlier options stored stays stored.
void RunOptions(ControlState *state)
{
    for (ControlOption &entry : ControlOptionTable()) {
        if (!entry.Given) {
            continue;
        }
        if ((entry.Modes & ModeBit(*state)) == 0) {
            std::fprintf(stderr, "ERROR: -%c with --%s is not supported.\n", ModeLetter(*state),
                         entry.LongOption.name);
            FailWithUsage();
        }
        if (entry.Handler == nullptr) {
            continue;
        }
        // Handlers pass the value straight to strcmp or strlen when setting, so null is stopped
        // here. A get or delete may go on without one.
        if (state->Set && entry.Value == nullptr) {
            std::fprintf(stderr, "ERROR: --%s requires a value\n", entry.LongOption.name);
            FailWithUsage();
        }
        STATUS status = entry.Handler(state, entry.Value);
        if (QV_FAILED(status)) {
            std::fprintf(stderr, "ERROR: failed to process the option --%s\n", entry.LongOption.name);
            // Only this exact status brings up the usage text; any other failure exits with the
            // error code alone.
            if (status == STATUS_INVALID_PARAMETER) {
                FailWithUsage();
            }
            FinishControl(CONTROL_EXIT_ERROR);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    OpenControlLog();
    // The handlers need the store, so it is opened first. A store failure is therefore reported
    // even when the command line is wrong too.
    if (QV_FAILED(InitializeSimpleStore())) {
        std::fputs("ERROR: unable to initialize simple store\n", stderr);
        FinishControl(CONTROL_EXIT_ERROR);
    }
    ControlState state;
    ParseCommandLine(argc, argv, &state);
    CheckCommandLine(argc, argv, state);
    RunOptions(&state);
    FinishControl(EXIT_SUCCESS);
}
