#include "Crc32.h"

#include <array>
#include <bit>
#include <cstring>

namespace {
constexpr uint32_t CRC32_POLYNOMIAL = 0xEDB88320;
constexpr int SLICES = 8;

// Slicing by 8: table k gives the CRC contribution of a byte followed by k zero bytes, so
// eight bytes are folded per step with eight independent look-ups.
constexpr std::array<std::array<uint32_t, 256>, SLICES> CRC_TABLES = [] {
    std::array<std::array<uint32_t, 256>, SLICES> tables{};
    for (uint32_t value = 0; value < 256; value++) {
        uint32_t crc = value;
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc >> 1) ^ ((crc & 1u) != 0 ? CRC32_POLYNOMIAL : 0);
        }
        tables[0][value] = crc;
    }
    for (uint32_t value = 0; value < 256; value++) {
        for (int slice = 1; slice < SLICES; slice++) {
            uint32_t previous = tables[slice - 1][value];
            tables[slice][value] = (previous >> 8) ^ tables[0][previous & 0xFF];
        }
    }
    return tables;
}();
} // namespace

uint32_t RtlComputeCrc32(uint32_t partialCrc, const void *buffer, size_t length)
{
    static_assert(std::endian::native == std::endian::little, "the slicing step reads little-endian words");
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    const auto &t = CRC_TABLES;
    uint32_t crc = ~partialCrc;
    while (length >= 8) {
        uint32_t low, high;
        std::memcpy(&low, bytes, 4);
        std::memcpy(&high, bytes + 4, 4);
        low ^= crc;
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
              t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
        bytes += 8;
        length -= 8;
    }
    while (length-- != 0) {
        crc = (crc >> 8) ^ t[0][(crc ^ *bytes++) & 0xFF];
    }
    return ~crc;
}

uint32_t ComputeCrc32(uint32_t seed, const void *buffer, size_t length)
{
    return RtlComputeCrc32(seed, buffer, length);
}
