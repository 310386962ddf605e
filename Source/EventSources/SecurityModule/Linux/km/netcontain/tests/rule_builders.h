/*
 * Builders for the rule engine's tests and benchmark: rules and packet descriptors from
 * readable fields, and packet bytes (IPv4, IPv6 with extension headers, TCP, UDP, ICMP) laid
 * out as a hook would see them, with a chosen split between the linear part and the tail.
 */
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "km_env_user.h"
#include "nfre_rule.h"
#include "rule_engine.h"

namespace nfre_test
{

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kIcmp = 1;
constexpr uint8_t kIcmpV6 = 58;
constexpr uint16_t kEthIp = 0x0800;
constexpr uint16_t kEthIpv6 = 0x86DD;
constexpr uint8_t kIn = NFRE_DIRECTION_INBOUND;
constexpr uint8_t kOut = NFRE_DIRECTION_OUTBOUND;
constexpr uint16_t kV4 = NFRE_FAMILY_IPV4;
constexpr uint16_t kV6 = NFRE_FAMILY_IPV6;

/* "" is the all-zero address; otherwise an IPv4 or IPv6 literal. */
inline void ParseAddress(const std::string &text, uint8_t *out)
{
	std::memset(out, 0, NFRE_ADDRESS_SIZE);
	if (text.empty())
		return;
	int family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
	if (inet_pton(family, text.c_str(), out) != 1)
		throw std::invalid_argument("bad address " + text);
}

struct RuleSpec {
	uint16_t Family = NFRE_FAMILY_IPV4;
	uint8_t Direction = NFRE_DIRECTION_OUTBOUND;
	uint32_t Action = NFRE_ACTION_BLOCK;
	uint8_t Protocol = 0;
	uint16_t LocalPort = 0; /* host order here, network order in the rule */
	uint16_t RemotePort = 0;
	std::string Local, LocalMask, Remote, RemoteMask;
};

inline NfreIpRule MakeRule(const RuleSpec &spec)
{
	NfreIpRule rule;
	std::memset(&rule, 0, sizeof(rule));
	ParseAddress(spec.Local, rule.LocalAddress);
	ParseAddress(spec.LocalMask, rule.LocalMask);
	ParseAddress(spec.Remote, rule.RemoteAddress);
	ParseAddress(spec.RemoteMask, rule.RemoteMask);
	rule.Action = spec.Action;
	rule.LocalPort = htons(spec.LocalPort);
	rule.RemotePort = htons(spec.RemotePort);
	rule.Family = spec.Family;
	rule.Protocol = spec.Protocol;
	rule.Direction = spec.Direction;
	return rule;
}

/* A packet as the matcher sees it: source in the local fields, destination in the remote. */
struct PacketSpec {
	uint16_t Family = NFRE_FAMILY_IPV4;
	uint8_t Direction = NFRE_DIRECTION_OUTBOUND;
	uint8_t Protocol = kTcp;
	std::string Source, Destination;
	uint16_t SourcePort = 0, DestinationPort = 0;
};

inline NfreIpRule MakeDescriptor(const PacketSpec &spec)
{
	RuleSpec rule;
	rule.Family = spec.Family;
	rule.Direction = spec.Direction;
	rule.Action = 0;
	rule.Protocol = spec.Protocol;
	rule.Local = spec.Source;
	rule.Remote = spec.Destination;
	rule.LocalPort = spec.SourcePort;
	rule.RemotePort = spec.DestinationPort;
	return MakeRule(rule);
}

/* What a hook leaves unread of a packet it could read whole: the ports unless TCP or UDP. */
inline unsigned int HookUnread(uint8_t protocol)
{
	return protocol == kTcp || protocol == kUdp ? 0u : NFRE_UNREAD_PORTS;
}

/*
 * The engine's answer worked out the plain way, as a reference: the rules of the packet's
 * family and direction, allow rules in reverse array order then the others in array order,
 * each compared field by field; the first that matches decides.
 */
inline uint32_t ReferenceMatch(const std::vector<NfreIpRule> &rules,
			       const NfreIpRule &packet, unsigned int unread)
{
	if ((packet.Family != kV4 && packet.Family != kV6) ||
	    (packet.Direction != kIn && packet.Direction != kOut))
		return NFRE_ACTION_ALLOW;
	const bool outbound = packet.Direction == kOut;
	const uint8_t *local =
		outbound ? packet.LocalAddress : packet.RemoteAddress;
	const uint8_t *remote =
		outbound ? packet.RemoteAddress : packet.LocalAddress;
	const uint16_t localPort =
		outbound ? packet.LocalPort : packet.RemotePort;
	const uint16_t remotePort =
		outbound ? packet.RemotePort : packet.LocalPort;
	const size_t bytes = packet.Family == kV6 ? 16 : 4;
	const bool protocolUnread = unread & NFRE_UNREAD_PROTOCOL;
	const bool portsUnread = protocolUnread || (unread & NFRE_UNREAD_PORTS);

	auto allZero = [bytes](const uint8_t *address) {
		for (size_t i = 0; i < bytes; i++)
			if (address[i])
				return false;
		return true;
	};
	auto addressMatches = [&](const uint8_t *value, const uint8_t *mask,
				  const uint8_t *address) {
		if (allZero(value) || allZero(address))
			return true;
		const bool exact = allZero(mask);
		for (size_t i = 0; i < bytes; i++) {
			uint8_t m = exact ? 0xFF : mask[i];
			if ((value[i] ^ address[i]) & m)
				return false;
		}
		return true;
	};
	auto matches = [&](const NfreIpRule &rule) {
		if (rule.Family != packet.Family ||
		    rule.Direction != packet.Direction)
			return false;
		if (!portsUnread &&
		    ((rule.LocalPort && rule.LocalPort != localPort) ||
		     (rule.RemotePort && rule.RemotePort != remotePort)))
			return false;
		if (!protocolUnread && rule.Protocol &&
		    rule.Protocol != packet.Protocol)
			return false;
		return addressMatches(rule.LocalAddress, rule.LocalMask,
				      local) &&
		       addressMatches(rule.RemoteAddress, rule.RemoteMask,
				      remote);
	};
	for (size_t i = rules.size(); i-- > 0;)
		if (rules[i].Action == NFRE_ACTION_ALLOW && matches(rules[i]))
			return NFRE_ACTION_ALLOW;
	for (const NfreIpRule &rule : rules)
		if (rule.Action != NFRE_ACTION_ALLOW && matches(rule))
			return rule.Action;
	return NFRE_ACTION_ALLOW;
}

/* The bytes of an NfreIpRulesBuffer holding `rules` (count given separately when asked). */
inline std::vector<uint8_t> RulesBuffer(const std::vector<NfreIpRule> &rules)
{
	std::vector<uint8_t> bytes(NFRE_RULES_HEADER_SIZE +
				   rules.size() * sizeof(NfreIpRule));
	uint32_t header[2] = { NFRE_RULES_BUFFER_VERSION,
			       static_cast<uint32_t>(rules.size()) };
	std::memcpy(bytes.data(), header, sizeof(header));
	if (!rules.empty())
		std::memcpy(bytes.data() + NFRE_RULES_HEADER_SIZE, rules.data(),
			    rules.size() * sizeof(NfreIpRule));
	return bytes;
}

/* Packet bytes */

using Bytes = std::vector<uint8_t>;

inline void Append(Bytes &to, const Bytes &from)
{
	to.insert(to.end(), from.begin(), from.end());
}

/* A TCP (20 bytes) or UDP (8 bytes) header with the ports; other protocols get 8 bytes. */
inline Bytes TransportHeader(uint8_t protocol, uint16_t sourcePort,
			     uint16_t destinationPort)
{
	Bytes header(protocol == kTcp ? 20 : 8, 0);
	header[0] = uint8_t(sourcePort >> 8);
	header[1] = uint8_t(sourcePort);
	header[2] = uint8_t(destinationPort >> 8);
	header[3] = uint8_t(destinationPort);
	return header;
}

/* Flags and fragment offset of an IPv4 header: more fragments follow; offset in 8 bytes. */
constexpr uint16_t kMoreFragments = 0x2000;
inline uint16_t FragmentAt(uint16_t eightByteUnits, bool more = false)
{
	return uint16_t(eightByteUnits | (more ? kMoreFragments : 0));
}

/*
 * An IPv4 header of `headerWords` 32-bit words (5 without options) with the flags and
 * fragment offset `fragment`, then the payload.
 */
inline Bytes Ipv4Packet(const std::string &source,
			const std::string &destination, uint8_t protocol,
			const Bytes &payload, unsigned headerWords = 5,
			uint16_t fragment = 0)
{
	Bytes packet(headerWords * 4, 0);
	packet[0] = uint8_t(0x40 | (headerWords & 0x0F));
	uint16_t total = uint16_t(packet.size() + payload.size());
	packet[2] = uint8_t(total >> 8);
	packet[3] = uint8_t(total);
	packet[6] = uint8_t(fragment >> 8);
	packet[7] = uint8_t(fragment);
	packet[8] = 64;
	packet[9] = protocol;
	uint8_t address[NFRE_ADDRESS_SIZE];
	ParseAddress(source, address);
	std::memcpy(&packet[12], address, 4);
	ParseAddress(destination, address);
	std::memcpy(&packet[16], address, 4);
	Append(packet, payload);
	return packet;
}

/* The fixed IPv6 header naming `nextHeader`, then the extension headers and the payload. */
inline Bytes Ipv6Packet(const std::string &source,
			const std::string &destination, uint8_t nextHeader,
			const Bytes &rest)
{
	Bytes packet(40, 0);
	packet[0] = 0x60;
	packet[4] = uint8_t(rest.size() >> 8);
	packet[5] = uint8_t(rest.size());
	packet[6] = nextHeader;
	packet[7] = 64;
	ParseAddress(source, &packet[8]);
	ParseAddress(destination, &packet[24]);
	Append(packet, rest);
	return packet;
}

/* Hop-by-hop, routing or destination options header of (units + 1) x 8 bytes. */
inline Bytes OptionsHeader(uint8_t next, uint8_t units)
{
	Bytes header((units + 1u) * 8u, 0);
	header[0] = next;
	header[1] = units;
	return header;
}

/* Authentication header of (units + 2) x 4 bytes. */
inline Bytes AuthHeader(uint8_t next, uint8_t units)
{
	Bytes header((units + 2u) * 4u, 0);
	header[0] = next;
	header[1] = units;
	return header;
}

/* Fragment header; `offset` in 8-byte units. */
inline Bytes FragmentHeader(uint8_t next, uint16_t offset, bool more)
{
	Bytes header(8, 0);
	header[0] = next;
	uint16_t field = uint16_t(offset << 3) | (more ? 1 : 0);
	header[2] = uint8_t(field >> 8);
	header[3] = uint8_t(field);
	return header;
}

/*
 * Owns a packet split into a linear part and a tail, each in its own exact-size allocation
 * so that AddressSanitizer reports any read past either.
 */
class SplitPacket {
    public:
	SplitPacket(const Bytes &bytes, size_t linear, uint16_t protocol)
	{
		if (linear > bytes.size())
			linear = bytes.size();
		m_Linear.reset(new uint8_t[linear]);
		m_Tail.reset(new uint8_t[bytes.size() - linear]);
		std::memcpy(m_Linear.get(), bytes.data(), linear);
		std::memcpy(m_Tail.get(), bytes.data() + linear,
			    bytes.size() - linear);
		m_Packet.Linear = m_Linear.get();
		m_Packet.LinearLength = uint32_t(linear);
		m_Packet.Tail = m_Tail.get();
		m_Packet.TailLength = uint32_t(bytes.size() - linear);
		m_Packet.Protocol = protocol;
	}

	const KmPacket *Get() const
	{
		return &m_Packet;
	}

    private:
	std::unique_ptr<uint8_t[]> m_Linear, m_Tail;
	KmPacket m_Packet{};
};

} // namespace nfre_test
