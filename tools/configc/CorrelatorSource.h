// The correlators' configuration written readably: containers with named states, columns, index
// specifications, rollups and timers, transitions as (from, on, to, actions) and actions by name.
// The derivation turns it into the raw CorrelatorConfig records of the layout; a block already in
// raw form ("specifications") passes unchanged. Routes name a correlator handle as
// "Container.Index.Column".
//
//   {"containers": [{
//      "name": "WriteAfterStart", "id": 1, "replaceData": false,
//      "instanceTables": 1, "wildCardTables": 0,
//      "states": ["Idle", "Started"], "columns": ["Start", "Write", "Exit", "Expired"],
//      "indexes": [{"name": "ByProcess", "fields": [6], "instanceTable": 0,
//                   "wildCardTable": 0, "enlist": [{"table": 0, "dimensions": [0]}],
//                   "lookup": {"next": "ByParent", "dimensions": [1]},
//                   "accumulators": 1, "dataSlots": 1, "captureSlot": 0, "dataFields": [13]}],
//      "transitions": [{"from": "Idle", "on": "Start", "to": "Started",
//                       "actions": [{"startTimer": "Window"}]}],
//      "rollups": {"Detection": {"event": "CriticalFileWriteAfterStart",
//                  "dimensions": [{"field": 6, "from": "key", "dimension": 0},
//                                 {"field": 13, "from": 0, "dimension": 0}],
//                  "fields": [{"target": 15, "source": 15}],
//                  "accumulators": [{"field": 4, "accumulator": 0}],
//                  "parameters": [{"field": 30, "values": [{"hex": "01"}]}], "stateField": 5}},
//      "timers": {"Window": {"milliseconds": 2000, "id": 1, "index": "ByProcess", "column": "Expired"}}}]}
//
// Cells no transition names stay in their state without actions. An action is one of {"add": v},
// {"subtract": v}, {"set": v}, {"load": field}, {"setState": "State"}, {"rollup": "Rollup"},
// {"capture": slot}, {"startTimer": "Timer"}, {"cancelTimer": "Timer"} or {"code": n, "value": v},
// with "accumulator", "minimum" and "maximum" when wanted. "actions": [] gives a cell an empty
// list (which lets an event create an instance), no "actions" none. An index without
// "instanceTable" reaches instances through wildcards only; a timer's id defaults to its position.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ConfigSource.h"

class EventCatalog;

// The layout record whose blocks are correlator configurations.
inline constexpr char CORRELATOR_LAYOUT_RECORD[] = "CorrelatorConfig";

// The raw records of a readable block; events names a rollup's event by name (null: ids only).
Json DeriveCorrelatorConfig(const Json &source, const EventCatalog *events, const std::string &what);

// "Container.Index.Column" of every readable block of the components whose class has the layout
// record, to its route value.
std::map<std::string, uint64_t> CorrelatorRouteHandles(const Json &source, const std::string &layoutRecord);
