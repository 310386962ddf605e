// C++ source that carries a compiled blob in the program's data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Defines `const uint8_t symbol[]` (8-byte aligned) and `const size_t symbolSize`.
std::string EmbeddedBlobSource(const std::vector<uint8_t> &blob, const std::string &symbol);
