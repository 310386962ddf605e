// Writes DFA descriptions in the compiled blob layout (little-endian, packed).
#pragma once

#include "DfaDescription.h"

namespace DfaBuild {

std::vector<uint8_t> BuildDfa(const Description &description, Layout *layout = nullptr);

// A multi DFA: header, offsets, then each gate and member blob (4-byte aligned).
std::vector<uint8_t> BuildMulti(const MultiDescription &description);

} // namespace DfaBuild
