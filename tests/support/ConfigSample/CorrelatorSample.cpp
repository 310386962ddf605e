/*
 * Builds a correlator configuration from two parts: a sample file that holds the container block,
 * the detection event and the routes, and a fixed JSON frame with classes, fields and the
 * triggering events. Source joins them, wraps the file's routes in the pass filter and adds the
 * component layouts, while Block gives the container block alone. Both set the timer window from
 * their argument, whatever the file says.
 */
#include "CorrelatorSample.h"

#include <fstream>

#include "ConfigSample.h"

namespace CorrelatorSample {

namespace {

// The container, its detection event and the routes to its handles, as the recording agent of
// the guest takes them too.
Json SampleFile()
{
    // A file that cannot be opened leaves an empty stream, on which the parse throws, so a wrong
    // path fails at once.
    std::ifstream file(TAVRIN_CORRELATOR_SAMPLE);
    return Json::parse(file);
}

} // namespace

Json Block(uint32_t windowMilliseconds)
{
    Json block = SampleFile()["block"];
    // Only the timer named Window of the first container is changed; the rest of the block stays
    // as in the file.
    block["containers"][0]["timers"]["Window"]["milliseconds"] = windowMilliseconds;
    return block;
}

Json Source(uint32_t windowMilliseconds)
{
    Json sample = SampleFile();
    Json source = Json::parse(R"json({
  "header": {"baseId": "0x03EF0001", "buildId": 1, "platformId": 8},
  "classes": {"EventBus": "0x000003EC", "PopulateEvent": "0x000003F9", "TagSet": "0x0000040D",
              "CorrelatorManager": "0x00000402", "PassFilter": "0x02000B02", "Recorder": "0x04000B01"},
  "modules": [{"name": "tavrin-sensor", "kind": 1,
               "classes": ["EventBus", "PopulateEvent", "TagSet", "CorrelatorManager", "PassFilter", "Recorder"]}],
  "filters": [{"name": "pass", "class": "PassFilter"}],
  "receivers": [{"class": "CorrelatorManager"}, {"name": "recorder", "class": "Recorder"}],
  "fields": [
    {"id": 1, "name": "ContextTimeStamp", "type": "0x0001"},
    {"id": 2, "name": "ContextProcessId", "type": "0x0002", "idClass": 2},
    {"id": 4, "name": "Count", "type": "0x0008"},
    {"id": 6, "name": "TargetProcessId", "type": "0x0002", "idClass": 2},
    {"id": 13, "name": "ImageFileName", "type": "0xA006"},
    {"id": 15, "name": "TargetFileName", "type": "0xA006"}
  ],
  "events": [
    {"id": "0x30800297", "name": "CriticalFileWritten", "fields": [{"id": 1}, {"id": 2}, {"id": 15}]},
    {"id": "0x308004BA", "name": "TerminateProcess", "fields": [{"id": 1}, {"id": 6}]},
    {"id": "0x32000001", "name": "CreateProcess", "fields": [{"id": 1}, {"id": 6}, {"id": 13}]}
  ]
})json");
    Json &events = source["events"];
    // The detection's id, name and fields come from the sample file, so the event declared here is
    // the one the block was written with.
    events.push_back(sample["detection"]);
    Json &routes = source["routes"];
    for (const auto &route : sample["routes"].items()) {
        // The file gives a bare action for each event, but a route is a list of filters with pass
        // lists. An action A becomes [{filter: pass, pass: [A]}]. Json::array keeps these
        // one-element lists arrays.
        routes[route.key()] = Json::array({{{"filter", "pass"}, {"pass", Json::array({route.value()})}}});
    }
    // The detection is routed by its name, to the recorder alone, which is how a test gets to see
    // it.
    routes[sample["detection"]["name"].get<std::string>()] =
        Json::array({{{"filter", "pass"}, {"pass", Json::array({{{"sync", "recorder"}}})}}});
    source["singletons"] = {{{"class", "CorrelatorManager"}, {"block", Block(windowMilliseconds)}}};
    return MergeSources({source, LayoutSource()});
}

} // namespace CorrelatorSample
