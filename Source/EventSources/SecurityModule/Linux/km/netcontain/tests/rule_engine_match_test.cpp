/*
 * Rule matching: a table of rule sets, packet descriptors and the expected action.
 */
#include "rule_engine_fixture.h"

#include <optional>

using namespace nfre_test;

namespace
{

// This is both the action of an allow rule and the answer when nothing matches. A row expecting it
// from an allow rule therefore also installs a block rule covering the packet, so that a missed
// allow rule shows up as a block.
constexpr uint32_t kAllow = NFRE_ACTION_ALLOW;
constexpr uint32_t kBlock = NFRE_ACTION_BLOCK;

// The defaults of RuleSpec leave protocol, ports and addresses zero, which a rule reads as any, so
// this blocks every outbound IPv4 packet.
RuleSpec BlockAllOutV4()
{
	return RuleSpec{};
}

// The port is given in host order, since MakeRule does the conversion. Outbound, a rule's remote
// port is compared with the packet's destination port.
RuleSpec AllowOutTcpTo(uint16_t port)
{
	RuleSpec rule;
	rule.Action = kAllow;
	rule.Protocol = kTcp;
	rule.RemotePort = port;
	return rule;
}

// The rule is taken by value, so the caller's spec keeps its own action. Distinct actions such as
// 7 and 255 let a row show which block rule decided.
RuleSpec WithAction(RuleSpec rule, uint32_t action)
{
	rule.Action = action;
	return rule;
}

// Family and direction are stored unchecked, which lets the table build rules with family 3 or
// direction 2.
RuleSpec Rule(uint16_t family, uint8_t direction, uint32_t action)
{
	RuleSpec rule;
	rule.Family = family;
	rule.Direction = direction;
	rule.Action = action;
	return rule;
}

// The direction stays outbound, so the address is compared with the packet's source. An all-zero
// mask asks for the whole address to be equal, not for any address.
RuleSpec LocalNet(std::string address, std::string mask,
		  uint32_t action = kBlock)
{
	RuleSpec rule;
	rule.Local = address;
	rule.LocalMask = mask;
	rule.Action = action;
	return rule;
}

// Arguments pair each address with its port, while PacketSpec is filled by position with both
// addresses before both ports. Reordering its members could swap source and destination without a
// compile error.
PacketSpec Out(uint8_t protocol, std::string source, uint16_t sourcePort,
	       std::string destination, uint16_t destinationPort,
	       uint16_t family = kV4)
{
	return PacketSpec{ family,	kOut,	    protocol,	    source,
			   destination, sourcePort, destinationPort };
}

// Source and destination keep their packet meaning here; the matcher swaps the sides. A packet
// from port 50000 to port 22 thus meets an inbound rule whose local port is 22.
PacketSpec In(uint8_t protocol, std::string source, uint16_t sourcePort,
	      std::string destination, uint16_t destinationPort,
	      uint16_t family = kV4)
{
	return PacketSpec{ family,	kIn,	    protocol,	    source,
			   destination, sourcePort, destinationPort };
}

struct MatchCase {
	// CaseName turns this into the gtest name, replacing characters other than letters and digits
	// with '_'. Names must still differ after that, because gtest requires unique test names.
	const char *Name;
	// Kept in written order through to the engine, which matters when several block rules match.
	std::vector<RuleSpec> Rules;
	PacketSpec Packet;
	uint32_t Expected;
	/* Fields not read from the packet; by default what a hook leaves unread (HookUnread). */
	std::optional<unsigned int> Unread = std::nullopt;
};

// Runs when the suite is registered, before any test body. Address text is still unparsed at this
// point: MakeRule parses it inside the test, so a bad literal fails its own row.
std::vector<MatchCase> MatchCases()
{
	// The mask covers the first 64 bits. Destination 2001:db8:1:2:aaaa::1 is inside, while
	// 2001:db8:1:3::1 differs in the fourth group and is outside.
	RuleSpec v6Prefix = Rule(kV6, kOut, kBlock);
	v6Prefix.Remote = "2001:db8:1:2::";
	v6Prefix.RemoteMask = "ffff:ffff:ffff:ffff::";
	// With no mask all 16 bytes count. The near miss 2001:db8::1:0:0:1 has the same first 8 and
	// last 4 bytes and differs only in the fifth group, so a comparison that skipped a middle word
	// would be caught.
	RuleSpec v6Exact = Rule(kV6, kOut, kBlock);
	v6Exact.Remote = "2001:db8::1";
	RuleSpec inboundSsh = Rule(kV4, kIn, kAllow);
	inboundSsh.Protocol = kTcp;
	inboundSsh.LocalPort = 22;
	// Both addresses are set so that a packet with the two hosts exchanged fails to match.
	RuleSpec inboundFromAdmin = Rule(kV4, kIn, kAllow);
	inboundFromAdmin.Remote = "192.0.2.7";
	inboundFromAdmin.Local = "10.0.0.5";
	RuleSpec blockUdp53 = WithAction(RuleSpec{}, 7);
	blockUdp53.Protocol = kUdp;
	blockUdp53.RemotePort = 53;
	RuleSpec outFromPort = Rule(kV4, kOut, kAllow);
	outFromPort.LocalPort = 5000;
	// The engine accepts this rule and the next on writing, but neither may match, so their block
	// action must never appear as an answer.
	RuleSpec family3 = Rule(3, kOut, kBlock);
	RuleSpec direction2 = Rule(kV4, 2, kBlock);
	RuleSpec blockTcpAny = Rule(kV4, kOut, kBlock);
	blockTcpAny.Protocol = kTcp;
	// No protocol is named, so an ICMP packet, whose ports are unread, can meet this rule despite
	// its port.
	RuleSpec allowAnyTo443 = Rule(kV4, kOut, kAllow);
	allowAnyTo443.RemotePort = 443;
	RuleSpec allowFromDns = Rule(kV4, kIn, kAllow);
	allowFromDns.Protocol = kUdp;
	allowFromDns.RemotePort = 53;
	RuleSpec allowInTcp = Rule(kV4, kIn, kAllow);
	allowInTcp.Protocol = kTcp;
	// Port 0 in a rule means any port, whereas port 0 read from a packet is a plain value. A UDP
	// packet from port 0 therefore misses allowFromDns, which wants 53, but meets this copy.
	RuleSpec allowFromPort0 = allowFromDns;
	allowFromPort0.RemotePort = 0;

	// Allow rules are tried before all others, and block rules then go in written order. With
	// blockUdp53 (7) ahead of a block-all (255), UDP to port 53 gives 7; reversed it gives 255;
	// TCP to port 53 misses the first on protocol and gives 255.
	return {
		{ "no rules accepts everything",
		  {},
		  Out(kTcp, "10.0.0.1", 40000, "192.0.2.1", 443),
		  kAllow },
		{ "allow before block: TCP 443 passes",
		  { BlockAllOutV4(), AllowOutTcpTo(443) },
		  Out(kTcp, "10.0.0.1", 40000, "192.0.2.1", 443),
		  kAllow },
		{ "allow before block: UDP 53 dropped",
		  { BlockAllOutV4(), AllowOutTcpTo(443) },
		  Out(kUdp, "10.0.0.1", 40000, "192.0.2.1", 53),
		  kBlock },
		{ "allow wins even when written after the block",
		  { AllowOutTcpTo(443), BlockAllOutV4() },
		  Out(kTcp, "10.0.0.1", 40000, "192.0.2.1", 443),
		  kAllow },
		{ "block rules in written order: first block decides",
		  { blockUdp53, WithAction(BlockAllOutV4(), 255) },
		  Out(kUdp, "10.0.0.1", 40000, "192.0.2.1", 53),
		  7 },
		{ "block rules in written order: reversed",
		  { WithAction(BlockAllOutV4(), 255), blockUdp53 },
		  Out(kUdp, "10.0.0.1", 40000, "192.0.2.1", 53),
		  255 },
		{ "later block rule reached when the first does not match",
		  { blockUdp53, WithAction(BlockAllOutV4(), 255) },
		  Out(kTcp, "10.0.0.1", 40000, "192.0.2.1", 53),
		  255 },
		{ "masked local net matches a source inside it",
		  { LocalNet("10.0.0.0", "255.0.0.0") },
		  Out(kTcp, "10.9.8.7", 1, "192.0.2.1", 2),
		  kBlock },
		{ "masked local net misses a source outside it",
		  { LocalNet("10.0.0.0", "255.0.0.0") },
		  Out(kTcp, "11.0.0.1", 1, "192.0.2.1", 2),
		  kAllow },
		{ "zero mask compares the whole address: other host",
		  { LocalNet("10.0.0.0", "") },
		  Out(kTcp, "10.9.8.7", 1, "192.0.2.1", 2),
		  kAllow },
		{ "zero mask compares the whole address: same host",
		  { LocalNet("10.0.0.0", "") },
		  Out(kTcp, "10.0.0.0", 1, "192.0.2.1", 2),
		  kBlock },
		{ "all-zero packet address matches any rule address",
		  { LocalNet("10.0.0.0", "") },
		  Out(kTcp, "", 1, "192.0.2.1", 2),
		  kBlock },
		{ "inbound: rule local port is the destination port",
		  { inboundSsh, Rule(kV4, kIn, kBlock) },
		  In(kTcp, "192.0.2.9", 50000, "10.0.0.5", 22),
		  kAllow },
		{ "inbound: a source port equal to the rule local port does not match",
		  { inboundSsh, Rule(kV4, kIn, kBlock) },
		  In(kTcp, "192.0.2.9", 22, "10.0.0.5", 50000),
		  kBlock },
		{ "inbound: rule addresses compare against swapped packet sides",
		  { inboundFromAdmin, Rule(kV4, kIn, kBlock) },
		  In(kTcp, "192.0.2.7", 1234, "10.0.0.5", 80),
		  kAllow },
		{ "inbound: a packet in the other direction between the same hosts",
		  { inboundFromAdmin, Rule(kV4, kIn, kBlock) },
		  In(kTcp, "10.0.0.5", 1234, "192.0.2.7", 80),
		  kBlock },
		{ "outbound: rule local port is the source port",
		  { outFromPort, BlockAllOutV4() },
		  Out(kUdp, "10.0.0.1", 5000, "192.0.2.1", 9),
		  kAllow },
		{ "outbound rules do not see inbound packets",
		  { BlockAllOutV4() },
		  In(kTcp, "192.0.2.1", 443, "10.0.0.1", 40000),
		  kAllow },
		{ "IPv4 rules do not see IPv6 packets",
		  { BlockAllOutV4() },
		  Out(kTcp, "2001:db8::5", 1, "2001:db8::1", 2, kV6),
		  kAllow },
		{ "IPv6 prefix mask per 32-bit word: inside",
		  { v6Prefix },
		  Out(kTcp, "2001:db8::5", 1, "2001:db8:1:2:aaaa::1", 2, kV6),
		  kBlock },
		{ "IPv6 prefix mask per 32-bit word: outside",
		  { v6Prefix },
		  Out(kTcp, "2001:db8::5", 1, "2001:db8:1:3::1", 2, kV6),
		  kAllow },
		{ "IPv6 exact address compares all 16 bytes",
		  { v6Exact },
		  Out(kTcp, "2001:db8::5", 1, "2001:db8::1:0:0:1", 2, kV6),
		  kAllow },
		{ "IPv6 exact address: same host",
		  { v6Exact },
		  Out(kTcp, "2001:db8::5", 1, "2001:db8::1", 2, kV6),
		  kBlock },
		{ "rule of unknown family matches nothing",
		  { family3 },
		  Out(kTcp, "10.0.0.1", 1, "192.0.2.1", 2),
		  kAllow },
		{ "rule of unknown direction matches nothing",
		  { direction2 },
		  Out(kTcp, "10.0.0.1", 1, "192.0.2.1", 2),
		  kAllow },
		{ "ICMP has no ports and meets port rules of any protocol",
		  { allowAnyTo443, BlockAllOutV4() },
		  Out(kIcmp, "10.0.0.1", 0, "192.0.2.1", 0),
		  kAllow },
		{ "ICMP is held to a rule's protocol",
		  { blockTcpAny },
		  Out(kIcmp, "10.0.0.1", 0, "192.0.2.1", 0),
		  kAllow },
		{ "ICMP is held to a rule's protocol even with ports",
		  { AllowOutTcpTo(443), BlockAllOutV4() },
		  Out(kIcmp, "10.0.0.1", 0, "192.0.2.1", 0),
		  kBlock },
		/* A field read from the packet is a value, 0 included; only an unread one is any. */
		{ "source port 0 read is not a DNS answer",
		  { allowFromDns, Rule(kV4, kIn, kBlock) },
		  In(kUdp, "192.0.2.9", 0, "10.0.0.5", 22),
		  kBlock },
		{ "unread ports meet the rule's port",
		  { allowFromDns, Rule(kV4, kIn, kBlock) },
		  In(kUdp, "192.0.2.9", 0, "10.0.0.5", 0),
		  kAllow,
		  NFRE_UNREAD_PORTS },
		{ "source port 0 read meets a rule of any port",
		  { allowFromPort0, Rule(kV4, kIn, kBlock) },
		  In(kUdp, "192.0.2.9", 0, "10.0.0.5", 22),
		  kAllow },
		{ "destination port 0 read is not port 443",
		  { allowAnyTo443, BlockAllOutV4() },
		  Out(kTcp, "10.0.0.1", 40000, "192.0.2.1", 0),
		  kBlock },
		{ "protocol 0 read is not TCP",
		  { allowInTcp, Rule(kV4, kIn, kBlock) },
		  In(0, "192.0.2.9", 0, "10.0.0.5", 0),
		  kBlock },
		{ "protocol 0 read meets a rule of any protocol",
		  { blockTcpAny, WithAction(BlockAllOutV4(), 9) },
		  Out(0, "10.0.0.1", 0, "192.0.2.1", 0),
		  9 },
		{ "unread protocol meets any rule protocol",
		  { blockTcpAny },
		  Out(0, "10.0.0.1", 0, "192.0.2.1", 0),
		  kBlock,
		  NFRE_UNREAD_PROTOCOL | NFRE_UNREAD_PORTS },
		{ "unread protocol also leaves the ports unread",
		  { allowFromDns, Rule(kV4, kIn, kBlock) },
		  In(0, "192.0.2.9", 7, "10.0.0.5", 22),
		  kAllow,
		  NFRE_UNREAD_PROTOCOL },
	};
}

// Deriving from the fixture gives each row a newly initialised engine and its own leak check.
class MatchTable : public RuleEngineTest,
		   public ::testing::WithParamInterface<MatchCase> {};

TEST_P(MatchTable, FirstMatchingRuleDecides)
{
	const MatchCase &row = GetParam();
	Install(row.Rules);
	NfreIpRule descriptor = MakeDescriptor(row.Packet);
	// A row without its own Unread gets 0 for TCP and UDP and NFRE_UNREAD_PORTS for other
	// protocols. An explicit 0 would differ for ICMP: its zero ports would then be compared as
	// values.
	EXPECT_EQ(RuleEngine_MatchRules(
			  &descriptor,
			  row.Unread.value_or(HookUnread(row.Packet.Protocol))),
		  row.Expected);
}

INSTANTIATE_TEST_SUITE_P(RuleEngine, MatchTable,
			 ::testing::ValuesIn(MatchCases()), CaseName());

TEST_F(RuleEngineTest, DescriptorOfUnknownFamilyOrDirectionIsAccepted)
{
	// Both directions are blocked, so a later accept cannot come from a direction that simply has
	// no rules.
	Install({ BlockAllOutV4(), Rule(kV4, kIn, kBlock) });
	NfreIpRule descriptor =
		MakeDescriptor(Out(kTcp, "10.0.0.1", 1, "192.0.2.1", 2));
	// Shows that the unchanged descriptor is blocked, so the accepts below come from the altered
	// field alone.
	ASSERT_EQ(RuleEngine_MatchRules(&descriptor, 0), kBlock);
	descriptor.Family = 3;
	EXPECT_EQ(RuleEngine_MatchRules(&descriptor, 0), kAllow);
	// Restored so that the direction is the only unknown value in the last check.
	descriptor.Family = kV4;
	descriptor.Direction = 2;
	EXPECT_EQ(RuleEngine_MatchRules(&descriptor, 0), kAllow);
}

TEST_F(RuleEngineTest, Ipv4ComparesOnlyTheFirstFourAddressBytes)
{
	RuleSpec spec;
	spec.Remote = "198.51.100.0";
	spec.RemoteMask = "255.255.255.0";
	NfreIpRule rule = MakeRule(spec);
	// Bytes 4 to 15 get differing junk in rule and packet under a full mask. Comparing any of them
	// would turn the expected block into an accept.
	std::memset(rule.RemoteAddress + 4, 0xAB, 12);
	std::memset(rule.RemoteMask + 4, 0xFF, 12);
	// Written directly because Install takes RuleSpec values, whose address text cannot carry
	// these extra bytes.
	auto bytes = RulesBuffer({ rule });
	ASSERT_EQ(RuleEngine_WriteRules(bytes.data(), bytes.size()),
		  ssize_t(bytes.size()));

	NfreIpRule inside =
		MakeDescriptor(Out(kTcp, "10.0.0.1", 1, "198.51.100.9", 2));
	std::memset(inside.RemoteAddress + 4, 0x11, 12);
	EXPECT_EQ(RuleEngine_MatchRules(&inside, 0), kBlock);
	// Under the mask the third byte is 101 against the rule's 100, which shows that the rule still
	// checks the bytes that count.
	NfreIpRule outside =
		MakeDescriptor(Out(kTcp, "10.0.0.1", 1, "198.51.101.9", 2));
	EXPECT_EQ(RuleEngine_MatchRules(&outside, 0), kAllow);
}

TEST_F(RuleEngineTest, FlushDropsEveryRule)
{
	Install({ BlockAllOutV4() });
	NfreIpRule descriptor =
		MakeDescriptor(Out(kTcp, "10.0.0.1", 1, "192.0.2.1", 2));
	// Without this check, the accept after the flush could also mean that the rule never took
	// effect.
	ASSERT_EQ(RuleEngine_MatchRules(&descriptor, 0), kBlock);
	RuleEngine_FlushActiveRulesStore();
	EXPECT_EQ(RuleEngine_MatchRules(&descriptor, 0), kAllow);
}

} // namespace
