// The cloud link's configuration block, version 5 (little-endian; pointers already fixed up by
// the configuration loader):
//   0 u32 version 5          4 u32 flags (bit 0: keep the endpoint and pins)
//   8 u32 a value the link keeps without using
//  12 u16 server name length in bytes (1-65532, even)   14 u64 pointer to the UTF-16 name
//  22 u16 port               24 u16 pin count           26 u64 pointer to the pins
// Each pin is 14 bytes: u16 DER length, u16 chain length, u16 digest length, u64 pointer to the
// digest (the SHA-256 of the leaf certificate's DER encoding). A block is looked at from 12
// bytes on and parsed in full from 44.
#pragma once

#include <cstddef>
#include <cstdint>

#include "RtlTypes.h"

inline constexpr uint32_t COMMS_CONFIG_VERSION = 5;
inline constexpr uint32_t COMMS_CONFIG_KEEP_ENDPOINT = 0x1;
inline constexpr size_t COMMS_CONFIG_MIN_SIZE = 12;
inline constexpr size_t COMMS_CONFIG_FULL_SIZE = 44;
inline constexpr size_t COMMS_PIN_ENTRY_SIZE = 14;

struct CertificatePin {
    uint16_t DerLength;
    uint16_t ChainLength;
    uint16_t DigestLength;
    const uint8_t *Digest;
};

// What a block says, with its own copies of the name (terminated) and the pins.
struct CommsConfig {
    uint32_t Flags;
    uint32_t KeptValue;
    bool HasEndpoint; // false when the block keeps the current endpoint and pins
    UNICODE_STRING ServerName;
    uint16_t Port;
    uint16_t PinCount;
    CertificatePin *Pins;
};

// STATUS_QV_UNSUPPORTED_CONTENT for a short block or another version, STATUS_QV_INVALID_CONTENT
// for an illegal name or pin table; each logged.
STATUS ParseCommsConfig(const void *blob, size_t size, CommsConfig *config);
// Frees the copies of a parsed block and empties it.
void FreeCommsConfig(CommsConfig *config);
