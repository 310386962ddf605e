// CRC-32 as in ISO-HDLC / IEEE 802.3 and zlib: reflected polynomial 0xEDB88320 with initial
// and final inversion. A CRC over several pieces is computed by passing the previous result.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-32 of the data continued from a previous value (0 to start).
uint32_t RtlComputeCrc32(uint32_t partialCrc, const void *buffer, size_t length);

// The same operation offered as the hash of key operations.
uint32_t ComputeCrc32(uint32_t seed, const void *buffer, size_t length);
