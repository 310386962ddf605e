/*
 * Checks the text that QvIpv6AddressToUnicodeString and QvIpv4AddressToUnicodeString produce from
 * binary addresses. The tests pass a counted string over a local buffer and read the result back
 * through Narrow. Buffer size limits and a wrong address length are covered too.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <string>

#include "AddressText.h"

namespace {

std::string Narrow(const UNICODE_STRING &text)
{
    // Length is in bytes, so half of it is the number of UTF-16 units; narrowing them suits ASCII
    // only.
    return std::string(text.Buffer, text.Buffer + text.Length / 2);
}

struct Ipv6Case {
    const char *parsed; // inet_pton form, independent of the code under test
    const char *expected;
};

TEST(AddressTextTest, Ipv6Forms)
{
    // The first run of two or more zero groups becomes "::", even if a later run is longer, as in
    // 1:0:0:2:0:0:0:3; a lone zero group stays "0".
    const Ipv6Case cases[] = {
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"::", "::"},
        {"fe80::1:2:3:4", "fe80::1:2:3:4"},
        {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0"},
        {"1:0:0:2:0:0:0:3", "1::2:0:0:0:3"},
        {"2001:DB8:AB:CDEF::", "2001:db8:ab:cdef::"},
        {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
        {"::10.1.2.3", "::10.1.2.3"},
        {"::ffff:0:10.1.2.3", "::ffff:0:10.1.2.3"},
        // The IPv4 forms need group 6 to be non-zero.
        {"::ffff:0.0.2.3", "::ffff:0:203"},
        {"fe80::5efe:10.0.0.1", "fe80::5efe:10.0.0.1"},
        {"fe80::200:5efe:192.168.1.2", "fe80::200:5efe:192.168.1.2"},
        {"fe80::100:5efe:c0a8:102", "fe80::100:5efe:c0a8:102"},
    };
    for (const Ipv6Case &c : cases) {
        SCOPED_TRACE(c.parsed);
        std::array<uint8_t, 16> bytes{};
        ASSERT_EQ(inet_pton(AF_INET6, c.parsed, bytes.data()), 1);
        WCHAR buffer[64];
        UNICODE_STRING text{0, sizeof(buffer), buffer};
        IpAddr address{16, bytes.data()};
        ASSERT_EQ(QvIpv6AddressToUnicodeString(&address, &text), STATUS_SUCCESS);
        EXPECT_EQ(Narrow(text), c.expected);
    }
}

TEST(AddressTextTest, Ipv6AppendsAndChecksItsArguments)
{
    std::array<uint8_t, 16> bytes{};
    bytes[15] = 1;
    WCHAR buffer[46];
    // Length 4 marks "a=" as present, so the address must land behind it.
    UNICODE_STRING text{4, sizeof(buffer), buffer};
    buffer[0] = u'a';
    buffer[1] = u'=';
    IpAddr address{16, bytes.data()};
    ASSERT_EQ(QvIpv6AddressToUnicodeString(&address, &text), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(text), "a=::1");

    // One unit less than the buffer accepted above is refused, though "::1" would fit: the check
    // ignores the text's real length.
    UNICODE_STRING small{0, 90, buffer};
    EXPECT_EQ(QvIpv6AddressToUnicodeString(&address, &small), STATUS_BUFFER_TOO_SMALL);
    IpAddr v4{4, bytes.data()};
    text.Length = 0;
    EXPECT_EQ(QvIpv6AddressToUnicodeString(&v4, &text), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(text.Length, 0);
}

TEST(AddressTextTest, Ipv4FromTheMostSignificantByteDown)
{
    WCHAR buffer[16];
    UNICODE_STRING text{0, sizeof(buffer), buffer};
    ASSERT_EQ(QvIpv4AddressToUnicodeString(0x0A000001, &text), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(text), "10.0.0.1");
    ASSERT_EQ(QvIpv4AddressToUnicodeString(0xFFFEFDFC, &text), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(text), "255.254.253.252");
    UNICODE_STRING small{0, 30, buffer};
    EXPECT_EQ(QvIpv4AddressToUnicodeString(1, &small), STATUS_BUFFER_TOO_SMALL);
}

} // namespace
