// A minimal compiler from a regular-expression subset to a DFA description, by Thompson
// construction and subset construction. The whole input must match (anchors are implied).
//
// Syntax: literals (UTF-8 in the pattern), '.', classes "[a-z]" and "[^...]", escapes
// \d \w \s \D \W \S \n \r \t \xHH and escaped metacharacters, capture groups "(...)" and
// groups "(?:...)", alternation '|', repetition * + ? {m} {m,} {m,n}. Malformed patterns throw
// std::invalid_argument.
//
// Capture groups (at most 9, forward runs only) become capture programs: each thread of a DFA
// state (an NFA state with the paths into it) keeps its captures in a memory bank; the initial
// program and the transitions copy banks and write each tag where a path crosses it, positions
// being the offset after the symbol read, and acceptance copies the accepting thread's bank into
// bank 0. They are compiled only where they are exact: where no two paths into one NFA state
// derive its captures differently, so every accepting path agrees and the DFA reports what any
// matcher of the same expression reports (a group that does not take part stays unset). A
// pattern whose captures the DFA cannot follow throws std::invalid_argument.
#pragma once

#include <string_view>

#include "DfaDescription.h"

namespace DfaBuild {

struct CompileOptions {
    // Unicode: code points; Utf16: code units (literals above U+FFFF become surrogate pairs);
    // Binary: bytes (the pattern may only name symbols up to 0xFF).
    InputKind kind = InputKind::Unicode;
    // Compiles the reversed language and marks the DFA to run from the end of the input.
    bool backwards = false;
    uint16_t version = 5;
    bool stateIndexTable = true;
    // The result of a match.
    uint16_t acceptValue = 1;
};

Description CompileRegex(std::string_view pattern, const CompileOptions &options = {});

} // namespace DfaBuild
