/*
 * Builds the configuration source for tests of the situational model, from the inside out. Schema
 * describes the store and its collections, Block puts the caller's lists beside that schema, and
 * Source sets the block into a full configuration with classes, events, receivers and routes, then
 * merges in the component layouts. The result is still JSON and has to be compiled. The functions
 * share no state, so a test can edit what one returns before passing it to the next.
 */
#include "ModelSample.h"

#include <cstring>

#include "ConfigSample.h"

namespace ModelSample {

// Gives the binary form of one of the sample's GUID strings, for comparing with or passing to code
// that works on GUID values.
GUID Guid(const char *text)
{
    std::vector<uint8_t> bytes = GuidBytes(text, "sample GUID");
    GUID guid;
    // The bytes are copied rather than cast, since a byte vector holds no GUID object. GuidBytes
    // has to give at least sizeof(GUID) bytes.
    std::memcpy(&guid, bytes.data(), sizeof(guid));
    return guid;
}

Json Schema()
{
    // INDEX is the attribute with flags 1 in this and every other collection of the schema, while
    // the string and tag attributes carry 0x20.
    Json things = {{"id", THINGS},
                   {"attributes",
                    {{{"id", COUNTER}, {"dataType", "0x0003"}},
                     {{"id", INDEX}, {"dataType", "0x0001"}, {"flags", 1}},
                     {{"id", FLAGS}, {"dataType", "0x0001"}},
                     {{"id", NAME}, {"dataType", "0xA006"}, {"flags", "0x20"}},
                     {{"id", TAGS}, {"dataType", "0x8817"}, {"flags", "0x20"}}}}};
    // TARGET has the same data type as the INDEX of the things, because its value is looked up
    // there. Change one type and the other must follow.
    Json links = {
        {"id", LINKS},
        {"attributes",
         {{{"id", INDEX}, {"dataType", "0x0001"}, {"flags", 1}}, {{"id", TARGET}, {"dataType", "0x0001"}}}}};
    // Both halves of the mirrored pair take this one list, so a record of the source fits the
    // target attribute for attribute. An attribute added here reaches both.
    Json pairAttributes = {{{"id", INDEX}, {"dataType", "0x0001"}, {"flags", 1}},
                           {{"id", NAME}, {"dataType", "0xA006"}, {"flags", "0x20"}},
                           {{"id", TAGS}, {"dataType", "0x8817"}, {"flags", "0x20"}}};
    // Only the source names its partner; the target is declared like an ordinary collection.
    Json source = {{"id", MIRROR_SOURCE}, {"mirror", MIRROR_TARGET}, {"attributes", pairAttributes}};
    Json target = {{"id", MIRROR_TARGET}, {"attributes", pairAttributes}};
    // The key has type 0x000B, the same as the u16 event field Short, so keys stop at 65535. The
    // other collections have 8-byte keys.
    Json shortKeys = {
        {"id", SHORT_KEYS},
        {"attributes",
         {{{"id", INDEX}, {"dataType", "0x000B"}, {"flags", 1}}, {{"id", COUNTER}, {"dataType", "0x0003"}}}}};
    // The order of this list is the order in which the collections are opened, so add a new one at
    // the end to keep the positions of the others.
    return {{"stores",
             {{{"id", STORE}, {"flags", 1}, {"collections", {things, links, source, target, shortKeys}}}}}};
}

// The lists go in unchecked and unchanged: a null stays a JSON null and is not turned into an
// empty array.
Json Block(const Json &dispositions, const Json &queries, const Json &uidDispositions)
{
    return {{"schema", Schema()},
            {"dispositions", dispositions},
            {"queries", queries},
            {"uidDispositions", uidDispositions}};
}

Json Source(const Json &modelBlock, const Json &routes, const Json &receivers)
{
    // The field and event ids repeat the Field and Event enums of the header, and the two must be
    // changed together. A field with flags 1 may be absent: a Write event is complete with field
    // 20 alone, while Process needs field 6.
    Json source = Json::parse(R"json({
  "header": {"baseId": "0x03EF0001", "buildId": 1, "platformId": 8},
  "classes": {
    "EventBus": "0x000003EC", "PopulateEvent": "0x000003F9", "SituationalModel": "0x800003ED",
    "SMReceiver": "0x000003F3", "ResultSet": "0x000003F4", "Uid": "0x800003FD", "TagSet": "0x0000040D",
    "PassFilter": "0x020003E9", "SMEnhancer": "0x080003ED", "Recorder": "0x04000A70"
  },
  "modules": [{"name": "tavrin-sensor", "kind": 1,
               "classes": ["EventBus", "PopulateEvent", "SituationalModel", "SMReceiver", "ResultSet", "Uid",
                           "TagSet", "PassFilter", "SMEnhancer", "Recorder"]}],
  "restrictedInterfaces": [{"name": "UidState", "class": "Uid", "interface": 2000},
                           {"name": "SituationalModelQuery", "class": "SituationalModel", "interface": 2001}],
  "filters": [{"name": "pass", "class": "PassFilter"}],
  "fields": [
    {"id": 1, "name": "TimeStamp", "type": "0x0001"},
    {"id": 2, "name": "Upid", "type": "0x0002", "idClass": 2},
    {"id": 3, "name": "Utid", "type": "0x0002", "idClass": 3},
    {"id": 6, "name": "Process", "type": "0x0002", "idClass": 2},
    {"id": 8, "name": "Parent", "type": "0x0002", "idClass": 2},
    {"id": 20, "name": "Key", "type": "0x0001"},
    {"id": 21, "name": "Counter", "type": "0x0003"},
    {"id": 22, "name": "Flags", "type": "0x0001"},
    {"id": 23, "name": "Name", "type": "0xA006"},
    {"id": 24, "name": "Link", "type": "0x0001"},
    {"id": 25, "name": "Digest", "type": "0xD011"},
    {"id": 26, "name": "Short", "type": "0x000B"},
    {"id": 30, "name": "Tags", "type": "0x8817"},
    {"id": 72, "name": "TreeId", "type": "0x0002", "idClass": 4},
    {"id": 74, "name": "PatternId", "type": "0x0008", "idClass": 5}
  ],
  "events": [
    {"id": "0x30000010", "name": "Write",
     "fields": [{"id": 20}, {"id": 21, "flags": 1}, {"id": 22, "flags": 1}, {"id": 23, "flags": 1},
                {"id": 24, "flags": 1}, {"id": 25, "flags": 1}, {"id": 26, "flags": 1}, {"id": 30, "flags": 1}]},
    {"id": "0x30000011", "name": "Rolled",
     "fields": [{"id": 20, "flags": 1}, {"id": 21, "flags": 1}, {"id": 22, "flags": 1}, {"id": 23, "flags": 1},
                {"id": 30, "flags": 1}, {"id": 72, "flags": 1}, {"id": 74, "flags": 1}, {"id": 6, "flags": 1}]},
    {"id": "0x30000012", "name": "Process",
     "fields": [{"id": 6}, {"id": 8, "flags": 1}, {"id": 72, "flags": 1}, {"id": 23, "flags": 1},
                {"id": 30, "flags": 1}, {"id": 74, "flags": 1}]},
    {"id": "0x30000013", "name": "Other", "fields": [{"id": 20}, {"id": 21, "flags": 1}]},
    {"id": "0x30800132", "name": "ReapProcess", "fields": [{"id": 2}]}
  ]
})json");
    source["singletons"] = {{{"class", "SituationalModel"}, {"block", modelBlock}}};
    // The caller's receivers come first and keep their positions, with the recorder added at the
    // end. The argument must be an array or null, since push_back throws on an object.
    Json all = receivers;
    all.push_back({{"name", "recorder"}, {"class", "Recorder"}});
    source["receivers"] = all;
    source["routes"] = routes;
    // A bus needs a dispatch: Other events always reach the recorder.
    if (!source["routes"].contains("0x30000013") && !source["routes"].contains("Other")) {
        // A route key may be the event's id or its name, so both were looked up before this
        // default goes in. With one lookup only, a caller's own route for Other would get a second
        // one beside it.
        source["routes"]["0x30000013"] = {{{"filter", "pass"}, {"pass", {{{"sync", "recorder"}}}}}};
    }
    return MergeSources({source, LayoutSource()});
}

} // namespace ModelSample
