// IPv4 and IPv6 addresses as text in counted strings.
#pragma once

#include <cstdint>

#include "RtlTypes.h"

// An address of either family: Size is 4 or 16. An IPv4 address is a host-order u32 whose most
// significant byte is the first octet; an IPv6 address is 16 bytes in network order.
struct IpAddr {
    uint32_t Size;
    const void *Address;
};

inline constexpr uint32_t IPV4_ADDRESS_BYTES = 4;
inline constexpr uint32_t IPV6_ADDRESS_BYTES = 16;

// Writes "a.b.c.d" into the string, replacing its text; needs a 32-byte buffer at least.
STATUS QvIpv4AddressToUnicodeString(uint32_t address, PUNICODE_STRING string);
// Appends the address text (compressed hex groups, embedded IPv4 forms with a dotted tail) to the
// string; needs a 92-byte buffer at least.
STATUS QvIpv6AddressToUnicodeString(const IpAddr *value, PUNICODE_STRING string);
