/*
 * Packet descriptors: what the hooks read of a packet for the rule engine, and which fields
 * they could not read. A field that was read matches only an equal rule value or a rule's 0
 * (any), a read 0 included: a UDP datagram from source port 0 is not a wildcard. A field that
 * could not be read matches every rule value: the ports of a protocol that has none, of a
 * transport header cut short, and of a fragment after the first, whose payload does not begin
 * with a transport header. Such a fragment is judged by its addresses and the protocol its
 * header names.
 */
#include "rule_set.h"

#define IPPROTO_NUMBER_TCP 6
#define IPPROTO_NUMBER_UDP 17
#define TCP_HEADER_SIZE 20
#define UDP_HEADER_SIZE 8

#define IPV4_HEADER_SIZE 20
#define IPV4_FLAGS_OFFSET 6
#define IPV4_FRAGMENT_OFFSET_MASK 0x1FFF
#define IPV4_PROTOCOL_OFFSET 9
#define IPV4_SOURCE_OFFSET 12
#define IPV4_ADDRESS_SIZE 4

#define IPV6_HEADER_SIZE 40
#define IPV6_NEXT_HEADER_OFFSET 6
#define IPV6_SOURCE_OFFSET 8

#define IPV6_EXT_HOP_BY_HOP 0
#define IPV6_EXT_ROUTING 43
#define IPV6_EXT_FRAGMENT 44
#define IPV6_EXT_AUTH 51
#define IPV6_EXT_NONE 59
#define IPV6_EXT_DESTINATION 60
#define IPV6_FRAGMENT_HEADER_SIZE 8
#define IPV6_FRAGMENT_OFFSET_MASK 0xFFF8

#define ETH_P_IP_NUMBER 0x0800

/*
 * Skips the IPv6 extension headers from `offset`, updating *nextHeader. Returns the offset
 * of the transport header, or -1 when there is none to read: the chain cannot be read or
 * ends in "no next header" (*nextHeader is then left as it was), or the packet is a fragment
 * after the first (*nextHeader is then the protocol its fragment header names).
 */
static int64_t SkipIpv6ExtensionHeaders(const struct KmPacket *packet,
					uint32_t offset, uint8_t *nextHeader)
{
	uint8_t next = *nextHeader;

	for (;;) {
		uint8_t buffer[4];
		const uint8_t *header;
		uint32_t length;

		switch (next) {
		case IPV6_EXT_HOP_BY_HOP:
		case IPV6_EXT_ROUTING:
		case IPV6_EXT_FRAGMENT:
		case IPV6_EXT_AUTH:
		case IPV6_EXT_DESTINATION:
			break;
		case IPV6_EXT_NONE:
			return -1;
		default:
			*nextHeader = next;
			return offset;
		}
		header = KmPacket_HeaderPointer(packet, offset, sizeof(buffer),
						buffer);
		if (!header)
			return -1;
		if (next == IPV6_EXT_FRAGMENT) {
			uint16_t fragmentOffset;

			memcpy(&fragmentOffset, header + 2,
			       sizeof(fragmentOffset));
			if (KmNetToHost16(fragmentOffset) &
			    IPV6_FRAGMENT_OFFSET_MASK) {
				*nextHeader = header[0];
				return -1;
			}
			length = IPV6_FRAGMENT_HEADER_SIZE;
		} else if (next == IPV6_EXT_AUTH) {
			length = ((uint32_t)header[1] + 2) * 4;
		} else {
			length = ((uint32_t)header[1] + 1) * 8;
		}
		next = header[0];
		offset += length;
	}
}

/* Reads the ports of a TCP or UDP header at `offset`; returns the fields left unread. */
static unsigned int ReadPorts(const struct KmPacket *packet, uint32_t offset,
			      NfreIpRule *descriptor)
{
	uint8_t buffer[TCP_HEADER_SIZE];
	const uint8_t *header;
	uint32_t size;

	if (descriptor->Protocol == IPPROTO_NUMBER_TCP)
		size = TCP_HEADER_SIZE;
	else if (descriptor->Protocol == IPPROTO_NUMBER_UDP)
		size = UDP_HEADER_SIZE;
	else
		return NFRE_UNREAD_PORTS;
	header = KmPacket_HeaderPointer(packet, offset, size, buffer);
	if (!header)
		return NFRE_UNREAD_PORTS;
	memcpy(&descriptor->LocalPort, header, sizeof(uint16_t));
	memcpy(&descriptor->RemotePort, header + 2, sizeof(uint16_t));
	return 0;
}

/*
 * Reads the fixed IP header (`size` bytes) into `buffer` when it is not linear, and the source
 * and destination addresses that follow each other at `source`. NULL when the packet is
 * shorter than the header.
 */
static const uint8_t *ReadAddresses(const struct KmPacket *packet,
				    uint8_t *buffer, uint32_t size,
				    uint32_t source, uint32_t addressSize,
				    NfreIpRule *descriptor)
{
	const uint8_t *header = KmPacket_HeaderPointer(packet, 0, size, buffer);

	if (header) {
		memcpy(descriptor->LocalAddress, header + source, addressSize);
		memcpy(descriptor->RemoteAddress, header + source + addressSize,
		       addressSize);
	}
	return header;
}

static unsigned int DescribeIpv4(const struct KmPacket *packet,
				 NfreIpRule *descriptor)
{
	uint8_t buffer[IPV4_HEADER_SIZE];
	const uint8_t *header;
	uint16_t fragment;
	uint32_t headerLength;

	header = ReadAddresses(packet, buffer, sizeof(buffer),
			       IPV4_SOURCE_OFFSET, IPV4_ADDRESS_SIZE,
			       descriptor);
	if (!header)
		return NFRE_UNREAD_PROTOCOL | NFRE_UNREAD_PORTS;
	descriptor->Protocol = header[IPV4_PROTOCOL_OFFSET];
	memcpy(&fragment, header + IPV4_FLAGS_OFFSET, sizeof(fragment));
	if (KmNetToHost16(fragment) & IPV4_FRAGMENT_OFFSET_MASK)
		return NFRE_UNREAD_PORTS;
	headerLength = (uint32_t)(header[0] & 0x0F) * 4;
	/* A header length below the minimum would point the ports into the IP header. */
	if (headerLength < IPV4_HEADER_SIZE)
		return NFRE_UNREAD_PORTS;
	return ReadPorts(packet, headerLength, descriptor);
}

static unsigned int DescribeIpv6(const struct KmPacket *packet,
				 NfreIpRule *descriptor)
{
	uint8_t buffer[IPV6_HEADER_SIZE];
	const uint8_t *header;
	uint8_t next;
	int64_t offset;

	if (KmPacket_Protocol(packet) == ETH_P_IP_NUMBER)
		return NFRE_UNREAD_PROTOCOL | NFRE_UNREAD_PORTS;
	header = ReadAddresses(packet, buffer, sizeof(buffer),
			       IPV6_SOURCE_OFFSET, NFRE_ADDRESS_SIZE,
			       descriptor);
	if (!header)
		return NFRE_UNREAD_PROTOCOL | NFRE_UNREAD_PORTS;
	next = header[IPV6_NEXT_HEADER_OFFSET];
	offset = SkipIpv6ExtensionHeaders(packet, IPV6_HEADER_SIZE, &next);
	descriptor->Protocol = next;
	if (offset < 0)
		return NFRE_UNREAD_PORTS;
	return ReadPorts(packet, (uint32_t)offset, descriptor);
}

unsigned int RuleEngine_DescribePacket(const struct KmPacket *packet,
				       uint16_t family, uint8_t direction,
				       NfreIpRule *descriptor)
{
	memset(descriptor, 0, sizeof(*descriptor));
	descriptor->Family = family;
	descriptor->Direction = direction;
	if (family == NFRE_FAMILY_IPV4)
		return DescribeIpv4(packet, descriptor);
	if (family == NFRE_FAMILY_IPV6)
		return DescribeIpv6(packet, descriptor);
	return NFRE_UNREAD_PROTOCOL | NFRE_UNREAD_PORTS;
}

uint32_t RuleEngine_MatchPacket(const struct KmPacket *packet, uint16_t family,
				uint8_t direction)
{
	NfreIpRule descriptor;
	unsigned int unread;

	unread = RuleEngine_DescribePacket(packet, family, direction,
					   &descriptor);
	return RuleEngine_MatchRules(&descriptor, unread);
}
