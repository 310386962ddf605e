/*
 * A fixture that starts each test with an initialised rule engine and no rules, and checks
 * at the end that every allocation of the test was freed again.
 */
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "rule_builders.h"
#include "rule_engine.h"

class RuleEngineTest : public ::testing::Test {
    protected:
	void SetUp() override
	{
		DebugHeapInit();
		ASSERT_EQ(RuleEngine_Initialize(), 0);
	}

	void TearDown() override
	{
		KmEnvUser_FailNthAllocation(0);
		KmEnvUser_FailNthUserCopy(0);
		KmEnvUser_SetCallerIsAdmin(true);
		RuleEngine_Terminate();
		struct DebugHeapStats stats;
		DebugHeapGetStats(&stats);
		EXPECT_EQ(stats.Allocs, stats.Frees) << "rule memory leaked";
	}

	/* Installs the rules through the `rules` file, as the agent does. */
	static void Install(const std::vector<nfre_test::RuleSpec> &specs)
	{
		std::vector<NfreIpRule> rules;
		for (const auto &spec : specs)
			rules.push_back(nfre_test::MakeRule(spec));
		auto bytes = nfre_test::RulesBuffer(rules);
		ASSERT_EQ(RuleEngine_WriteRules(bytes.data(), bytes.size()),
			  ssize_t(bytes.size()));
	}

	/* The `rules` file as read back with a buffer of `size` bytes. */
	static std::vector<uint8_t> ReadBack(size_t size, ssize_t *result)
	{
		std::vector<uint8_t> buffer(size, 0xCC);
		*result = RuleEngine_ReadRules(buffer.data(), buffer.size());
		if (*result >= 0)
			buffer.resize(size_t(*result));
		return buffer;
	}
};

/* gtest name of a table row: its Name with every other character as '_'. */
struct CaseName {
	template <typename Info> std::string operator()(const Info &info) const
	{
		std::string name;
		for (const char *p = info.param.Name; *p; p++)
			name += std::isalnum(uint8_t(*p)) ? *p : '_';
		return name;
	}
};
