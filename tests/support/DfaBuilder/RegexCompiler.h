// A minimal compiler from a regular-expression subset to a DFA description, by Thompson
// construction and subset construction. The whole input must match (anchors are implied).
//
// Syntax: literals (UTF-8 in the pattern), '.', classes "[a-z]" and "[^...]", escapes
// \d \w \s \D \W \S \n \r \t \xHH and escaped metacharacters, groups "(...)" and "(?:...)",
// alternation '|', repetition * + ? {m} {m,} {m,n}. Malformed patterns throw
// std::invalid_argument.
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
