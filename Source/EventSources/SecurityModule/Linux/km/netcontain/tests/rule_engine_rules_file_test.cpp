/*
 * The `rules` file: what a write accepts and refuses, what a read returns, and that a refused
 * or failed write leaves the active rules as they were.
 */
#include "rule_engine_fixture.h"

#include "log_capture.h"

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
	return RuleEngine_MatchRules(&descriptor, 0);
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
	struct DebugHeapStats before, after;
	DebugHeapGetStats(&before);
	EXPECT_EQ(RuleEngine_WriteRules(bytes.data(), row.Length),
		  row.Expected);
	DebugHeapGetStats(&after);
	EXPECT_EQ(after.Allocs + after.Failures,
		  before.Allocs + before.Failures)
		<< "a refused write allocates nothing";

	EXPECT_EQ(ProbeTcp80(), NFRE_ACTION_BLOCK);
	ssize_t result;
	EXPECT_EQ(ReadBack(4096, &result), active);
}

/*
 * 96 x 0x2AAAAAAB wraps to 32 in 32-bit arithmetic, so 8 + 32 bytes would pass a 32-bit
 * check; it is refused for its size before the length is looked at. A count above the
 * largest set is refused even with the matching length, without allocating anything.
 */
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
			  RefusedWrite{ "largest set with one rule short",
					8 + 96 * (NFRE_RULES_MAX_COUNT - 1),
					NFRE_RULES_MAX_COUNT, -EINVAL },
			  RefusedWrite{ "one rule above the largest set",
					8 + 96 * (NFRE_RULES_MAX_COUNT + 1),
					NFRE_RULES_MAX_COUNT + 1, -E2BIG },
			  RefusedWrite{ "count wrapping 32 bits", 8 + 32,
					0x2AAAAAABu, -E2BIG },
			  RefusedWrite{ "largest count, header only", 8,
					0xFFFFFFFFu, -E2BIG }),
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

/* A set large enough to be indexed, of many rule shapes, with its answer for one packet. */
std::vector<NfreIpRule> IndexedSet()
{
	std::vector<NfreIpRule> rules;
	for (int i = 0; i < 40; i++) {
		RuleSpec spec;
		spec.Action = i % 3 ? NFRE_ACTION_ALLOW : NFRE_ACTION_BLOCK;
		spec.Protocol = i % 4 ? kTcp : 0;
		spec.RemotePort = uint16_t(i % 5 ? 1000 + i : 0);
		spec.Remote = "198.51.100." + std::to_string(i);
		spec.RemoteMask = i % 2 ? "255.255.255.0" : "255.255.0.0";
		rules.push_back(MakeRule(spec));
	}
	return rules;
}

/*
 * Every allocation of a write that builds an index fails in turn. A write that needs it fails
 * whole and leaves the active rules; one it can do without (a smaller table) succeeds with
 * the same answers. Nothing leaks either way.
 */
TEST_F(RuleEngineTest, EachFailedAllocationOfAnIndexedWriteLeavesWholeRules)
{
	auto active = RulesBuffer({ BlockOutV4() });
	const std::vector<NfreIpRule> nextRules = IndexedSet();
	auto next = RulesBuffer(nextRules);
	const NfreIpRule probe = MakeDescriptor(PacketSpec{
		kV4, kOut, kTcp, "10.0.0.1", "198.51.100.7", 40000, 1007 });
	uint32_t failed = 0;
	for (uint32_t nth = 1;; nth++) {
		ASSERT_EQ(RuleEngine_WriteRules(active.data(), active.size()),
			  ssize_t(active.size()));
		struct DebugHeapStats before, after;
		DebugHeapGetStats(&before);
		KmEnvUser_FailNthAllocation(nth);
		ssize_t result =
			RuleEngine_WriteRules(next.data(), next.size());
		KmEnvUser_FailNthAllocation(0);
		DebugHeapGetStats(&after);
		ssize_t read;
		if (after.Failures == before.Failures) {
			/* Every allocation of the write has had its turn. */
			ASSERT_EQ(result, ssize_t(next.size()));
			break;
		}
		if (result == ssize_t(next.size())) {
			EXPECT_EQ(ReadBack(8192, &read), next)
				<< "allocation " << nth;
			EXPECT_EQ(RuleEngine_MatchRules(&probe, 0),
				  ReferenceMatch(nextRules, probe, 0))
				<< "allocation " << nth;
			continue;
		}
		failed++;
		ASSERT_EQ(result, -ENOMEM) << "allocation " << nth;
		EXPECT_EQ(ProbeTcp80(), NFRE_ACTION_BLOCK)
			<< "allocation " << nth;
		EXPECT_EQ(ReadBack(8192, &read), active)
			<< "allocation " << nth;
	}
	/* The rule array, the set, and the index of its one list with two views at least. */
	EXPECT_GE(failed, 5u);
}

TEST_F(RuleEngineTest, LargestSetIsTakenWhole)
{
	std::vector<NfreIpRule> rules(NFRE_RULES_MAX_COUNT);
	for (uint32_t i = 0; i < rules.size(); i++) {
		RuleSpec spec;
		spec.Action = NFRE_ACTION_ALLOW;
		spec.Remote = "10." + std::to_string(i >> 16 & 0xFF) + "." +
			      std::to_string(i >> 8 & 0xFF) + "." +
			      std::to_string(i & 0xFF);
		rules[i] = MakeRule(spec);
	}
	rules.back() = BlockOutV4();
	auto bytes = RulesBuffer(rules);
	ASSERT_EQ(RuleEngine_WriteRules(bytes.data(), bytes.size()),
		  ssize_t(bytes.size()));
	EXPECT_EQ(ProbeTcp80(), NFRE_ACTION_BLOCK);
	ssize_t result;
	auto read = ReadBack(bytes.size(), &result);
	EXPECT_EQ(read, bytes);
}

/* Without CAP_SYS_ADMIN nothing is written or revealed, and the refusal is logged. */
TEST_F(RuleEngineTest, CallerWithoutAdminIsRefused)
{
	auto active = RulesBuffer({ BlockOutV4() });
	ASSERT_EQ(RuleEngine_WriteRules(active.data(), active.size()),
		  ssize_t(active.size()));
	LogCapture log;
	KmEnvUser_ResetLogRateLimits();
	KmEnvUser_SetCallerIsAdmin(false);
	auto other = RulesBuffer({ AllowOutTcp443() });
	EXPECT_EQ(RuleEngine_WriteRules(other.data(), other.size()), -EPERM);
	std::vector<uint8_t> buffer(4096, 0xCC);
	EXPECT_EQ(RuleEngine_ReadRules(buffer.data(), buffer.size()), -EPERM);
	EXPECT_EQ(buffer, std::vector<uint8_t>(4096, 0xCC));
	KmEnvUser_SetCallerIsAdmin(true);
	EXPECT_EQ(log.Lines,
		  (std::vector<std::string>{
			  "networkcontain_nf: rules write refused: the caller "
			  "lacks CAP_SYS_ADMIN",
			  "networkcontain_nf: rules read refused: the caller "
			  "lacks CAP_SYS_ADMIN" }));
	EXPECT_EQ(ProbeTcp80(), NFRE_ACTION_BLOCK);
	ssize_t result;
	EXPECT_EQ(ReadBack(4096, &result), active);
}

TEST_F(RuleEngineTest, OversizedSetIsLogged)
{
	LogCapture log;
	KmEnvUser_ResetLogRateLimits();
	std::vector<uint8_t> bytes(8, 0);
	SetCount(bytes, 22369622);
	EXPECT_EQ(RuleEngine_WriteRules(bytes.data(), bytes.size()), -E2BIG);
	EXPECT_EQ(log.Lines,
		  (std::vector<std::string>{
			  "networkcontain_nf: rule set of 22369622 rules "
			  "refused: at most 65536 are allowed" }));
}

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
