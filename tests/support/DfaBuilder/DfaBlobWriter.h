// Writes DFA descriptions in the compiled blob layout (little-endian, packed).
#pragma once

#include "DfaDescription.h"

namespace DfaBuild {

std::vector<uint8_t> BuildDfa(const Description &description, Layout *layout = nullptr);

// A multi DFA: header, offsets, then each gate and member blob (4-byte aligned).
std::vector<uint8_t> BuildMulti(const MultiDescription &description);

// Little-endian stores into an existing blob; tests use them to damage one field.
void Put16(std::vector<uint8_t> &out, size_t at, uint16_t v);
void Put32(std::vector<uint8_t> &out, size_t at, uint32_t v);

} // namespace DfaBuild
