/*
 * The `rules` file: what a write accepts and refuses, what a read returns, and that a refused
 * or failed write leaves the active rules as they were.
 */
#include "rule_engine_fixture.h"

using namespace nfre_test;

namespace
{

NfreIpRule BlockOutV4()
{
	return MakeRule(RuleSpec{});
}

NfreIpRule AllowOutTcp443()
{
	RuleSpec spec;
	spec.Action = NFRE_ACTION_ALLOW;
	spec.Protocol = kTcp;
	spec.RemotePort = 443;
	return MakeRule(spec);
}

/* Answer for a TCP packet to port 80: blocked while BlockOutV4 is active. */
uint32_t ProbeTcp80()
{
	PacketSpec spec;
	spec.Source = "10.0.0.1";
	spec.Destination = "192.0.2.1";
	spec.DestinationPort = 80;
	NfreIpRule descriptor = MakeDescriptor(spec);
	return RuleEngine_MatchRules(&descriptor);
}

uint32_t HeaderWord(const std::vector<uint8_t> &bytes, size_t index)
{
	uint32_t word;
	std::memcpy(&word, bytes.data() + index * 4, sizeof(word));
	return word;
}

void SetCount(std::vector<uint8_t> &bytes, uint32_t count)
{
	std::memcpy(bytes.data() + 4, &count, sizeof(count));
}

TEST_F(RuleEngineTest, ReadWithoutRulesGivesVersionAndZeroCount)
{
	ssize_t result;
	auto bytes = ReadBack(4096, &result);
	ASSERT_EQ(result, 8);
	EXPECT_EQ(HeaderWord(bytes, 0), NFRE_RULES_BUFFER_VERSION);
	EXPECT_EQ(HeaderWord(bytes, 1), 0u);
}

TEST_F(RuleEngineTest, WrittenRulesReadBackInOrderWithReservedZeroed)
{
	NfreIpRule odd = BlockOutV4();
	odd.Family = 3; /* kept and returned, though it never matches */
	std::vector<NfreIpRule> rules = { BlockOutV4(), AllowOutTcp443(), odd };
	auto written = RulesBuffer(rules);
	for (size_t i = 0; i < rules.size(); i++)
		std::memset(written.data() + 8 + i * NFRE_RULE_SIZE, 0xEE, 16);
	SetCount(written, 3);
	std::memset(written.data(), 0x77, 4); /* the version is ignored */
	ASSERT_EQ(RuleEngine_WriteRules(written.data(), written.size()),
		  ssize_t(written.size()));

	ssize_t result;
	auto read = ReadBack(written.size(), &result);
	ASSERT_EQ(result, ssize_t(written.size()));
	EXPECT_EQ(read, RulesBuffer(rules));
}

TEST_F(RuleEngineTest, ShortReadBufferGetsOnlyTheHeader)
{
	auto written = RulesBuffer({ BlockOutV4(), AllowOutTcp443() });
	ASSERT_EQ(RuleEngine_WriteRules(written.data(), written.size()),
		  ssize_t(written.size()));
	for (size_t size : { size_t(8), written.size() - 1 }) {
		ssize_t result;
		auto read = ReadBack(size, &result);
		ASSERT_EQ(result, 8) << size;
		EXPECT_EQ(HeaderWord(read, 1), 2u);
	}
	ssize_t result;
	ReadBack(7, &result);
	EXPECT_EQ(result, -EINVAL);
}

struct RefusedWrite {
	const char *Name;
	size_t Length;
	uint32_t Count;
	int Expected;
};

class RefusedWriteTable : public RuleEngineTest,
			  public ::testing::WithParamInterface<RefusedWrite> {};

TEST_P(RefusedWriteTable, LeavesActiveRules)
{
	const RefusedWrite &row = GetParam();
	auto active = RulesBuffer({ BlockOutV4() });
	ASSERT_EQ(RuleEngine_WriteRules(active.data(), active.size()),
		  ssize_t(active.size()));

	std::vector<uint8_t> bytes(std::max<size_t>(row.Length, 8), 0);
	SetCount(bytes, row.Count);
	EXPECT_EQ(RuleEngine_WriteRules(bytes.data(), row.Length),
		  row.Expected);

	EXPECT_EQ(ProbeTcp80(), NFRE_ACTION_BLOCK);
	ssize_t result;
	EXPECT_EQ(ReadBack(4096, &result), active);
}

/* 96 x 0x2AAAAAAB wraps to 32 in 32-bit arithmetic, so 8 + 32 bytes would pass a 32-bit check. */
INSTANTIATE_TEST_SUITE_P(
	RuleEngine, RefusedWriteTable,
	::testing::Values(RefusedWrite{ "below the header", 7, 0, -EINVAL },
			  RefusedWrite{ "empty", 0, 0, -EINVAL },
			  RefusedWrite{ "count 3 with two rules", 8 + 96 * 2, 3,
					-EINVAL },
			  RefusedWrite{ "count 1 with two rules", 8 + 96 * 2, 1,
					-EINVAL },
			  RefusedWrite{ "count 1 with a partial rule", 8 + 95,
					1, -EINVAL },
			  RefusedWrite{ "count wrapping 32 bits", 8 + 32,
					0x2AAAAAABu, -EINVAL },
			  RefusedWrite{ "largest count, header only", 8,
					0xFFFFFFFFu, -EINVAL }),
	CaseName());

TEST_F(RuleEngineTest, CountZeroDropsAllRulesWhateverFollows)
{
	auto active = RulesBuffer({ BlockOutV4() });
	ASSERT_EQ(RuleEngine_WriteRules(active.data(), active.size()),
		  ssize_t(active.size()));
	std::vector<uint8_t> bytes(8 + 50, 0xAB);
	SetCount(bytes, 0);
	EXPECT_EQ(RuleEngine_WriteRules(bytes.data(), bytes.size()),
		  ssize_t(bytes.size()));
	EXPECT_EQ(ProbeTcp80(), NFRE_ACTION_ALLOW);
	ssize_t result;
	auto read = ReadBack(4096, &result);
	EXPECT_EQ(result, 8);
	EXPECT_EQ(HeaderWord(read, 1), 0u);
}

/* Each step of a write that can fail, by the order of its copies and allocations. */
struct FailedStep {
	const char *Name;
	uint32_t FailCopy;
	uint32_t FailAllocation;
	int Expected;
};

class FailedWriteTable : public RuleEngineTest,
			 public ::testing::WithParamInterface<FailedStep> {};

TEST_P(FailedWriteTable, ReportsAndLeavesActiveRules)
{
	const FailedStep &row = GetParam();
	auto active = RulesBuffer({ BlockOutV4() });
	ASSERT_EQ(RuleEngine_WriteRules(active.data(), active.size()),
		  ssize_t(active.size()));

	auto next = RulesBuffer({ AllowOutTcp443(), AllowOutTcp443() });
	KmEnvUser_FailNthUserCopy(row.FailCopy);
	KmEnvUser_FailNthAllocation(row.FailAllocation);
	EXPECT_EQ(RuleEngine_WriteRules(next.data(), next.size()),
		  row.Expected);
	KmEnvUser_FailNthUserCopy(0);
	KmEnvUser_FailNthAllocation(0);

	EXPECT_EQ(ProbeTcp80(), NFRE_ACTION_BLOCK);
	ssize_t result;
	EXPECT_EQ(ReadBack(4096, &result), active);
}

INSTANTIATE_TEST_SUITE_P(
	RuleEngine, FailedWriteTable,
	::testing::Values(FailedStep{ "header copy", 1, 0, -EFAULT },
			  FailedStep{ "rules copy", 2, 0, -EFAULT },
			  FailedStep{ "rule array allocation", 0, 1, -ENOMEM },
			  FailedStep{ "rule set allocation", 0, 2, -ENOMEM }),
	CaseName());

TEST_F(RuleEngineTest, FailedReadCopiesReportFault)
{
	auto active = RulesBuffer({ BlockOutV4() });
	ASSERT_EQ(RuleEngine_WriteRules(active.data(), active.size()),
		  ssize_t(active.size()));
	for (uint32_t nth : { 1u, 2u }) {
		KmEnvUser_FailNthUserCopy(nth);
		ssize_t result;
		ReadBack(4096, &result);
		EXPECT_EQ(result, -EFAULT) << "copy " << nth;
	}
}

} // namespace
