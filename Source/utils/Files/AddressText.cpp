/*
 * Turns IPv4 and IPv6 addresses into text inside strings the caller supplies. IPv4 takes one
 * formatted print, while IPv6 is split into eight 16-bit groups that go to the dotted writer, the
 * hex writer, or the hex writer and then the dotted one. Both writers format short 8-bit pieces
 * and pass them to Ipv6Text, which widens and appends them, so pieces must be produced from left
 * to right. After a failed append the text already added stays in the string.
 */
#include "AddressText.h"

#include <cstdio>

#include "Rtl.h"
#include "Trace.h"

namespace {

constexpr USHORT IPV4_TEXT_BUFFER_BYTES = 32;
constexpr USHORT IPV6_TEXT_BUFFER_BYTES = 92;
constexpr size_t IPV6_GROUPS = 8;
// The longest text is eight groups of four digits and seven colons, plus a terminator.
constexpr size_t IPV6_TEXT_CHARS = 46;

// The IPv6 text, appended piece by piece: each piece is formatted in 8 bits by the caller
// (length is snprintf's result) and appended as UTF-16.
class Ipv6Text {
public:
    explicit Ipv6Text(PUNICODE_STRING string) : m_String(string) {}

    STATUS Append(const char *piece, int length, size_t capacity)
    {
        // snprintf returns the length it wanted to write, so a value at or above capacity means
        // the piece was cut off. The check also keeps the loop below inside wide, since the
        // callers' capacities are at most IPV6_TEXT_CHARS.
        if (length < 0 || size_t(length) >= capacity) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "Failed to format IPv6 string:  %!STATUS!",
                     STATUS_BUFFER_OVERFLOW);
            return STATUS_BUFFER_OVERFLOW;
        }
        WCHAR wide[IPV6_TEXT_CHARS];
        // The bound includes length itself so that the terminator is copied too.
        for (int i = 0; i <= length; i++) {
            wide[i] = WCHAR(uint8_t(piece[i]));
        }
        STATUS status = RtlAppendUnicodeToString(m_String, wide);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "Failed to append to IPv6 string:  %!STATUS!", status);
        }
        return status;
    }

private:
    PUNICODE_STRING m_String;
};

// Writes groups [0, count) as hex, the first run of two or more zero groups as "::".
STATUS AppendGroups(Ipv6Text &text, const uint16_t *groups, size_t count)
{
    size_t runStart = count, runLength = 0;
    // The first run of two or more wins even if a later one is longer: 1:0:0:2:0:0:0:3 becomes
    // 1::2:0:0:0:3. Without such a run runStart stays at count, which the writing loop never
    // reaches, and a lone zero group prints as 0.
    for (size_t i = 0; i < count && runLength < 2; i++) {
        size_t length = 0;
        while (i + length < count && groups[i + length] == 0) {
            length++;
        }
        if (length >= 2) {
            runStart = i;
            runLength = length;
        }
        i += length;
    }
    STATUS status = STATUS_SUCCESS;
    for (size_t i = 0; i < count && QV_SUCCESS(status); i++) {
        if (i == runStart) {
            status = text.Append("::", 2, 3);
            i += runLength - 1;
            continue;
        }
        // The group right after the run gets no colon of its own, because "::" already ends with
        // one.
        bool afterRun = runLength != 0 && i == runStart + runLength;
        char piece[8];
        int length =
            std::snprintf(piece, sizeof(piece), i == 0 || afterRun ? "%x" : ":%x", unsigned(groups[i]));
        status = text.Append(piece, length, sizeof(piece));
    }
    return status;
}

STATUS AppendDotted(Ipv6Text &text, const char *prefix, const uint8_t *bytes)
{
    char piece[IPV6_TEXT_CHARS];
    int length = std::snprintf(piece, sizeof(piece), "%s%u.%u.%u.%u", prefix, unsigned(bytes[12]),
                               unsigned(bytes[13]), unsigned(bytes[14]), unsigned(bytes[15]));
    STATUS status = text.Append(piece, length, sizeof(piece));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Failed to convert IPv6Address to string: %!STATUS!", status);
    }
    return status;
}

} // namespace

STATUS QvIpv4AddressToUnicodeString(uint32_t address, PUNICODE_STRING string)
{
    if (string->MaximumLength < IPV4_TEXT_BUFFER_BYTES) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "String buffer is too small");
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The top byte comes first: 0xC0A80001 gives 192.168.0.1.
    STATUS status = RtlUnicodeStringPrintf(string, u"%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                                           (address >> 8) & 0xFF, address & 0xFF);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Failed to convert Ipv4Address to string: %!STATUS!", status);
    }
    return status;
}

STATUS QvIpv6AddressToUnicodeString(const IpAddr *value, PUNICODE_STRING string)
{
    if (string->MaximumLength < IPV6_TEXT_BUFFER_BYTES) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "String buffer is too small");
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (value->Size != IPV6_ADDRESS_BYTES) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Expected Value->Size to be %d, is: %d", int(IPV6_ADDRESS_BYTES),
                 int(value->Size));
        return STATUS_UNSUCCESSFUL;
    }
    const auto *bytes = static_cast<const uint8_t *>(value->Address);
    uint16_t groups[IPV6_GROUPS];
    for (size_t i = 0; i < IPV6_GROUPS; i++) {
        groups[i] = uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    }
    Ipv6Text text(string);
    // groups[6] must be non-zero, so ::1 goes to the hex writer instead of becoming ::0.0.0.1.
    bool v4Prefix = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[6] != 0;
    if (v4Prefix && groups[4] == 0xFFFF && groups[5] == 0) {
        return AppendDotted(text, "::ffff:0:", bytes);
    }
    if (v4Prefix && groups[4] == 0 && groups[5] == 0) {
        return AppendDotted(text, "::", bytes);
    }
    if (v4Prefix && groups[4] == 0 && groups[5] == 0xFFFF) {
        return AppendDotted(text, "::ffff:", bytes);
    }
    // ISATAP interface ids carry an IPv4 address in their last 32 bits.
    bool isatap = groups[5] == 0x5EFE && (groups[4] == 0 || groups[4] == 0x0200);
    // For an ISATAP id only groups 0 to 5 are written as hex and the last 4 bytes follow dotted,
    // as in fe80::5efe:192.168.0.1.
    STATUS status = AppendGroups(text, groups, isatap ? 6 : IPV6_GROUPS);
    if (QV_SUCCESS(status) && isatap) {
        status = AppendDotted(text, ":", bytes);
    }
    return status;
}
