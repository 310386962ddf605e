// The checks of the enhancers fed by a content channel, as the build runs them: a block is checked
// as the enhancer checks it, and its channel must have a channel record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BlockChecks.h"
#include "ConfigSample.h"
#include "ConfigSoundness.h"
#include "ConfigSource.h"

namespace {

// Puts one problem on each line, so a test can search them all at once and print them when it
// fails.
std::string Joined(const std::vector<std::string> &problems)
{
    std::string text;
    for (const std::string &problem : problems) {
        text += problem + "\n";
    }
    return text;
}

TEST(ChannelEnhancerChecks, EachChannelNeedsARecord)
{
    // Starts from the sample configuration and adds the two enhancer classes to both the class
    // table and the first module's list, since a class that a record uses must be listed.
    Json source = MergeSources({SampleConfigSource(), LayoutSource()});
    source["classes"]["TemplateDfaEnhancer"] = "0x080003EF";
    source["classes"]["StringSubstitutionEnhancer"] = "0x080003FE";
    source["modules"][0]["classes"].push_back("TemplateDfaEnhancer");
    source["modules"][0]["classes"].push_back("StringSubstitutionEnhancer");
    // Channel 211 has a record, 99 and 98 have none; field 15 is a text.
    const Json templates = {
        {"inputs", {15}}, {"valueField", 0}, {"byteField", 0}, {"highField", 0}, {"channel", 211}};
    // Differs from the listed block only in its channel, so the missing record is the only reason
    // for its problem.
    Json unlisted = templates;
    unlisted["channel"] = 99;
    source["receivers"].push_back(
        {{"name", "listed"}, {"class", "TemplateDfaEnhancer"}, {"block", templates}});
    source["receivers"].push_back(
        {{"name", "unlisted"}, {"class", "TemplateDfaEnhancer"}, {"block", unlisted}});
    source["receivers"].push_back({{"name", "rewriter"},
                                   {"class", "StringSubstitutionEnhancer"},
                                   {"block", {{"input", 15}, {"output", 15}, {"channel", 98}}}});
    // Has neither a block nor a route. The last expectation below shows that this is not refused.
    source["receivers"].push_back({{"name", "blockless"}, {"class", "StringSubstitutionEnhancer"}});
    SoundnessInputs inputs;
    // Counts every class of the source as implemented, so no problem arises from the program's own
    // class table.
    for (const auto &item : source["classes"].items()) {
        inputs.ImplementedClasses.insert(uint32_t(ReadNumber(item.value(), UINT32_MAX, item.key())));
    }
    inputs.BlockChecks = ComponentBlockChecks();
    const std::string problems = Joined(CheckConfigSoundness(CompileSample(source), inputs));
    EXPECT_NE(problems.find("its content channel 99 has no channel record"), std::string::npos) << problems;
    EXPECT_NE(problems.find("its content channel 98 has no channel record"), std::string::npos) << problems;
    // The channel that has a record must not be named in a problem, which shows that the check
    // does not simply report each channel.
    EXPECT_EQ(problems.find("channel 211"), std::string::npos) << problems;
    // The problems wanted come from the further checks. A refusal would mean that a block had
    // failed its component's own check.
    EXPECT_EQ(problems.find("refuses the block"), std::string::npos) << problems;
}

} // namespace
