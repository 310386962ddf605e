// tavrinctl's command-line model: the run state, the option table and the output rules that
// every option handler shares.
#pragma once

#include <cstdint>
#include <getopt.h>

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

inline constexpr int CONTROL_OPTION_COUNT = 14;
inline constexpr int OPTION_UPDATE = 10;
extern ControlOption g_ControlOptions[CONTROL_OPTION_COUNT];

// Prints the usage text to standard error.
void PrintUsage();

// True when the run prints values: get mode, or -v in the other modes.
inline bool PrintsValues(const ControlState *state)
{
    return state->Get || state->Verbose;
}

// Ends one printed value: ".\n" after the last one, ", " between them.
void PrintSeparator(ControlState *state);
