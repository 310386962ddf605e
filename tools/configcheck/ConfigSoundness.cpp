/*
 * Checks that a compiled configuration blob fits together and fits the program that will read it,
 * and returns each disagreement as a line of text. CheckConfigSoundness first runs the agent's own
 * reader over a private copy; if that refuses, its status is the only result. Otherwise a
 * Soundness object walks the fixed-up copy, comparing class lists, routes, event types and
 * producers, and finally hands each component block to the check registered for its class.
 * Problems gather in one list and do not stop the later passes, so a single run reports as much as
 * it can.
 */
#include "ConfigSoundness.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "ConfigBlob.h"
#include "ConfigValidate.h"
#include "EventManifest.h"

std::string Hex(uint32_t value)
{
    char text[16];
    // Zero-padded to eight digits, so 10 gives 0x0000000A; that is ten characters and a
    // terminator, within the buffer.
    snprintf(text, sizeof(text), "0x%08X", value);
    return text;
}

namespace {

// Holds references to the root and the inputs and a view of the blob, so all three must outlive
// it. The blob must already be fixed up, since the passes read records through the root.
class Soundness {
public:
    Soundness(std::span<const uint8_t> blob, const ConfigRoot &root, const SoundnessInputs &inputs)
        : m_Blob(blob), m_Root(root), m_Inputs(inputs)
    {}

    std::vector<std::string> Run()
    {
        // The passes append to the same list, so this order is the order of the report. Routes
        // also reports the cycles that Blocks later steps over silently.
        Classes();
        Routes();
        EventTypes();
        Producers();
        Blocks();
        return m_Problems;
    }

private:
    void Problem(const std::string &text) { m_Problems.push_back(text); }

    void Classes()
    {
        // Shared by all modules, so a class that two modules list is found as well as one repeated
        // within a module.
        std::set<uint32_t> listed;
        for (const ConfigModuleRecord &module : ConfigModules(m_Root)) {
            // The classes of a skipped module do not count as listed: a component that uses one is
            // reported below.
            if (module.Kind == CONFIG_MODULE_KIND_SKIP) {
                continue;
            }
            for (const ConfigU32 &id : ModuleClassIds(module)) {
                if (!m_Inputs.ImplementedClasses.contains(id.Value)) {
                    Problem("module lists class " + Hex(id.Value) + ", which the program does not implement");
                }
                if (!listed.insert(id.Value).second) {
                    Problem("class " + Hex(id.Value) + " is listed twice");
                }
            }
        }
        // Works on the finished set, so it may only be called after the loop over the modules.
        auto used = [&](uint32_t id, const std::string &what) {
            if (!listed.contains(id)) {
                Problem(what + " uses class " + Hex(id) + ", which no module lists");
            }
        };
        const BusDescription &bus = m_Root.Bus;
        for (const ConfigComponentRecord &record : ConfigSingletons(m_Root)) {
            used(record.ClassId, "a singleton");
        }
        for (const ConfigRestrictedInterface &restricted : ConfigRestrictedInterfaces(bus)) {
            used(restricted.ClassId, "a restricted interface");
        }
        for (const ConfigEventSourceRecord &source : ConfigEventSources(bus)) {
            used(source.ClassId, "an event source");
        }
        for (const ConfigComponentRecord &record : ConfigReceivers(bus)) {
            used(record.ClassId, "a receiver");
        }
        for (const ConfigComponentRecord &record : ConfigFilters(bus)) {
            used(record.ClassId, "a filter");
        }
    }

    // Requires keys that are nonzero and strictly rising; gaps are allowed, so 5, 9 passes while
    // 5, 5 is reported at the second 5. It stops at the first break, as one misplaced key could
    // make its followers look wrong too.
    template <typename T, typename KeyOf>
    void Ascending(std::span<const T> items, KeyOf keyOf, const std::string &what)
    {
        for (size_t i = 0; i < items.size(); i++) {
            if (keyOf(items[i]) == 0 || (i > 0 && keyOf(items[i]) <= keyOf(items[i - 1]))) {
                Problem(what + " do not ascend strictly from 1 at " + Hex(keyOf(items[i])));
                return;
            }
        }
    }

    // Filter-list levels below a node (the node itself counts); 0 on a cycle (reported).
    uint32_t Depth(uint16_t node, std::vector<bool> &onPath)
    {
        std::span<const ConfigFilterListNode> nodes = ConfigFilterLists(m_Root.Bus);
        // onPath marks only the nodes between the start and here, so meeting a marked one means
        // the list contains itself. Node indexes both arrays directly and must be below
        // FilterListCount.
        if (onPath[node]) {
            Problem("filter list " + std::to_string(node) + " nests inside itself");
            return 0;
        }
        onPath[node] = true;
        uint32_t deepest = 0;
        for (const ConfigDispatchBranch *branch : {&nodes[node].Pass, &nodes[node].Fail}) {
            // Both branches count, since either may be taken at run time. A node without nested
            // lists gives 1, and one that nests such a node gives 2.
            for (const ConfigDispatchItem &item : BranchItems(*branch)) {
                if (item.Kind == DISPATCH_NESTED_FILTER_LIST) {
                    uint32_t below = Depth(item.Index, onPath);
                    if (below == 0) {
                        // The mark is cleared on this way out too, because the caller uses the
                        // same vector for the route's other nodes.
                        onPath[node] = false;
                        return 0;
                    }
                    deepest = std::max(deepest, below);
                }
            }
        }
        // Two branches may share a nested list without forming a cycle; a mark left behind would
        // make the second visit look like one.
        onPath[node] = false;
        return deepest + 1;
    }

    void Routes()
    {
        const BusDescription &bus = m_Root.Bus;
        if (bus.DispatchCount == 0) {
            Problem("no dispatches: an event bus cannot be built without them");
        }
        Ascending(
            ConfigRoutedEventIds(bus), [](const ConfigU32 &id) { return id.Value; }, "routed event ids");
        std::span<const ConfigRouteEntry> routes = ConfigRoutes(bus);
        std::span<const ConfigU32> ids = ConfigRoutedEventIds(bus);
        for (size_t i = 0; i < routes.size(); i++) {
            // Sized by the number of filter lists, as node indexes are used as positions in it.
            std::vector<bool> onPath(bus.FilterListCount, false);
            uint32_t depth = 0;
            for (const ConfigU16 &node : RouteItems(routes[i])) {
                // The nodes of a route stand side by side, so the deepest one decides: depths 1
                // and 3 make 3. A route without nodes has depth 0.
                depth = std::max(depth, Depth(node.Value, onPath));
            }
            if (depth != routes[i].MaxDepth) {
                // Routes and routed event ids are parallel arrays: entry i of one belongs to entry
                // i of the other.
                Problem("route of " + Hex(ids[i].Value) + " declares depth " +
                        std::to_string(routes[i].MaxDepth) + " but nests " + std::to_string(depth) + " deep");
            }
        }
    }

    void EventTypes()
    {
        const EventInfoManifest &manifest = m_Root.Manifest;
        std::span<const EventTypeEntry> types = ManifestEventTypes(manifest);
        Ascending(
            types, [](const EventTypeEntry &type) { return type.EventId; }, "event types");
        for (const EventTypeEntry &type : types) {
            // Together with the loop after it, this makes the event types and the routed ids the
            // same set: neither side may hold an id that the other lacks.
            if (FindRoute(m_Root.Bus, type.EventId) == nullptr) {
                Problem("event type " + Hex(type.EventId) + " is not in the routed list");
            }
        }
        for (const ConfigU32 &id : ConfigRoutedEventIds(m_Root.Bus)) {
            if (FindEventType(manifest, id.Value) == nullptr) {
                Problem("routed event " + Hex(id.Value) + " has no event type");
            }
        }
        std::span<const FIELD_DATA> fields = ManifestFieldData(manifest);
        // The field table is indexed by field id, and id 0 stands for no field, so the walk starts
        // at 1.
        for (size_t id = 1; id < fields.size(); id++) {
            const FIELD_DATA &data = fields[id];
            bool wireKnown = data.WireType == WIRE_VARINT || data.WireType == WIRE_FIXED64 ||
                             data.WireType == WIRE_LENGTH_DELIMITED || data.WireType == WIRE_FIXED32;
            // A zero FieldType marks an unused slot, whose other values are not judged here.
            if (data.FieldType != 0 &&
                (!wireKnown || data.IdClass < ID_CLASS_ORDINARY || data.IdClass > ID_CLASS_PATTERN_ID)) {
                Problem("field " + std::to_string(id) + " has a bad wire type or id class");
            }
        }
        for (const EventTypeEntry &type : types) {
            // Made anew for each event type: a protobuf number must be unique within its type but
            // may recur in another.
            std::set<uint16_t> numbers;
            for (const EventFieldEntry &field : EventTypeFields(type)) {
                // A defined field has an id class; ids that no field takes are all zero.
                if (field.FieldId == 0 || field.FieldId >= fields.size() ||
                    fields[field.FieldId].IdClass == 0) {
                    Problem("event type " + Hex(type.EventId) + " lists undefined field " +
                            std::to_string(field.FieldId));
                }
                // Zero is tested first and never enters the set; insert then reports whether the
                // number was new.
                if (field.ProtobufNumber == 0 || !numbers.insert(field.ProtobufNumber).second) {
                    Problem("event type " + Hex(type.EventId) + " repeats or lacks protobuf number " +
                            std::to_string(field.ProtobufNumber));
                }
            }
        }
    }

    void Producers()
    {
        for (const EventProducer &producer : m_Inputs.Producers) {
            const EventTypeEntry *type = FindEventType(m_Root.Manifest, producer.EventId);
            if (type == nullptr) {
                Problem(producer.Producer + " throws " + Hex(producer.EventId) + ", which has no event type");
                // Without an event type there is nothing to compare the fields with, so the one
                // message stands for them all.
                continue;
            }
            for (uint16_t field : producer.Fields) {
                if (FindEventField(*type, field) == nullptr) {
                    Problem(producer.Producer + " sets field " + std::to_string(field) + " of " +
                            Hex(producer.EventId) + ", which its event type does not hold");
                }
            }
        }
    }

    // The dispatches a filter-list node reaches, through nested nodes (a node met again is not
    // walked again: cycles are reported by Routes).
    void CollectDispatches(uint16_t node, std::vector<bool> &seen, std::vector<uint16_t> *dispatches)
    {
        std::span<const ConfigFilterListNode> nodes = ConfigFilterLists(m_Root.Bus);
        // Unlike the marks in Depth, these stay set for the whole route. That ends the walk on a
        // cycle and visits a shared node once, but two different nodes can still add the same
        // dispatch.
        if (seen[node]) {
            return;
        }
        seen[node] = true;
        for (const ConfigDispatchBranch *branch : {&nodes[node].Pass, &nodes[node].Fail}) {
            for (const ConfigDispatchItem &item : BranchItems(*branch)) {
                if (item.Kind == DISPATCH_NESTED_FILTER_LIST) {
                    CollectDispatches(item.Index, seen, dispatches);
                } else if (item.Kind == DISPATCH_SYNCHRONOUS || item.Kind == DISPATCH_DEFERRED) {
                    dispatches->push_back(item.Index);
                }
            }
        }
    }

    // Per receiver: the (event id, route value) of each dispatch to it.
    std::map<uint16_t, std::vector<std::pair<uint32_t, uint64_t>>> ReceiverRoutes()
    {
        std::map<uint16_t, std::vector<std::pair<uint32_t, uint64_t>>> routes;
        std::span<const ConfigRouteEntry> entries = ConfigRoutes(m_Root.Bus);
        std::span<const ConfigU32> ids = ConfigRoutedEventIds(m_Root.Bus);
        std::span<const ConfigDispatchEntry> dispatches = ConfigDispatches(m_Root.Bus);
        for (size_t i = 0; i < entries.size(); i++) {
            // Fresh marks for each route, since a node already visited for one event must be
            // walked again for the next.
            std::vector<bool> seen(m_Root.Bus.FilterListCount, false);
            std::vector<uint16_t> reached;
            for (const ConfigU16 &node : RouteItems(entries[i])) {
                CollectDispatches(node.Value, seen, &reached);
            }
            for (uint16_t dispatch : reached) {
                // Turns the dispatch index into its receiver. A receiver reached by several
                // dispatches gets one pair for each, so the same event may appear more than once.
                routes[dispatches[dispatch].ReceiverIndex].emplace_back(ids[i].Value,
                                                                        dispatches[dispatch].RouteValue);
            }
        }
        return routes;
    }

    void Blocks()
    {
        std::map<uint32_t, const BlockCheck *> checks;
        for (const BlockCheck &check : m_Inputs.BlockChecks) {
            // Points into the inputs' own entries. If a class appears twice, the later entry takes
            // effect.
            checks[check.ClassId] = &check;
        }
        BlockCheckEnvironment environment;
        environment.Blob = ConfigBlobRange(m_Blob.data(), m_Blob.size());
        // Lets a block check look up fields in this configuration's manifest without knowing the
        // root. The lambda uses this object, so the environment must not outlive it.
        environment.FieldData = [this](uint32_t fieldId) { return GetFieldData(m_Root.Manifest, fieldId); };
        auto routes = ReceiverRoutes();
        // Runs the checks over one list of records. The position in the list goes into the name,
        // because several components can share a class.
        auto run = [&](std::span<const ConfigComponentRecord> records, const char *what, bool receivers) {
            for (size_t i = 0; i < records.size(); i++) {
                auto found = checks.find(records[i].ClassId);
                if (found == checks.end()) {
                    continue;
                }
                const std::string name =
                    std::string(what) + " " + std::to_string(i) + " (class " + Hex(records[i].ClassId) + ")";
                BlockCheckContext context{m_Blob, m_Root, {}};
                if (receivers) {
                    // Receiver indexes match positions in the receiver list. A receiver that no
                    // route reaches gets an empty list here, and singletons and filters have none
                    // at all.
                    context.Routes = routes[uint16_t(i)];
                }
                std::span<const uint8_t> block = ComponentBlock(records[i]);
                // A class without a Check counts as passed, so its Resolve still runs.
                STATUS status = found->second->Check != nullptr
                                    ? found->second->Check(block.data(), block.size(), environment)
                                    : STATUS_SUCCESS;
                if (QV_FAILED(status)) {
                    // After a refusal Resolve is skipped, as it may read the block on the strength
                    // of the check.
                    Problem(name + ": its component refuses the block with " + Hex(uint32_t(status)));
                } else if (found->second->Resolve != nullptr) {
                    std::vector<std::string> resolved;
                    found->second->Resolve(block.data(), block.size(), context, &resolved);
                    for (const std::string &problem : resolved) {
                        Problem(name + ": " + problem);
                    }
                }
            }
        };
        run(ConfigSingletons(m_Root), "singleton", false);
        run(ConfigReceivers(m_Root.Bus), "receiver", true);
        run(ConfigFilters(m_Root.Bus), "filter", false);
    }

    std::span<const uint8_t> m_Blob;
    const ConfigRoot &m_Root;
    const SoundnessInputs &m_Inputs;
    std::vector<std::string> m_Problems;
};
} // namespace

std::vector<std::string> CheckConfigSoundness(const std::vector<uint8_t> &blob, const SoundnessInputs &inputs)
{
    // The reader fixes the blob up in place: check a private copy.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[blob.size() + 1]);
    std::memcpy(copy.get(), blob.data(), blob.size());
    STATUS status = ValidateAndFixUpConfig(copy.get(), blob.size());
    // A refused blob has no root that can be relied on, so none of the other checks run.
    if (QV_FAILED(status)) {
        return {"the agent's reader refuses the blob with " + Hex(uint32_t(status))};
    }
    std::vector<std::string> problems;
    // A wrong size is noted but does not end the check, since the reader has already accepted the
    // content.
    if (GetConfigHeader(copy.get())->TotalSize != blob.size()) {
        problems.push_back("the size field is not the blob's size");
    }
    // The object lives only for this statement, while the copy and the inputs it refers to last
    // until the function returns.
    std::vector<std::string> more =
        Soundness({copy.get(), blob.size()}, *GetConfigRoot(copy.get()), inputs).Run();
    problems.insert(problems.end(), more.begin(), more.end());
    return problems;
}
