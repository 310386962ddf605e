// The build-time soundness check: a sound sample passes, and each fault, planted in the source
// or in the compiled bytes, is named.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "BlockChecks.h"
#include "ConfigSample.h"
#include "ConfigSoundness.h"
#include "EventManifest.h"
#include "ObjectIds.h"

namespace {
using Blob = std::vector<uint8_t>;

// The implemented classes come from the sample source's own class table, so the unmodified sample
// uses no class that the inputs lack. A test makes a fault by adding or removing one entry of the
// returned copy.
SoundnessInputs SampleInputs()
{
    SoundnessInputs inputs;
    Json source = SampleConfigSource();
    for (const auto &item : source["classes"].items()) {
        inputs.ImplementedClasses.insert(uint32_t(ReadNumber(item.value(), UINT32_MAX, item.key())));
    }
    // Field 49 is sound for 0x308000AA but not for 0x308000EF, which the producer fault below
    // relies on.
    inputs.Producers = {{"loader", 0x308000AA, {1, 49, 15}}, {"reporter", 0x308000EF, {140, 72, 503}}};
    return inputs;
}

// Each problem ends with a newline, so a fragment without one cannot match across two neighbouring
// problems. An empty list gives an empty text.
std::string Joined(const std::vector<std::string> &problems)
{
    std::string text;
    for (const std::string &problem : problems) {
        text += problem + "\n";
    }
    return text;
}

// A substring match: other problems may stand beside the expected one without failing a case,
// since one fault can raise several.
bool Names(const std::vector<std::string> &problems, const std::string &fragment)
{
    return Joined(problems).find(fragment) != std::string::npos;
}

// Tests find a field through typed pointers into m_Copy, turn the pointer into an offset with At,
// and patch that offset in a copy of m_Sample. m_Sample itself stays unpatched, so the offsets
// hold for each case.
class Soundness : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Sample = CompileSample(SampleConfigSource());
        m_Copy = std::make_unique<FixedUpCopy>(m_Sample);
        // A fatal failure in SetUp keeps the test body from running, so no test reads Root() of an
        // invalid copy.
        ASSERT_TRUE(m_Copy->Valid());
    }
    const ConfigRoot &Root() const { return m_Copy->Root(); }
    // The pointer must point into m_Copy, not into a Blob that a case is damaging.
    uint32_t At(const void *field) const { return m_Copy->OffsetOf(field); }

    Blob m_Sample;
    std::unique_ptr<FixedUpCopy> m_Copy;
};

// The fault tests tolerate extra problems, so this baseline is needed to show that the unpatched
// sample raises none.
TEST_F(Soundness, SampleIsSound)
{
    std::vector<std::string> problems = CheckConfigSoundness(m_Sample, SampleInputs());
    EXPECT_TRUE(problems.empty()) << Joined(problems);
}

// Faults are planted before compiling, either in the JSON or in the inputs. Each case starts from
// a new source and new inputs, so no fault carries over to the next case.
TEST_F(Soundness, FaultsInTheSourceOrTheInputs)
{
    struct Case {
        const char *Name;
        std::function<void(Json &, SoundnessInputs &)> Plant;
        const char *Problem;
    };
    // The first two cases take class 0x402 from opposite sides. Erasing position 5 of the module's
    // list leaves a receiver using an unlisted class, while erasing the id from the inputs leaves
    // a listed class unimplemented. Reordering the sample's class list would make position 5
    // another class and break the first case.
    const Case cases[] = {
        {"class used but not listed",
         [](Json &source, SoundnessInputs &) { source["modules"][0]["classes"].erase(5); },
         "a receiver uses class 0x00000402, which no module lists"},
        {"class the program lacks",
         [](Json &, SoundnessInputs &inputs) { inputs.ImplementedClasses.erase(0x402); },
         "module lists class 0x00000402, which the program does not implement"},
        {"class listed twice",
         [](Json &source, SoundnessInputs &) { source["modules"][0]["classes"].push_back("Actor"); },
         "class 0x040003EE is listed twice"},
        {"no dispatches", [](Json &source, SoundnessInputs &) { source.erase("routes"); }, "no dispatches"},
        {"producer sets a field its type lacks",
         [](Json &, SoundnessInputs &inputs) {
             // Field 140 is also set by the sound reporter entry, so 49 is the one the check has
             // to name.
             inputs.Producers.push_back({"reporter", 0x308000EF, {140, 49}});
         },
         "reporter sets field 49 of 0x308000EF, which its event type does not hold"},
        {"producer throws an unknown event",
         [](Json &, SoundnessInputs &inputs) {
             // With no fields given, the unknown event id is the one thing wrong with this
             // producer.
             inputs.Producers.push_back({"stray", 0x308000AB, {}});
         },
         "stray throws 0x308000AB, which has no event type"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Json source = SampleConfigSource();
        SoundnessInputs inputs = SampleInputs();
        c.Plant(source, inputs);
        // The check works on compiled bytes, so a fault planted here must be one that
        // CompileSample lets through.
        std::vector<std::string> problems = CheckConfigSoundness(CompileSample(source), inputs);
        EXPECT_TRUE(Names(problems, c.Problem)) << Joined(problems);
    }
}

// These faults are written straight into the blob. The references below point into m_Copy and are
// captured by the lambdas, which is sound because the fixture keeps m_Copy for the whole test.
TEST_F(Soundness, FaultsInTheCompiledBytes)
{
    const BusDescription &bus = Root().Bus;
    const EventInfoManifest &manifest = Root().Manifest;
    // The route and the event type are dereferenced without a null test, so the sample must keep
    // both 0x308000EF and 0x300000B6.
    const ConfigRouteEntry &error = *FindRoute(bus, 0x308000EF);
    const ConfigFilterListNode &node2 = ConfigFilterLists(bus)[2];
    const EventTypeEntry &numbered = *FindEventType(manifest, 0x300000B6);
    struct Case {
        const char *Name;
        std::function<void(Blob &)> Plant;
        const char *Problem;
    };
    // Growing the blob by 8 bytes leaves the size field at the old value, which is now too small.
    // Writing 0x31000247 over routed id 4, which held 0x31000246, has two effects: the new id has
    // no event type and the old type is no longer routed. The same patch therefore serves two
    // cases, each looking for one of the messages.
    const Case cases[] = {
        {"reader refuses", [](Blob &b) { b[0] ^= 1; }, "the agent's reader refuses the blob"},
        {"size field short", [](Blob &b) { b.resize(b.size() + 8); },
         "the size field is not the blob's size"},
        {"routed ids out of order",
         [&](Blob &b) { PutAt<uint32_t>(b, At(&ConfigRoutedEventIds(bus)[1]), 0x30000001); },
         "routed event ids do not ascend strictly from 1 at 0x30000001"},
        {"event types out of order",
         [&](Blob &b) { PutAt<uint32_t>(b, At(&ManifestEventTypes(manifest)[1].EventId), 0x30000001); },
         "event types do not ascend strictly from 1 at 0x30000001"},
        {"routed id without a type",
         [&](Blob &b) { PutAt<uint32_t>(b, At(&ConfigRoutedEventIds(bus)[4]), 0x31000247); },
         "routed event 0x31000247 has no event type"},
        {"type not routed",
         [&](Blob &b) { PutAt<uint32_t>(b, At(&ConfigRoutedEventIds(bus)[4]), 0x31000247); },
         "event type 0x31000246 is not in the routed list"},
        {"declared depth too shallow", [&](Blob &b) { PutAt<uint16_t>(b, At(&error.MaxDepth), 1); },
         "route of 0x308000EF declares depth 1 but nests 2 deep"},
        {"filter lists in a cycle",
         [&](Blob &b) {
             // Kind and Index must change together: the first turns the item into a nested list,
             // the second makes it list 1, from which node 2 is reached, and that closes the
             // cycle.
             PutAt<uint16_t>(b, At(&BranchItems(node2.Fail)[0].Kind), DISPATCH_NESTED_FILTER_LIST);
             PutAt<uint16_t>(b, At(&BranchItems(node2.Fail)[0].Index), 1);
         },
         "filter list 1 nests inside itself"},
        {"repeated protobuf number",
         [&](Blob &b) { PutAt<uint16_t>(b, At(&EventTypeFields(numbered)[1].ProtobufNumber), 1); },
         "event type 0x300000B6 repeats or lacks protobuf number 1"},
        {"undefined field",
         [&](Blob &b) { PutAt<uint16_t>(b, At(&EventTypeFields(numbered)[1].FieldId), 3); },
         "event type 0x300000B6 lists undefined field 3"},
        {"bad wire type",
         [&](Blob &b) { PutAt<uint16_t>(b, At(&ManifestFieldData(manifest)[1].WireType), 3); },
         "field 1 has a bad wire type or id class"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // Patching a copy keeps one case's damage out of the next.
        Blob damaged = m_Sample;
        c.Plant(damaged);
        std::vector<std::string> problems = CheckConfigSoundness(damaged, SampleInputs());
        EXPECT_TRUE(Names(problems, c.Problem)) << Joined(problems);
    }
}

// What the planted block check saw.
std::vector<std::vector<uint8_t>> g_CheckedBlocks;

// Blocks under 4 bytes are refused, so sizes 0 and 1 fail and size 4 passes. As a plain function
// it has no state of its own and hands what it saw to the test through g_CheckedBlocks.
STATUS RefuseShortBlocks(const void *block, size_t size, const BlockCheckEnvironment &environment)
{
    // The check is given the blob the block lies in and the blob's fields.
    EXPECT_TRUE(environment.Blob.Holds(block, size));
    // A local variable lies outside the blob, so Holds has to say no even for a single byte.
    const uint8_t elsewhere = 0;
    EXPECT_FALSE(environment.Blob.Holds(&elsewhere, 1));
    EXPECT_EQ(environment.FieldData(0x7FFF), nullptr);
    const FIELD_DATA *targetFileName = environment.FieldData(15);
    // The null test comes first, so a missing field fails the expectation instead of crashing the
    // test.
    EXPECT_TRUE(targetFileName != nullptr && targetFileName->FieldType == 0xA006);
    auto *bytes = static_cast<const uint8_t *>(block);
    // The bytes are copied, so the later comparison does not depend on how long the checked blob
    // lives. Size 0 records an empty vector.
    g_CheckedBlocks.emplace_back(bytes, bytes + size);
    return size < 4 ? STATUS_QV_INVALID_CONTENT : STATUS_SUCCESS;
}

TEST_F(Soundness, EveryBlockOfAClassGoesThroughItsComponentsCheck)
{
    SoundnessInputs inputs = SampleInputs();
    // The filters' class: "pass" has no block, "tags" a 1-byte block; both are refused.
    inputs.BlockChecks = {{0x020003E9, RefuseShortBlocks, nullptr}, {0x3FC, RefuseShortBlocks, nullptr}};
    // The list is global and would keep blocks from an earlier run of this test in the same
    // process, for example under --gtest_repeat.
    g_CheckedBlocks.clear();
    std::vector<std::string> problems = CheckConfigSoundness(m_Sample, inputs);
    // The order counts too: the 4-byte block of class 0x3FC comes first, then the two filters in
    // index order.
    EXPECT_EQ(g_CheckedBlocks, (std::vector<std::vector<uint8_t>>{{1, 2, 3, 4}, {}, {0xAA}}));
    // Comparing the whole list also proves that the 4-byte block raised no problem.
    EXPECT_EQ(problems, (std::vector<std::string>{
                            "filter 0 (class 0x020003E9): its component refuses the block with 0xE0000002",
                            "filter 1 (class 0x020003E9): its component refuses the block with 0xE0000002"}));
}
} // namespace

// Runs the component's real block check, taken from ComponentBlockChecks, against routes built for
// the metadata actor.
TEST_F(Soundness, TheMetadataActorIsRoutedOnlyWhatItHandles)
{
    SoundnessInputs inputs = SampleInputs();
    inputs.ImplementedClasses.insert(CLSID_InstanceMetadataActor);
    for (const BlockCheck &check : ComponentBlockChecks()) {
        if (check.ClassId == CLSID_InstanceMetadataActor) {
            inputs.BlockChecks.push_back(check);
        }
    }
    // Without this the sound cases would pass even if no check were registered for the class.
    ASSERT_EQ(inputs.BlockChecks.size(), 1u);
    // The last value is 2^32, one more than a 32-bit limit can hold. The third case keeps a valid
    // value, so the event id alone is at fault.
    const struct {
        const char *Event;
        Json Value;
        const char *Problem; // null: sound
    } cases[] = {
        {"0x310003CA", 6, nullptr},
        {"0x32000139", 0, nullptr},
        {"0x308000EF", 0, "InstanceMetadataActor does not handle 0x308000EF"},
        {"0x310003CA", "0x100000000", "the route of 0x310003CA gives a repeat limit beyond 32 bits"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Event);
        Json source = SampleConfigSource();
        // The class has to be named, listed by a module and used by a receiver; leaving out a step
        // would raise other problems and spoil the cases that expect none.
        source["classes"]["Metadata"] = "0x0400043E";
        source["modules"][0]["classes"].push_back("Metadata");
        source["receivers"].push_back({{"class", "Metadata"}});
        source["events"].push_back({{"id", "0x310003CA"}});
        source["events"].push_back({{"id", "0x32000139"}});
        // Assignment replaces a route the sample already has, as it does for 0x308000EF, so that
        // event now goes to the metadata actor through the "pass" filter.
        source["routes"][c.Event] = Json::array(
            {{{"filter", "pass"}, {"pass", Json::array({{{"sync", "Metadata"}, {"value", c.Value}}})}}});
        std::vector<std::string> problems = CheckConfigSoundness(CompileSample(source), inputs);
        if (c.Problem == nullptr) {
            EXPECT_TRUE(problems.empty()) << Joined(problems);
        } else {
            EXPECT_TRUE(Names(problems, c.Problem)) << Joined(problems);
        }
    }
}
