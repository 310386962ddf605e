/*
 * Builds JSON configuration sources and turns them into binary blobs for tests. A source goes
 * through CompileSample to give the stored bytes, and FixedUpCopy then runs the validating fix-up
 * on a private duplicate, so the stored vector stays as compiled and can still be damaged and
 * checked. LayoutSource stands apart from that path: it gathers the component layouts from disk,
 * to be merged into a source before it is compiled.
 */
#include "ConfigSample.h"

#include <filesystem>
#include <fstream>

#include "ConfigCompiler.h"
#include "ConfigValidate.h"

// The text is parsed anew on each call, so a test may edit the tree it gets without affecting
// other tests.
Json SampleConfigSource()
{
    // Ids in hex are strings because JSON has no hex numbers. Route keys come in both forms:
    // ConfigurationLoaded by name, Error by its id 0x308000EF. High246 and Low246 share the low 16
    // bits 0x0246 and differ only above them, so whoever looks at the low half alone confuses the
    // two. Error's first route nests a filter inside a pass list, so its branches run two levels
    // deep.
    return Json::parse(R"json({
  "header": {"baseId": "0x03EF0001", "buildId": 9403, "platformId": 8, "rootReserved": 48},
  "classes": {
    "Service": "0x000003FC", "Restricted": "0x800003FD", "Source": "0x01000400",
    "Filter": "0x020003E9", "Actor": "0x040003EE", "Consumer": "0x00000402"
  },
  "modules": [{"name": "tavrin-sensor", "kind": 1,
               "classes": ["Service", "Restricted", "Source", "Filter", "Actor", "Consumer"]}],
  "channels": [{"channel": 12}, {"channel": 211, "minimumVersion": 3}],
  "restrictedInterfaces": [{"name": "UidState", "class": "Restricted", "interface": 2000},
                           {"name": "Query", "class": "Service", "interface": 2001}],
  "singletons": [{"class": "Service", "blockData": {"hex": "01020304"}},
                 {"class": "Restricted", "push": ["Query"]}],
  "eventSources": [{"class": "Source", "push": [0]}, {"class": "Consumer"}],
  "receivers": [{"name": "first", "class": "Actor"},
                {"name": "second", "class": "Actor", "blockData": {"u32": 7}},
                {"class": "Consumer", "push": ["UidState", "Query"]}],
  "filters": [{"name": "pass", "class": "Filter"},
              {"name": "tags", "class": "Filter", "push": ["Query"], "blockData": {"hex": "aa"}}],
  "fields": [
    {"id": 1, "name": "TimeStamp", "type": "0x0001"},
    {"id": 2, "name": "Upid", "type": "0x0002", "idClass": 2},
    {"id": 15, "name": "TargetFileName", "type": "0xA006"},
    {"id": 49, "name": "ConfigurationVersion", "type": "0x0008"},
    {"id": 72, "name": "TreeId", "type": "0x000E", "idClass": 4},
    {"id": 140, "name": "Status", "type": "0x0003"},
    {"id": 503, "name": "Common", "type": "0xA006"},
    {"id": 600, "name": "CommonBuffer", "type": "0xD01F"},
    {"id": 700, "name": "Tags", "type": "0x8817"}
  ],
  "commonTail": [{"id": 503, "flags": 1}, {"id": 600, "flags": 3}],
  "events": [
    {"id": "0x308000AA", "name": "ConfigurationLoaded", "fields": [{"id": 1}, {"id": 49}, {"id": 15}]},
    {"id": "0x300000B6", "name": "Numbered", "attributes": [3, 1],
     "fields": [{"id": 1, "number": 1}, {"id": 2, "number": 2, "flags": 1}, {"id": 600, "number": 3, "flags": 3},
                {"id": 503, "number": 4}]},
    {"id": "0x31000246", "name": "High246", "fields": [{"id": 140}, {"id": 700, "flags": 1}]},
    {"id": "0x30800246", "name": "Low246", "attributes": [0, 0]},
    {"id": "0x308000EF", "name": "Error", "fields": [{"id": 140}, {"id": 72}]}
  ],
  "routes": {
    "ConfigurationLoaded": [
      {"filter": "pass", "pass": [{"sync": "first"}, {"deferred": "second", "value": "0x00FB4A0CB5400001"}]}
    ],
    "0x308000EF": [
      {"filter": "tags",
       "pass": [{"sync": "Consumer", "value": 6},
                {"filter": "pass", "pass": [{"sync": "first"}], "fail": [{"end": true}]}],
       "fail": [{"sync": "first"}]},
      {"filter": "pass", "pass": [{"sync": "first"}]}
    ]
  }
})json");
}

std::vector<uint8_t> CompileSample(const Json &source)
{
    return CompileConfiguration(source, BlockOptions{});
}

// A blob that fails validation does not throw here; the failure shows only through Valid(), so
// check that before following Root().
FixedUpCopy::FixedUpCopy(const std::vector<uint8_t> &stored) : m_Bytes(new uint8_t[stored.size()])
{
    // The copy is byte for byte, so a field found 0x40 bytes into it also lies at 0x40 in the
    // stored blob. OffsetOf depends on this.
    std::memcpy(m_Bytes.get(), stored.data(), stored.size());
    m_Valid = QV_SUCCESS(ValidateAndFixUpConfig(m_Bytes.get(), stored.size()));
}

Json LayoutSource()
{
    std::vector<Json> layouts;
    // The iterator does not enter subdirectories and gives entries in no fixed order, so the
    // layouts must not depend on which is merged first. A missing directory or a malformed file
    // throws.
    for (const auto &entry : std::filesystem::directory_iterator(TAVRIN_CONFIG_LAYOUT_DIR)) {
        if (entry.path().extension() == ".json") {
            std::ifstream file(entry.path());
            layouts.push_back(Json::parse(file));
        }
    }
    return MergeSources(layouts);
}
