// The build's checks of the situational model's blocks: a sound model passes, and each fault that
// would only show when an event meets it (a GUID, field, query id or route value that does not
// resolve, a counter that is not a u32) is named, as is a block the model itself refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BlockChecks.h"
#include "ConfigSample.h"
#include "ConfigSoundness.h"
#include "ModelSample.h"

namespace {

using namespace ModelSample;

// Builds a key into THINGS whose value is an event field. It serves both as a record's key and as
// an item of a rollup's attribute chain.
Json KeyOf(uint16_t field)
{
    return {{"collection", THINGS}, {"kind", 2}, {"value", {{"field", field}}}};
}

// The operation is the raw number stored in the block. An operation that counts uses no event
// field, so the source below gives 0 for its field.
Json FieldOf(uint16_t field, const char *attribute, int operation)
{
    return {{"field", field}, {"attribute", attribute}, {"operation", operation}};
}

// A sound model: Write events set the name, union the tags and count, with a rollup; two queries;
// an enhancer on Write events; the receiver routed Write and Process.
Json SoundSource()
{
    // Becomes event disposition 0. Its three field entries cover a plain copy, the tag set and a
    // counter, and the rollup has both a field and an attribute specification, so each has
    // something for a case to break.
    Json write = {
        {"records", Json::array({{{"key", KeyOf(F_KEY)},
                                  {"type", 1},
                                  {"fields", Json::array({FieldOf(F_NAME, NAME, 0), FieldOf(F_TAGS, TAGS, 6),
                                                          FieldOf(0, COUNTER, 3)})}}})},
        {"rollups", Json::array({{{"eventId", "0x30000011"},
                                  {"fields", Json::array({{{"source", F_KEY}, {"target", F_KEY}}})},
                                  {"attributes", Json::array({{{"chain", Json::array({KeyOf(F_KEY)})},
                                                               {"columns", Json::array({NAME})},
                                                               {"targets", Json::array({F_NAME})}}})}}})}};
    // Becomes event disposition 1. It has a key and no field list.
    Json process = {{"records", Json::array({{{"key", KeyOf(F_PROCESS)}, {"type", 16}}})}};
    // The first query reads one collection directly. The second starts in LINKS with the caller's
    // value and uses the TARGET attribute of the record found there as its key into THINGS, so
    // both its columns belong to THINGS.
    Json queries = Json::array(
        {{{"id", 1},
          {"parameterCount", 1},
          {"chain", Json::array({{{"collection", THINGS}, {"kind", 1}, {"value", {{"index", 0}}}}})},
          {"columns", Json::array({TAGS})}},
         {{"id", 2},
          {"parameterCount", 1},
          {"chain", Json::array({{{"collection", LINKS}, {"kind", 1}, {"value", {{"index", 0}}}},
                                 {{"collection", THINGS}, {"kind", 3}, {"value", {{"attribute", TARGET}}}}})},
          {"columns", Json::array({NAME, FLAGS})}}});
    // Field 6 is of a class that the check accepts. One case replaces it with F_KEY, which is not.
    Json uids = Json::array(
        {{{"eventId", "0x30000012"}, {"items", Json::array({{{"field", 6}, {"flags", "0x08"}}})}}});
    // One target takes its value from a field, the other is a tag collection given a single
    // one-byte tag, well within the limit of 8 bytes.
    Json enhancer = {{"fields", Json::array({{{"source", F_KEY}, {"target", F_LINK}}})},
                     {"parameters", Json::array({{{"target", F_TAGS},
                                                  {"values", Json::array({{{"value", {{"u8", 3}}}}})}}})}};
    // The receiver's values 0 and 1 are positions in the array of dispositions passed to Block()
    // below, so the two orders must agree. The enhancer is routed Write only, so its targets are
    // checked against that event type alone.
    Json routes = {
        {"Write",
         Json::array(
             {{{"filter", "pass"},
               {"pass", Json::array({{{"sync", "enhancer"}}, {{"sync", "SMReceiver"}, {"value", 0}}})}}})},
        {"Process", Json::array({{{"filter", "pass"},
                                  {"pass", Json::array({{{"sync", "SMReceiver"}, {"value", 1}}})}}})}};
    // The order matters, because the expected lines name receivers by position: 0 is the model's
    // receiver, 1 the enhancer with a block, and 2 the idle one. The last passes only because no
    // event is routed to it.
    Json receivers = Json::array({{{"class", "SMReceiver"}},
                                  {{"name", "enhancer"}, {"class", "SMEnhancer"}, {"block", enhancer}},
                                  {{"name", "idle"}, {"class", "SMEnhancer"}}});
    return Source(Block(Json::array({write, process}), queries, uids), routes, receivers);
}

// Compiles the source and runs the whole soundness check with the real block checks, so the lines
// tested carry the prefixes the build would print.
std::vector<std::string> Problems(const Json &source)
{
    SoundnessInputs inputs;
    // Treats each class named in the source as implemented and leaves the producers empty, so the
    // problems that remain concern the configuration itself.
    for (const auto &item : source["classes"].items()) {
        inputs.ImplementedClasses.insert(uint32_t(ReadNumber(item.value(), UINT32_MAX, item.key())));
    }
    inputs.BlockChecks = ComponentBlockChecks();
    return CheckConfigSoundness(CompileSample(source), inputs);
}

std::string Joined(const std::vector<std::string> &problems)
{
    std::string text;
    for (const std::string &problem : problems) {
        text += problem + "\n";
    }
    return text;
}

// Returns a reference into the source, so that assigning through it alters the configuration about
// to be compiled. It relies on the model being the first singleton and Write the first
// disposition.
Json &Write(Json &source)
{
    return source["singletons"][0]["block"]["dispositions"][0];
}

TEST(ModelChecks, ASoundModelPasses)
{
    std::vector<std::string> problems = Problems(SoundSource());
    // The other test depends on this one: only if the unaltered source has no problems can a
    // problem there be put down to the planted fault.
    EXPECT_TRUE(problems.empty()) << Joined(problems);
}

TEST(ModelChecks, FaultsAreNamed)
{
    // Plant is a plain function pointer, so the lambdas cannot capture anything. Problem is a
    // string because many of the expected lines are put together from GUID constants.
    struct Case {
        const char *Name;
        void (*Plant)(Json &source);
        std::string Problem;
    };
    // Problem lines print GUIDs in braces, which the constants do not have.
    const std::string things = std::string("{") + THINGS + "}";
    // Each case makes one small change to the sound source. For example, a key field of 2 bytes
    // against the 8-byte index gives the size problem, and clearing a store's flags keeps the
    // handle table from opening its collections, so the first disposition that uses one is
    // reported.
    const Case cases[] = {
        {"an attribute the collection lacks",
         [](Json &s) { Write(s)["records"][0]["fields"][0]["attribute"] = TARGET; },
         "event disposition 0 names attribute {" + std::string(TARGET) +
             "}, which its collection does not have"},
        {"a counter of 8 bytes", [](Json &s) { Write(s)["records"][0]["fields"][2]["attribute"] = FLAGS; },
         "event disposition 0 counts in attribute {" + std::string(FLAGS) + "}, which is not a u32"},
        {"a field the manifest lacks", [](Json &s) { Write(s)["records"][0]["fields"][0]["field"] = 99; },
         "event disposition 0 names field 99, which the manifest does not define"},
        {"tags from a field that is not a tag set",
         [](Json &s) { Write(s)["records"][0]["fields"][1]["field"] = F_KEY; },
         "event disposition 0 copies field 20 into the tag set, which is not a tag collection"},
        {"a key of another size", [](Json &s) { Write(s)["records"][0]["key"]["value"]["field"] = F_SHORT; },
         "event disposition 0 keys a 8-byte index with field 26 of 2 bytes"},
        {"a rollup target its event lacks",
         [](Json &s) { Write(s)["rollups"][0]["fields"][0]["target"] = F_LINK; },
         "event disposition 0 rollup field specification targets field 24, which 0x30000011 does not hold"},
        {"a rollup column its collection lacks",
         [](Json &s) { Write(s)["rollups"][0]["attributes"][0]["columns"][0] = TARGET; },
         "event disposition 0 rollup attribute specification column names attribute {" + std::string(TARGET) +
             "}, which its collection does not have"},
        {"a query id twice", [](Json &s) { s["singletons"][0]["block"]["queries"][1]["id"] = 1; },
         "query 1 is 0 or given twice"},
        {"a chained attribute the previous collection lacks",
         [](Json &s) { s["singletons"][0]["block"]["queries"][1]["chain"][1]["value"]["attribute"] = NAME; },
         "query 2 item 1 names attribute {" + std::string(NAME) + "}, which its collection does not have"},
        {"a query taking an event field",
         [](Json &s) {
             // The whole item is replaced, since its kind and the form of its value must change
             // together.
             s["singletons"][0]["block"]["queries"][0]["chain"][0] = {
                 {"collection", THINGS}, {"kind", 2}, {"value", {{"field", F_KEY}}}};
         },
         "query 1 item 0 takes an event field, which a query has not"},
        {"a collection the handle table does not open",
         [](Json &s) { s["singletons"][0]["block"]["schema"]["stores"][0]["flags"] = 0; },
         "event disposition 0 names collection " + things + ", which the handle table does not open"},
        {"a UID disposition of a field without a table",
         [](Json &s) { s["singletons"][0]["block"]["uidDispositions"][0]["items"][0]["field"] = F_KEY; },
         "UID disposition of 0x30000012 names field 20, which no table of the Uid service serves"},
        {"a mirror target laid out otherwise",
         [](Json &s) {
             // One more attribute makes the attribute counts differ, which is enough for the
             // layouts to be reported as different.
             s["singletons"][0]["block"]["schema"]["stores"][0]["collections"][3]["attributes"].push_back(
                 {{"id", COUNTER}, {"dataType", "0x0003"}});
         },
         "mirror of {" + std::string(MIRROR_SOURCE) + "}: its target's records are laid out otherwise"},
        {"a route past the dispositions", [](Json &s) { s["routes"]["Process"][0]["pass"][0]["value"] = 2; },
         "receiver 0 (class 0x000003F3): the route of 0x30000012 gives event disposition 2, but the model "
         "has 2"},
        {"an enhancer target its event lacks",
         [](Json &s) { s["receivers"][1]["block"]["fields"][0]["target"] = F_TREE; },
         "receiver 1 (class 0x080003ED): the enhancer field specification targets field 72, which 0x30000010 "
         "does "
         "not hold"},
        {"a routed enhancer without a block",
         [](Json &s) {
             // The route itself is in order, but it leads to the receiver without a block, which
             // was acceptable until an event reached it.
             s["routes"]["Process"][0]["pass"].push_back({{"sync", "idle"}});
         },
         "receiver 2 (class 0x080003ED): events are routed to it, but it has no block"},
        {"a block the model refuses", [](Json &s) { s["singletons"][0]["block"]["version"] = 3; },
         "singleton 0 (class 0x800003ED): its component refuses the block with 0xE0000003"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.Name);
        // Built afresh for each case, so that one fault cannot carry over into the next.
        Json source = SoundSource();
        test.Plant(source);
        std::vector<std::string> problems = Problems(source);
        // Looks for the expected line among all the problems, because one fault may rightly cause
        // several. A case therefore does not prove that its line is the only one.
        EXPECT_NE(Joined(problems).find(test.Problem), std::string::npos) << Joined(problems);
    }
}

} // namespace
