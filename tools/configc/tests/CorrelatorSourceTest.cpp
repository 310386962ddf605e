// The readable correlator source: each fault in a container, its transitions, actions, rollups,
// timers or the routes to its handles is refused with a message that names it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ConfigSample.h"
#include "CorrelatorSample.h"

namespace {

// Every case plants one fault in a fresh copy of the sample source, compiles it and looks for a
// piece of the expected message in the ConfigError. The table holds the faults as small functions
// that edit the JSON in place, and one loop at the end runs them all. Names makes the long name
// lists for the cases that go past a size limit.
Json Names(const char *prefix, int count, Json names = Json::array())
{
    for (int i = 0; i < count; i++) {
        // New names go behind those already in the list, so the sample's states and columns keep
        // their positions and its transitions still find them.
        names.push_back(prefix + std::to_string(i));
    }
    return names;
}

TEST(CorrelatorSource, FaultsAreRefusedWithTheirPlace)
{
    struct Case {
        const char *Name;
        // The container is a reference into the source, so an edit through either one changes what
        // is compiled.
        std::function<void(Json &container, Json &source)> Plant;
        const char *Error;
    };
    // One edit can break more than one rule: an empty column list also leaves the transitions
    // without their columns. The expected text therefore also fixes which check speaks first.
    const Case cases[] = {
        {"state named twice", [](Json &c, Json &) { c["states"].push_back("Idle"); },
         "container WriteAfterStart: the state name Idle is given twice"},
        {"no columns", [](Json &c, Json &) { c["columns"] = Json::array(); },
         "a container needs states and columns"},
        {"more columns than a handle names",
         [](Json &c, Json &) { c["columns"] = Names("c", 4093, c["columns"]); },
         "more columns than a handle can name"},
        {"more indexes than a handle names",
         [](Json &c, Json &) {
             // These 255 come on top of the index the sample already has, which makes at least
             // 256.
             for (int i = 0; i < 255; i++) {
                 c["indexes"].push_back({{"name", "i" + std::to_string(i)}, {"fields", {6}}});
             }
         },
         "more indexes than a handle can name"},
        {"more cells than the matrix holds",
         [](Json &c, Json &) {
             // The added names alone give 298 * 216 = 64368 cells; the sample's own states and
             // columns take the product past 65536.
             c["states"] = Names("s", 298, c["states"]);
             c["columns"] = Names("c", 216, c["columns"]);
         },
         "more than 65536 transition cells"},
        {"unknown key", [](Json &c, Json &) { c["colour"] = "red"; }, "unknown key \"colour\""},
        {"container named twice",
         [](Json &, Json &s) {
             Json &containers = s["singletons"][0]["block"]["containers"];
             // Growing the array may move its elements, so the container reference passed to this
             // function must not be used after this line.
             containers.push_back(containers[0]);
         },
         "the container name WriteAfterStart is given twice"},
        {"indexes not a list", [](Json &c, Json &) { c["indexes"] = Json::object(); },
         "indexes must be a list"},
        {"rollups not named entries", [](Json &c, Json &) { c["rollups"] = Json::array(); },
         "rollups must be an object of named entries"},
        {"transition to an unknown state", [](Json &c, Json &) { c["transitions"][1]["to"] = "Gone"; },
         "transition: no state named Gone"},
        {"transition on an unknown column", [](Json &c, Json &) { c["transitions"][1]["on"] = "Read"; },
         "transition: no column named Read"},
        {"cell given twice",
         [](Json &c, Json &) {
             // Started is state 1 and Write is column 1, and the sample already fills that cell.
             // The message gives the numbers, not the names.
             c["transitions"].push_back({{"from", "Started"}, {"on", "Write"}});
         },
         "the cell of state 1 and column 1 is given twice"},
        {"action of two kinds",
         [](Json &c, Json &) {
             c["transitions"][0]["actions"][0] = {{"add", 1}, {"set", 2}};
         },
         "an action names exactly one of its kinds"},
        {"action of no kind",
         [](Json &c, Json &) {
             // An accumulator only says where an action works and does not count as a kind.
             c["transitions"][0]["actions"][0] = {{"accumulator", 0}};
         },
         "an action names exactly one of its kinds"},
        {"action by code beside a named kind",
         [](Json &c, Json &) { c["transitions"][0]["actions"][0]["code"] = 5; },
         "an action names exactly one of its kinds"},
        {"unknown rollup", [](Json &c, Json &) { c["transitions"][1]["actions"][0]["rollup"] = "Alarm"; },
         "no rollup named Alarm"},
        {"unknown timer cancelled",
         [](Json &c, Json &) { c["transitions"][0]["actions"][2]["cancelTimer"] = "Later"; },
         "no timer named Later"},
        {"timer on an unknown index", [](Json &c, Json &) { c["timers"]["Window"]["index"] = "ByParent"; },
         "timer Window: no index named ByParent"},
        {"lookup to an unknown index",
         [](Json &c, Json &) {
             // The message starts with the index that holds the lookup, not with the one it fails
             // to find.
             c["indexes"][0]["lookup"] = {{"next", "ByParent"}, {"dimensions", {0}}};
         },
         "index ByProcess: no index named ByParent"},
        {"rollup of an unknown event",
         [](Json &c, Json &) { c["rollups"]["Detection"]["event"] = "NoSuchEvent"; }, "NoSuchEvent"},
        {"rollup dimension from nowhere",
         [](Json &c, Json &) { c["rollups"]["Detection"]["dimensions"][0]["from"] = "value"; },
         "rollup Detection"},
        {"route to an unknown handle",
         [](Json &, Json &s) {
             // The container and index parts of this name exist, so only its last part is wrong.
             s["routes"]["CreateProcess"][0]["pass"][0]["handle"] = "WriteAfterStart.ByProcess.Begin";
         },
         "no handle named WriteAfterStart.ByProcess.Begin"},
    };
    for (const Case &fault : cases) {
        // The source is built anew for each case, so that faults do not pile up.
        Json source = CorrelatorSample::Source(2000);
        fault.Plant(source["singletons"][0]["block"]["containers"][0], source);
        // This text stays when nothing is thrown. It contains none of the expected messages, so a
        // fault that compiles fails the check below and shows as "compiled".
        std::string error = "compiled";
        try {
            CompileSample(source);
        } catch (const ConfigError &refused) {
            error = refused.what();
        }
        EXPECT_NE(error.find(fault.Error), std::string::npos) << fault.Name << ": " << error;
    }
}

} // namespace
