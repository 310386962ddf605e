/*
 * The index must give the answer of a walk of the lists in order, for every rule set and every
 * packet. Random rule sets mix every rule shape (prefix and non-prefix masks, exact and any
 * addresses, named and any ports and protocols, both families and directions, rules that never
 * match) and random packets mix read, unread and zero fields, with addresses drawn near the
 * rules' own so that many rules match and order decides.
 */
#include "rule_engine_fixture.h"

#include <random>

using namespace nfre_test;

namespace
{

class RandomSets {
    public:
	explicit RandomSets(uint32_t seed) : m_Random(seed)
	{
	}

	std::vector<NfreIpRule> Rules(size_t count)
	{
		std::vector<NfreIpRule> rules;
		for (size_t i = 0; i < count; i++)
			rules.push_back(Rule());
		return rules;
	}

	/* A packet of a rule's own family and direction, often inside its addresses. */
	NfreIpRule Packet(const std::vector<NfreIpRule> &rules)
	{
		NfreIpRule packet;
		std::memset(&packet, 0, sizeof(packet));
		const NfreIpRule *near =
			rules.empty() ? nullptr :
					&rules[Pick(uint32_t(rules.size()))];
		packet.Family = Chance(20) ? Family() :
				near	   ? near->Family :
					     kV4;
		packet.Direction = Chance(20) ? Direction() :
				   near	      ? near->Direction :
						kOut;
		packet.Protocol =
			Chance(50) && near ? near->Protocol : Protocol();
		packet.LocalPort =
			Chance(50) && near ? near->LocalPort : Port();
		packet.RemotePort =
			Chance(50) && near ? near->RemotePort : Port();
		const bool outbound = packet.Direction == kOut;
		Address(near ? (outbound ? near->LocalAddress :
					   near->RemoteAddress) :
			       nullptr,
			packet.LocalAddress);
		Address(near ? (outbound ? near->RemoteAddress :
					   near->LocalAddress) :
			       nullptr,
			packet.RemoteAddress);
		return packet;
	}

	unsigned int Unread()
	{
		switch (Pick(8)) {
		case 0:
			return NFRE_UNREAD_PROTOCOL | NFRE_UNREAD_PORTS;
		case 1:
		case 2:
			return NFRE_UNREAD_PORTS;
		default:
			return 0;
		}
	}

    private:
	uint32_t Pick(uint32_t bound)
	{
		return std::uniform_int_distribution<uint32_t>(0, bound - 1)(
			m_Random);
	}
	bool Chance(uint32_t percent)
	{
		return Pick(100) < percent;
	}
	uint16_t Family()
	{
		return Chance(90) ? (Chance(50) ? kV4 : kV6) : uint16_t(3);
	}
	uint8_t Direction()
	{
		return Chance(95) ? uint8_t(Pick(2)) : uint8_t(2);
	}
	uint8_t Protocol()
	{
		static const uint8_t protocols[] = { 0, kTcp, kUdp, kIcmp, 47 };
		return protocols[Pick(sizeof(protocols))];
	}
	uint16_t Port()
	{
		static const uint16_t ports[] = { 0, 53, 80, 443, 5353 };
		return htons(ports[Pick(5)]);
	}

	/* Few distinct values, so that rules and packets meet often. */
	void Address(const uint8_t *near, uint8_t *out)
	{
		if (Chance(15)) {
			std::memset(out, 0, NFRE_ADDRESS_SIZE);
			return;
		}
		for (size_t i = 0; i < NFRE_ADDRESS_SIZE; i++)
			out[i] = near && Chance(85) ? near[i] :
						      uint8_t(Pick(3) * 64);
		if (near && Chance(50))
			out[Pick(NFRE_ADDRESS_SIZE)] ^= uint8_t(1 << Pick(8));
	}

	void Mask(uint16_t family, uint8_t *out)
	{
		std::memset(out, 0, NFRE_ADDRESS_SIZE);
		const uint32_t bits = family == kV6 ? 128 : 32;
		uint32_t length = Chance(10) ? bits : Pick(bits + 1);
		switch (Pick(6)) {
		case 0: /* exact: a zero mask */
			return;
		case 1: /* any bits at all */
			for (size_t i = 0; i < NFRE_ADDRESS_SIZE; i++)
				out[i] = uint8_t(Pick(256) & Pick(256));
			return;
		case 2: /* a prefix in each 32-bit word: not one prefix */
			for (uint32_t b = 0; b < bits; b++)
				if (b % 32 < length % 33)
					out[b / 8] |= uint8_t(0x80 >> (b % 8));
			return;
		default: /* a prefix, sometimes of full length or with a hole */
			for (uint32_t b = 0; b < length; b++)
				out[b / 8] |= uint8_t(0x80 >> (b % 8));
			if (length > 1 && Chance(20)) {
				uint32_t hole = Pick(length - 1);
				out[hole / 8] &= uint8_t(~(0x80 >> (hole % 8)));
			}
		}
	}

	NfreIpRule Rule()
	{
		NfreIpRule rule;
		std::memset(&rule, 0, sizeof(rule));
		rule.Family = Family();
		rule.Direction = Direction();
		rule.Action = Chance(50) ? NFRE_ACTION_ALLOW : 1 + Pick(300);
		rule.Protocol = Chance(50) ? 0 : Protocol();
		rule.LocalPort = Chance(70) ? 0 : Port();
		rule.RemotePort = Chance(50) ? 0 : Port();
		Address(nullptr, rule.LocalAddress);
		Address(nullptr, rule.RemoteAddress);
		if (Chance(60))
			std::memset(rule.LocalAddress, 0, NFRE_ADDRESS_SIZE);
		Mask(rule.Family, rule.LocalMask);
		Mask(rule.Family, rule.RemoteMask);
		return rule;
	}

	std::mt19937 m_Random;
};

TEST_F(RuleEngineTest, IndexGivesTheAnswerOfAWalkInOrder)
{
	RandomSets random(20240611);
	long compared = 0, blocked = 0;
	for (size_t sizeChoice : { 1, 7, 9, 40, 300, 2000 }) {
		for (int set = 0; set < 12; set++) {
			std::vector<NfreIpRule> rules =
				random.Rules(sizeChoice);
			auto bytes = RulesBuffer(rules);
			ASSERT_EQ(RuleEngine_WriteRules(bytes.data(),
							bytes.size()),
				  ssize_t(bytes.size()));
			for (int p = 0; p < 400; p++) {
				NfreIpRule packet = random.Packet(rules);
				unsigned int unread = random.Unread();
				uint32_t expected =
					ReferenceMatch(rules, packet, unread);
				ASSERT_EQ(
					RuleEngine_MatchRules(&packet, unread),
					expected)
					<< "set of " << rules.size()
					<< " rules, packet " << p << ", unread "
					<< unread;
				compared++;
				blocked += expected != NFRE_ACTION_ALLOW;
			}
		}
	}
	/* Both answers must have been common, or the comparison proves little. */
	EXPECT_GT(blocked, compared / 10);
	EXPECT_LT(blocked, compared * 9 / 10);
}

} // namespace
