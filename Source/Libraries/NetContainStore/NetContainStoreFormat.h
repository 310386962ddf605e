// Layout of the rule store file (little-endian):
//   u32 header magic, u16 major version, u16 minor version, u32 body length n,
//   n bytes of NfreIpRulesBuffer, u32 footer magic.
#pragma once

#include <cstdint>

inline constexpr uint32_t NETCONTAIN_STORE_HEADER_MAGIC = 0xEEABEDFE;
inline constexpr uint32_t NETCONTAIN_STORE_FOOTER_MAGIC = 0xEEABEEFF;
inline constexpr uint16_t NETCONTAIN_STORE_MAJOR_VERSION = 0;
inline constexpr uint16_t NETCONTAIN_STORE_MINOR_VERSION = 1;

struct NetContainStoreVersion {
    uint16_t Major;
    uint16_t Minor;
};
static_assert(sizeof(NetContainStoreVersion) == 4);

// Header magic, version and body length before the body, footer magic after it.
inline constexpr uint32_t NETCONTAIN_STORE_HEADER_SIZE = 12;
inline constexpr uint32_t NETCONTAIN_STORE_FRAME_SIZE = NETCONTAIN_STORE_HEADER_SIZE + 4;
