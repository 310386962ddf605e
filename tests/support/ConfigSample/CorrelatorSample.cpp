#include "CorrelatorSample.h"

#include "ConfigSample.h"

namespace CorrelatorSample {

Json Block(uint32_t windowMilliseconds)
{
    Json block = Json::parse(R"json({"containers": [{
  "name": "WriteAfterStart", "id": 1402, "instanceTables": 1,
  "states": ["Idle", "Started"], "columns": ["Start", "Write", "Exit", "Expired"],
  "indexes": [{"name": "ByProcess", "fields": [6], "instanceTable": 0, "accumulators": 1,
               "dataSlots": 1, "dataFields": [13]},
              {"name": "ByWriter", "fields": [2], "instanceTable": 0, "accumulators": 1, "dataSlots": 1}],
  "transitions": [
    {"from": ["Idle", "Started"], "on": "Start", "to": "Started",
     "actions": [{"add": 1}, {"capture": 0}, {"cancelTimer": "Window"}, {"startTimer": "Window"}]},
    {"from": "Started", "on": "Write", "to": "Started", "actions": [{"rollup": "Detection"}]},
    {"from": ["Idle", "Started"], "on": ["Exit", "Expired"], "to": "Idle"}
  ],
  "rollups": {"Detection": {"event": "CriticalFileWriteAfterStart",
              "dimensions": [{"field": 6, "from": "key", "dimension": 0},
                             {"field": 13, "from": 0, "dimension": 0}],
              "fields": [{"target": 15, "source": 15}],
              "accumulators": [{"field": 4, "accumulator": 0}]}},
  "timers": {"Window": {"milliseconds": 0, "id": 1, "index": "ByProcess", "column": "Expired"}}
}]})json");
    block["containers"][0]["timers"]["Window"]["milliseconds"] = windowMilliseconds;
    return block;
}

Json Source(uint32_t windowMilliseconds)
{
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
    {"id": "0x32000001", "name": "CreateProcess", "fields": [{"id": 1}, {"id": 6}, {"id": 13}]},
    {"id": "0x3F000041", "name": "CriticalFileWriteAfterStart",
     "fields": [{"id": 6}, {"id": 15, "flags": 1}, {"id": 13, "flags": 1}, {"id": 4, "flags": 1}]}
  ],
  "routes": {
    "CreateProcess": [{"filter": "pass", "pass": [{"sync": "CorrelatorManager", "handle": "WriteAfterStart.ByProcess.Start"}]}],
    "CriticalFileWritten": [{"filter": "pass", "pass": [{"sync": "CorrelatorManager", "handle": "WriteAfterStart.ByWriter.Write"}]}],
    "TerminateProcess": [{"filter": "pass", "pass": [{"sync": "CorrelatorManager", "handle": "WriteAfterStart.ByProcess.Exit"}]}],
    "CriticalFileWriteAfterStart": [{"filter": "pass", "pass": [{"sync": "recorder"}]}]
  }
})json");
    source["singletons"] = {{{"class", "CorrelatorManager"}, {"block", Block(windowMilliseconds)}}};
    return MergeSources({source, LayoutSource()});
}

} // namespace CorrelatorSample
