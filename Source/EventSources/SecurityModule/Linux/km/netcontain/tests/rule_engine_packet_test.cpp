/*
 * Packet descriptors from packet bytes as the hooks see them: IPv4 with and without options,
 * IPv6 extension header chains, truncated headers, and headers that lie partly or wholly
 * outside the packet's linear part.
 */
#include "rule_engine_fixture.h"

using namespace nfre_test;

namespace
{

// Larger than any packet built here, so a row with this value has no tail at all.
constexpr size_t kAllLinear = SIZE_MAX;

// In the match table the Src addresses are the local machine and the Dst addresses its peer, so
// inbound rows pass them swapped. The describe table keeps one order throughout.
constexpr const char *kSrc4 = "10.1.2.3";
constexpr const char *kDst4 = "192.0.2.44";
constexpr const char *kSrc6 = "2001:db8::10";
constexpr const char *kDst6 = "2001:db8:ff::20";

// The default ports are the ones the describe rows expect back (40000 and 443), so changing them
// means changing those rows too.
Bytes Tcp(uint16_t source = 40000, uint16_t destination = 443)
{
	return TransportHeader(kTcp, source, destination);
}

Bytes Udp(uint16_t source = 5353, uint16_t destination = 53)
{
	return TransportHeader(kUdp, source, destination);
}

// Cuts only the bytes and leaves length fields inside the header as they were, which is how rows
// get a header that claims more than is present. A keep beyond the size would pad with zeros
// instead of cutting.
Bytes Truncated(Bytes bytes, size_t keep)
{
	bytes.resize(keep);
	return bytes;
}

// Joins headers without linking them: each part must already name the type of the part after it,
// and the fixed IPv6 header must name the first one.
Bytes Chain(std::initializer_list<Bytes> parts)
{
	Bytes all;
	for (const auto &part : parts)
		Append(all, part);
	return all;
}

// One packet as the hook receives it, followed by the descriptor fields and the return value
// expected for it.
struct DescribeCase {
	const char *Name;
	Bytes Packet;
	size_t Linear; /* bytes in the linear part; the rest is tail */
	// The tag on the packet itself, kept apart from Family, which is what the hook claims. The
	// last row makes the two disagree.
	uint16_t EthProtocol;
	uint16_t Family;
	uint8_t Protocol;
	uint16_t SourcePort, DestinationPort;
	// False where the fixed IP header could not be used; the expected descriptor then keeps the
	// address defaults of PacketSpec.
	bool AddressesSet;
	// Compared for equality with the return value, so a bit too many fails the row just as a
	// missing one does.
	unsigned int Unread;
};

// The protocol is known but the ports are not.
constexpr unsigned int kPorts = NFRE_UNREAD_PORTS;
constexpr unsigned int kNothing = NFRE_UNREAD_PROTOCOL | NFRE_UNREAD_PORTS;

std::vector<DescribeCase> DescribeCases()
{
	// 20 bytes of IP header and 20 of TCP. A linear part of 22 bytes therefore ends between the
	// source port (bytes 20-21) and the destination port (bytes 22-23).
	Bytes tcp4 = Ipv4Packet(kSrc4, kDst4, kTcp, Tcp());
	Bytes tcp6 = Ipv6Packet(kSrc6, kDst6, kTcp, Tcp());
	Bytes shortIhl = tcp4;
	// Version 4 with a header length of 4 words, or 16 bytes, below the 20-byte minimum. Protocol
	// and addresses sit at fixed offsets and are still expected; only the ports are not.
	shortIhl[0] = 0x44;
	// The fixed header names 0 (hop-by-hop), which names 60 (destination options), then 43
	// (routing), then 17 (UDP). The three take 8, 16 and 8 bytes, so UDP starts at 40 + 32 = 72.
	// The row with 44 linear bytes ends inside the first of them.
	Bytes udp6ThroughOptions =
		Ipv6Packet(kSrc6, kDst6, 0,
			   Chain({ OptionsHeader(60, 0), OptionsHeader(43, 1),
				   OptionsHeader(17, 0), Udp(1000, 2000) }));
	// Lengths decide several rows. An authentication header of length 4 takes (4 + 2) * 4 = 24
	// bytes, not the (4 + 1) * 8 = 40 of an options header. Options length 3 claims 32 bytes where
	// only 8 + 20 remain, so the protocol it names is kept but no ports are. A later fragment
	// reports the type its fragment header names, even 60, as the chain cannot be followed
	// further. Next header 59 gives protocol 0.
	return {
		{ "IPv4 TCP", tcp4, kAllLinear, kEthIp, kV4, kTcp, 40000, 443,
		  true, 0 },
		{ "IPv4 UDP", Ipv4Packet(kSrc4, kDst4, kUdp, Udp()), kAllLinear,
		  kEthIp, kV4, kUdp, 5353, 53, true, 0 },
		{ "IPv4 ICMP has no ports",
		  Ipv4Packet(kSrc4, kDst4, kIcmp, Bytes(8, 0xFF)), kAllLinear,
		  kEthIp, kV4, kIcmp, 0, 0, true, kPorts },
		{ "IPv4 options move the transport header",
		  Ipv4Packet(kSrc4, kDst4, kTcp, Tcp(1, 2), 7), kAllLinear,
		  kEthIp, kV4, kTcp, 1, 2, true, 0 },
		{ "IPv4 TCP header shorter than 20 bytes: no ports",
		  Ipv4Packet(kSrc4, kDst4, kTcp, Truncated(Tcp(), 19)),
		  kAllLinear, kEthIp, kV4, kTcp, 0, 0, true, kPorts },
		{ "IPv4 UDP header shorter than 8 bytes: no ports",
		  Ipv4Packet(kSrc4, kDst4, kUdp, Truncated(Udp(), 4)),
		  kAllLinear, kEthIp, kV4, kUdp, 0, 0, true, kPorts },
		{ "IPv4 header length below 20: no ports", shortIhl, kAllLinear,
		  kEthIp, kV4, kTcp, 0, 0, true, kPorts },
		{ "IPv4 transport header wholly in the tail", tcp4, 20, kEthIp,
		  kV4, kTcp, 40000, 443, true, 0 },
		{ "IPv4 transport header split between linear part and tail",
		  tcp4, 22, kEthIp, kV4, kTcp, 40000, 443, true, 0 },
		{ "IPv4 headers wholly in the tail", tcp4, 0, kEthIp, kV4, kTcp,
		  40000, 443, true, 0 },
		{ "IPv4 header truncated: nothing but family and direction",
		  Truncated(tcp4, 19), kAllLinear, kEthIp, kV4, 0, 0, 0, false,
		  kNothing },
		{ "IPv6 TCP", tcp6, kAllLinear, kEthIpv6, kV6, kTcp, 40000, 443,
		  true, 0 },
		{ "IPv6 ICMPv6 has no ports",
		  Ipv6Packet(kSrc6, kDst6, kIcmpV6, Bytes(8, 0xFF)), kAllLinear,
		  kEthIpv6, kV6, kIcmpV6, 0, 0, true, kPorts },
		{ "IPv6 hop-by-hop, destination and routing headers skipped",
		  udp6ThroughOptions, kAllLinear, kEthIpv6, kV6, kUdp, 1000,
		  2000, true, 0 },
		{ "IPv6 extension headers and transport header in the tail",
		  udp6ThroughOptions, 44, kEthIpv6, kV6, kUdp, 1000, 2000, true,
		  0 },
		{ "IPv6 authentication header counts 4-byte units",
		  Ipv6Packet(kSrc6, kDst6, 51,
			     Chain({ AuthHeader(6, 4), Tcp(7, 8) })),
		  kAllLinear, kEthIpv6, kV6, kTcp, 7, 8, true, 0 },
		{ "IPv6 first fragment carries the ports",
		  Ipv6Packet(
			  kSrc6, kDst6, 44,
			  Chain({ FragmentHeader(17, 0, true), Udp(9, 10) })),
		  kAllLinear, kEthIpv6, kV6, kUdp, 9, 10, true, 0 },
		{ "IPv6 later fragment: the protocol its header names, no ports",
		  Ipv6Packet(kSrc6, kDst6, 44,
			     Chain({ FragmentHeader(17, 185, false),
				     Udp(9, 10) })),
		  kAllLinear, kEthIpv6, kV6, kUdp, 0, 0, true, kPorts },
		{ "IPv6 later fragment behind a hop-by-hop header",
		  Ipv6Packet(
			  kSrc6, kDst6, 0,
			  Chain({ OptionsHeader(44, 0),
				  FragmentHeader(60, 1, true), Udp(9, 10) })),
		  kAllLinear, kEthIpv6, kV6, 60, 0, 0, true, kPorts },
		{ "IPv4 later fragment: no ports read from its payload",
		  Ipv4Packet(kSrc4, kDst4, kTcp, Tcp(1, 2), 5, FragmentAt(1)),
		  kAllLinear, kEthIp, kV4, kTcp, 0, 0, true, kPorts },
		{ "IPv4 last fragment at a large offset",
		  Ipv4Packet(kSrc4, kDst4, kUdp, Udp(1, 2), 5,
			     FragmentAt(0x1FFF)),
		  kAllLinear, kEthIp, kV4, kUdp, 0, 0, true, kPorts },
		{ "IPv4 first fragment carries the ports",
		  Ipv4Packet(kSrc4, kDst4, kUdp, Udp(1, 2), 5,
			     FragmentAt(0, true)),
		  kAllLinear, kEthIp, kV4, kUdp, 1, 2, true, 0 },
		{ "IPv6 truncated extension header keeps the fixed next header",
		  Ipv6Packet(kSrc6, kDst6, 60,
			     Truncated(OptionsHeader(6, 0), 1)),
		  kAllLinear, kEthIpv6, kV6, 60, 0, 0, true, kPorts },
		{ "IPv6 extension header longer than the packet: no ports",
		  Ipv6Packet(
			  kSrc6, kDst6, 0,
			  Chain({ Truncated(OptionsHeader(6, 3), 8), Tcp() })),
		  kAllLinear, kEthIpv6, kV6, kTcp, 0, 0, true, kPorts },
		{ "IPv6 no next header",
		  Ipv6Packet(kSrc6, kDst6, 0,
			     Chain({ OptionsHeader(59, 0), Tcp() })),
		  kAllLinear, kEthIpv6, kV6, 0, 0, 0, true, kPorts },
		{ "IPv6 TCP header shorter than 20 bytes: no ports",
		  Ipv6Packet(kSrc6, kDst6, kTcp, Truncated(Tcp(), 12)),
		  kAllLinear, kEthIpv6, kV6, kTcp, 0, 0, true, kPorts },
		{ "IPv6 fixed header truncated", Truncated(tcp6, 39),
		  kAllLinear, kEthIpv6, kV6, 0, 0, 0, false, kNothing },
		{ "IPv6 hook given a packet tagged IPv4", tcp6, kAllLinear,
		  kEthIp, kV6, 0, 0, 0, false, kNothing },
	};
}

class DescribeTable : public RuleEngineTest,
		      public ::testing::WithParamInterface<DescribeCase> {};

TEST_P(DescribeTable, FillsWhatThePacketHolds)
{
	const DescribeCase &row = GetParam();
	SplitPacket packet(row.Packet, row.Linear, row.EthProtocol);
	NfreIpRule descriptor;
	// A nonzero fill makes any byte the call leaves unwritten differ from the expected descriptor.
	std::memset(&descriptor, 0x5A, sizeof(descriptor));
	EXPECT_EQ(RuleEngine_DescribePacket(packet.Get(), row.Family, kIn,
					    &descriptor),
		  row.Unread);

	PacketSpec expected;
	expected.Family = row.Family;
	expected.Direction = kIn;
	expected.Protocol = row.Protocol;
	expected.SourcePort = row.SourcePort;
	expected.DestinationPort = row.DestinationPort;
	// Without addresses the spec stays at its defaults, so a partly read address would fail the
	// comparison.
	if (row.AddressesSet) {
		expected.Source = row.Family == kV4 ? kSrc4 : kSrc6;
		expected.Destination = row.Family == kV4 ? kDst4 : kDst6;
	}
	NfreIpRule want = MakeDescriptor(expected);
	// Compares the whole structure, reserved bytes included, so a new field is covered once
	// MakeDescriptor sets it. The ports are stored in network order and converted just for the
	// message.
	EXPECT_EQ(0, std::memcmp(&descriptor, &want, sizeof(want)))
		<< "protocol " << int(descriptor.Protocol) << " ports "
		<< ntohs(descriptor.LocalPort) << "/"
		<< ntohs(descriptor.RemotePort);
}

INSTANTIATE_TEST_SUITE_P(RuleEngine, DescribeTable,
			 ::testing::ValuesIn(DescribeCases()), CaseName());

/* Whole hook questions: rules, packet bytes, expected action. */
struct PacketMatchCase {
	const char *Name;
	// Installed in this order. The table has allow rules both before and after the block rule, and
	// an allow that matches wins in either position.
	std::vector<RuleSpec> Rules;
	Bytes Packet;
	size_t Linear;
	// Also selects the packet's Ethernet tag in HookAnswer, so these rows cannot make tag and
	// family disagree.
	uint16_t Family;
	uint8_t Direction;
	uint32_t Expected;
};

// Direction stays at the RuleSpec default and serves the outbound rows, where the remote port is
// the packet's destination port.
RuleSpec AllowTcp443(uint16_t family)
{
	RuleSpec rule;
	rule.Family = family;
	rule.Action = NFRE_ACTION_ALLOW;
	rule.Protocol = kTcp;
	rule.RemotePort = 443;
	return rule;
}

// Sets no protocol, port or address, so it covers all traffic of one family and direction. The
// action is the RuleSpec default, which the rows rely on being block.
RuleSpec BlockAll(uint16_t family, uint8_t direction = kOut)
{
	RuleSpec rule;
	rule.Family = family;
	rule.Direction = direction;
	return rule;
}

std::vector<PacketMatchCase> PacketMatchCases()
{
	std::vector<RuleSpec> contained4 = { BlockAll(kV4), AllowTcp443(kV4) };
	std::vector<RuleSpec> contained6 = { BlockAll(kV6), AllowTcp443(kV6) };
	// Starts from BlockAll for its family and direction; the action must then be overwritten or
	// the rule would block.
	RuleSpec allowFromDns = BlockAll(kV4, kIn);
	allowFromDns.Action = NFRE_ACTION_ALLOW;
	allowFromDns.Protocol = kUdp;
	// For an inbound packet the remote port is the source port: 53 to 5353 matches, 5353 to 53
	// does not.
	allowFromDns.RemotePort = 53;
	RuleSpec allowUdp5353In6 = BlockAll(kV6, kIn);
	allowUdp5353In6.Action = NFRE_ACTION_ALLOW;
	allowUdp5353In6.Protocol = kUdp;
	// Inbound, the local port is the destination port. The rows using this rule send only later
	// fragments, whose ports are unread.
	allowUdp5353In6.LocalPort = 5353;
	// An unread port does not stop a rule from matching, while a port read as 0 is a real value.
	// So a later TCP fragment passes the 443 rule although its payload looks like port 80, and a
	// datagram from port 0 fails the rule for 53. Protocol still counts: a later UDP fragment
	// carrying bytes that look like TCP to 443 is blocked. A packet that no rule matches is
	// allowed, as the IPv6 packet against IPv4 rules shows.
	return {
		{ "IPv4 TCP to 443 allowed", contained4,
		  Ipv4Packet(kSrc4, kDst4, kTcp, Tcp(40000, 443)), kAllLinear,
		  kV4, kOut, NFRE_ACTION_ALLOW },
		{ "IPv4 UDP to 53 blocked", contained4,
		  Ipv4Packet(kSrc4, kDst4, kUdp, Udp(5353, 53)), kAllLinear,
		  kV4, kOut, NFRE_ACTION_BLOCK },
		{ "IPv4 TCP to 80 blocked", contained4,
		  Ipv4Packet(kSrc4, kDst4, kTcp, Tcp(40000, 80)), kAllLinear,
		  kV4, kOut, NFRE_ACTION_BLOCK },
		{ "IPv4 TCP to 80 with the port in the tail blocked",
		  contained4, Ipv4Packet(kSrc4, kDst4, kTcp, Tcp(40000, 80)),
		  21, kV4, kOut, NFRE_ACTION_BLOCK },
		{ "IPv4 ping blocked", contained4,
		  Ipv4Packet(kSrc4, kDst4, kIcmp, Bytes(8, 0)), kAllLinear, kV4,
		  kOut, NFRE_ACTION_BLOCK },
		{ "inbound DNS answer allowed by its source port",
		  { allowFromDns, BlockAll(kV4, kIn) },
		  Ipv4Packet(kDst4, kSrc4, kUdp, Udp(53, 5353)),
		  kAllLinear,
		  kV4,
		  kIn,
		  NFRE_ACTION_ALLOW },
		{ "inbound datagram from port 0 is not a DNS answer",
		  { allowFromDns, BlockAll(kV4, kIn) },
		  Ipv4Packet(kDst4, kSrc4, kUdp, Udp(0, 22)),
		  kAllLinear,
		  kV4,
		  kIn,
		  NFRE_ACTION_BLOCK },
		{ "IPv4 later TCP fragment is judged by its protocol, not its payload",
		  contained4,
		  Ipv4Packet(kSrc4, kDst4, kTcp, Tcp(40000, 80), 5,
			     FragmentAt(185)),
		  kAllLinear, kV4, kOut, NFRE_ACTION_ALLOW },
		{ "IPv4 later UDP fragment meets no TCP rule", contained4,
		  Ipv4Packet(kSrc4, kDst4, kUdp, TransportHeader(kTcp, 1, 443),
			     5, FragmentAt(185)),
		  kAllLinear, kV4, kOut, NFRE_ACTION_BLOCK },
		{ "IPv6 later fragment of an allowed UDP flow passes",
		  { BlockAll(kV6, kIn), allowUdp5353In6 },
		  Ipv6Packet(kDst6, kSrc6, 44,
			     Chain({ FragmentHeader(kUdp, 185, false),
				     Bytes(64, 0xAB) })),
		  kAllLinear,
		  kV6,
		  kIn,
		  NFRE_ACTION_ALLOW },
		{ "IPv6 later fragment of another protocol is dropped",
		  { BlockAll(kV6, kIn), allowUdp5353In6 },
		  Ipv6Packet(kDst6, kSrc6, 44,
			     Chain({ FragmentHeader(kTcp, 185, false),
				     Bytes(64, 0xAB) })),
		  kAllLinear,
		  kV6,
		  kIn,
		  NFRE_ACTION_BLOCK },
		{ "inbound packet to port 53 is not a DNS answer",
		  { allowFromDns, BlockAll(kV4, kIn) },
		  Ipv4Packet(kDst4, kSrc4, kUdp, Udp(5353, 53)),
		  kAllLinear,
		  kV4,
		  kIn,
		  NFRE_ACTION_BLOCK },
		{ "IPv6 TCP to 443 behind extension headers allowed",
		  contained6,
		  Ipv6Packet(kSrc6, kDst6, 0,
			     Chain({ OptionsHeader(60, 2), OptionsHeader(6, 0),
				     Tcp(40000, 443) })),
		  kAllLinear, kV6, kOut, NFRE_ACTION_ALLOW },
		{ "IPv6 TCP to 80 behind extension headers in the tail blocked",
		  contained6,
		  Ipv6Packet(kSrc6, kDst6, 0,
			     Chain({ OptionsHeader(60, 2), OptionsHeader(6, 0),
				     Tcp(40000, 80) })),
		  40, kV6, kOut, NFRE_ACTION_BLOCK },
		{ "IPv6 UDP to 53 blocked", contained6,
		  Ipv6Packet(kSrc6, kDst6, kUdp, Udp(5353, 53)), kAllLinear,
		  kV6, kOut, NFRE_ACTION_BLOCK },
		{ "IPv6 packet seen against IPv4-only rules passes", contained4,
		  Ipv6Packet(kSrc6, kDst6, kUdp, Udp(5353, 53)), kAllLinear,
		  kV6, kOut, NFRE_ACTION_ALLOW },
	};
}

class PacketMatchTable : public RuleEngineTest,
			 public ::testing::WithParamInterface<PacketMatchCase> {
};

TEST_P(PacketMatchTable, HookAnswer)
{
	const PacketMatchCase &row = GetParam();
	// The rules must be active before the packet is matched, since the match call takes no rule
	// set.
	Install(row.Rules);
	SplitPacket packet(row.Packet, row.Linear,
			   row.Family == kV4 ? kEthIp : kEthIpv6);
	EXPECT_EQ(
		RuleEngine_MatchPacket(packet.Get(), row.Family, row.Direction),
		row.Expected);
}

// ValuesIn copies the rows, so the vector returned by PacketMatchCases need not outlive this
// statement.
INSTANTIATE_TEST_SUITE_P(RuleEngine, PacketMatchTable,
			 ::testing::ValuesIn(PacketMatchCases()), CaseName());

} // namespace
