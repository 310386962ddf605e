// tavrinctl's command-line model: the run state, the option table and the output rules that
// every option handler shares.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <span>
#include <vector>

#include "Status.h"

struct ControlState {
    bool Get = false;
    bool Set = false;
    bool Delete = false;
    bool Force = false;
    bool Verbose = false;
    bool Update = false;
    // Long options given; also counts down the values still to print, for the separators.
    int32_t OptionCount = 0;
};

typedef STATUS (*OptionHandler)(ControlState *state, const char *value);

inline constexpr uint32_t MODE_SET = 0x1;
inline constexpr uint32_t MODE_GET = 0x2;
inline constexpr uint32_t MODE_DELETE = 0x4;

struct ControlOption {
    bool Given;
    const char *Value;
    option LongOption;
    uint32_t Modes;
    const char *GetHelp; // also the delete help; null leaves the option out of those lists
    const char *SetHelp;
    OptionHandler Handler; // null for update, which only marks the run
};

// The option table in getopt order: an entry's getopt value is its position.
std::span<ControlOption> ControlOptionTable();

// The table's getopt_long records, ended by the empty record.
inline std::vector<option> LongOptionRecords()
{
    std::vector<option> records;
    for (const ControlOption &entry : ControlOptionTable()) {
        records.push_back(entry.LongOption);
    }
    records.push_back(option{});
    return records;
}

// The entry of a long option, or null when the table has none of that name.
inline ControlOption *FindControlOption(const char *name)
{
    for (ControlOption &entry : ControlOptionTable()) {
        if (std::strcmp(entry.LongOption.name, name) == 0) {
            return &entry;
        }
    }
    return nullptr;
}

// Prints the usage text to standard error.
void PrintUsage();

// The tool's status on any error.
inline constexpr int CONTROL_EXIT_ERROR = 255;
// Ends the run with the status: flushes the values printed and closes the settings store.
[[noreturn]] void FinishControl(int status);
// Ends the run after a refused command line: the usage, then status 255.
[[noreturn]] void FailWithUsage();

// Texts in which the tool's releases differ, defined beside the option table.
extern const char TEXT_DELETE_CID_FAILURE[];
extern const char TEXT_DELETE_AID_FAILURE[];
extern const char TEXT_DELETE_APD_FAILURE[];
extern const char TEXT_DELETE_APH_FAILURE[];
extern const char TEXT_DELETE_APP_FAILURE[];
extern const char TEXT_DELETE_FKM_FAILURE[];
extern const char TEXT_WRITE_APP_FAILURE[]; // %s: the value given
extern const char TEXT_VERSION_CONVERSION_FAILURE[];
// Whether the version line ends with a separator like every other value line.
extern const bool VERSION_LINE_TAKES_SEPARATOR;

// True when the run prints values: get mode, or -v in the other modes.
inline bool PrintsValues(const ControlState *state)
{
    return state->Get || state->Verbose;
}

// Ends one printed value: ".\n" after the last one, ", " between them.
inline void PrintSeparator(ControlState *state)
{
    std::fputs(state->OptionCount == 1 ? ".\n" : ", ", stdout);
    state->OptionCount--;
}
