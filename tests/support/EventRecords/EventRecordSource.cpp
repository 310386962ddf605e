#include "EventRecordSource.h"

Json EventRecordTestSource()
{
    // Flag 1 marks an optional field: Three needs all its fields set, while Optional can be
    // completed with none. Filter tests append one filter and then take index 1, which holds only
    // while this list has exactly one.
    return Json::parse(R"json({
  "header": {"baseId": "0x03EF0001", "buildId": 1, "platformId": 8},
  "classes": {"Actor": "0x040003EE", "Filter": "0x020003E9"},
  "modules": [{"name": "tavrin-sensor", "kind": 1, "classes": ["Actor", "Filter"]}],
  "receivers": [{"name": "first", "class": "Actor"}],
  "filters": [{"name": "pass", "class": "Filter"}],
  "fields": [
    {"id": 1, "name": "TimeStamp", "type": "0x0001"},
    {"id": 2, "name": "Upid", "type": "0x0002", "idClass": 2},
    {"id": 3, "name": "Utid", "type": "0x0002", "idClass": 3},
    {"id": 10, "name": "U32", "type": "0x0003"},
    {"id": 11, "name": "U16", "type": "0x000B"},
    {"id": 12, "name": "U8", "type": "0x000C"},
    {"id": 15, "name": "Text", "type": "0xA006"},
    {"id": 20, "name": "Bytes", "type": "0xD01F"},
    {"id": 21, "name": "Bytes16", "type": "0x8029", "wire": 2},
    {"id": 30, "name": "Tags", "type": "0x8817"},
    {"id": 31, "name": "OtherSet", "type": "0x0801", "wire": 2},
    {"id": 32, "name": "Sizeless", "type": "0x0006", "wire": 0},
    {"id": 33, "name": "Untyped"},
    {"id": 34, "name": "Last", "type": "0x0003"}
  ],
  "events": [
    {"id": "0x30000001", "name": "EveryKind",
     "fields": [{"id": 1}, {"id": 10}, {"id": 11}, {"id": 12}, {"id": 15}, {"id": 20}, {"id": 21, "flags": 1},
                {"id": 30, "flags": 1}]},
    {"id": "0x30000002", "name": "Hook", "fields": [{"id": 1}, {"id": 2}, {"id": 3}, {"id": 10, "flags": 1}]},
    {"id": "0x30000003", "name": "Three", "fields": [{"id": 10}, {"id": 11}, {"id": 12}]},
    {"id": "0x30000004", "name": "Empty"},
    {"id": "0x30000005", "name": "Optional", "fields": [{"id": 10, "flags": 1}]},
    {"id": "0x30000006", "name": "Odd",
     "fields": [{"id": 31, "flags": 1}, {"id": 32, "flags": 1}, {"id": 33, "flags": 1}]}
  ],
  "routes": {"EveryKind": [{"filter": "pass", "pass": [{"sync": "first"}]}]}
})json");
}
