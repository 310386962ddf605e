/*
 * Turns route trees into flat tables that refer to each other by 16-bit index. The constructor
 * reads and checks: ReadNode and ReadBranch call each other down a tree, adding filter nodes and
 * sharing equal dispatch entries. Write then only lays the finished tables out, so its narrowing
 * casts rely on the limits checked while reading.
 */
#include "RouteTable.h"

#include <algorithm>

namespace {
uint16_t Named(const NameIndex &names, const Json &name, const char *kind, const std::string &what)
{
    std::string text = ReadText(name, what);
    auto found = names.find(text);
    if (found == names.end()) {
        throw ConfigError(what + ": no " + kind + " named " + text);
    }
    return found->second;
}

template <typename T> uint32_t AppendList(BlobWriter &out, const std::vector<T> &items)
{
    return items.empty() ? 0 : out.Append(items.data(), items.size() * sizeof(T));
}

// Callers pass either element counts or byte sizes; both end up in 16-bit fields, so 65535 passes
// and 65536 throws.
uint16_t CheckedCount(size_t count, const std::string &what)
{
    if (count > 0xFFFF) {
        throw ConfigError(what + ": more than 65535 entries");
    }
    return uint16_t(count);
}
} // namespace

// The two name indexes are held by reference and must outlive the table, whereas the handles are
// copied, which lets their default argument be a temporary.
RouteTable::RouteTable(const Json &routes, const EventCatalog &events, const NameIndex &receivers,
                       const NameIndex &filters, const std::map<std::string, uint64_t> &handles)
    : m_Receivers(receivers), m_Filters(filters), m_Handles(handles)
{
    // Seeding a route for each event type gives those without a route an empty entry, so the
    // written table covers them too.
    for (const auto &[id, event] : events.Events()) {
        m_Routes[id];
    }
    for (const auto &item : routes.items()) {
        std::string what = "route " + item.key();
        uint32_t id = events.EventId(Json(item.key()), what);
        Route &route = m_Routes[id];
        // An event can be written once by name and once by id, which JSON keys do not show as
        // equal; both lead to this same route.
        if (!route.Items.empty()) {
            throw ConfigError(what + ": the event is routed twice");
        }
        for (const Json &node : item.value()) {
            uint16_t deepest = 0;
            route.Items.push_back(ConfigU16{ReadNode(node, 1, &deepest, what)});
            route.Depth = std::max(route.Depth, deepest);
        }
        CheckedCount(route.Items.size() * sizeof(ConfigU16), what);
    }
}

uint16_t RouteTable::DispatchEntry(uint16_t receiver, uint64_t value)
{
    // The new index is offered along with the key, and emplace leaves an existing entry alone.
    // Pairs (2, 0), (2, 5), (2, 0) thus give 0, 1, 0 and two table entries.
    auto [found, added] =
        m_DispatchIndex.emplace(std::make_pair(receiver, value), uint16_t(m_Dispatches.size()));
    if (added) {
        CheckedCount(m_Dispatches.size() + 1, "dispatch table");
        m_Dispatches.push_back(ConfigDispatchEntry{receiver, value});
    }
    return found->second;
}

uint16_t RouteTable::ReadNode(const Json &node, uint16_t depth, uint16_t *deepest, const std::string &what)
{
    AllowOnly(node, {"filter", "pass", "fail"}, what);
    // The node takes its index before its branches are read, so a parent precedes its nested
    // nodes: a root gets 0 and the first filter in its pass branch 1.
    auto index = CheckedCount(m_Nodes.size() + 1, "filter lists") - 1;
    m_Nodes.emplace_back();
    m_Nodes[index].Filter = Named(m_Filters, Member(node, "filter", what), "filter", what);
    *deepest = std::max(*deepest, depth);
    // Reading a branch may add nodes and move the vector's storage, so the items are gathered in
    // locals and stored by index afterwards.
    std::vector<ConfigDispatchItem> pass = ReadBranch(node, "pass", depth, deepest, what);
    std::vector<ConfigDispatchItem> fail = ReadBranch(node, "fail", depth, deepest, what);
    m_Nodes[index].Pass = std::move(pass);
    m_Nodes[index].Fail = std::move(fail);
    return uint16_t(index);
}

std::vector<ConfigDispatchItem> RouteTable::ReadBranch(const Json &node, const char *branch, uint16_t depth,
                                                       uint16_t *deepest, const std::string &what)
{
    std::vector<ConfigDispatchItem> items;
    if (!node.contains(branch)) {
        return items;
    }
    std::string where = what + "." + branch;
    for (const Json &item : node[branch]) {
        if (item.contains("filter")) {
            items.push_back(
                ConfigDispatchItem{DISPATCH_NESTED_FILTER_LIST, ReadNode(item, depth + 1, deepest, where)});
        } else if (item.contains("end")) {
            AllowOnly(item, {"end"}, where);
            items.push_back(ConfigDispatchItem{DISPATCH_END, 0});
        } else {
            AllowOnly(item, {"sync", "deferred", "value", "handle"}, where);
            bool sync = item.contains("sync");
            // Equal answers mean both keys or neither, and both cases are refused.
            if (sync == item.contains("deferred")) {
                throw ConfigError(where + ": an item is sync, deferred, a filter or end");
            }
            uint16_t receiver = Named(m_Receivers, item[sync ? "sync" : "deferred"], "receiver", where);
            uint64_t value = ReadMember(item, "value", UINT64_MAX, 0, where);
            if (item.contains("handle")) {
                std::string name = ReadText(item["handle"], where);
                auto found = m_Handles.find(name);
                // A handle supplies the whole value, so a value beside it is refused with the same
                // error as an unknown name.
                if (item.contains("value") || found == m_Handles.end()) {
                    throw ConfigError(where + ": no handle named " + name + " (or a value beside it)");
                }
                value = found->second;
            }
            items.push_back(ConfigDispatchItem{sync ? DISPATCH_SYNCHRONOUS : DISPATCH_DEFERRED,
                                               DispatchEntry(receiver, value)});
        }
    }
    CheckedCount(items.size() * sizeof(ConfigDispatchItem), where);
    return items;
}

RoutingLists RouteTable::Write(BlobWriter &out) const
{
    RoutingLists lists;
    lists.Dispatches = PlacedList{uint32_t(m_Dispatches.size()), AppendList(out, m_Dispatches)};
    lists.FilterLists.Count = uint32_t(m_Nodes.size());
    // The nodes are reserved as one block before the item lists are appended, so the array stays
    // contiguous and a node index can be turned into an offset.
    lists.FilterLists.Offset =
        m_Nodes.empty() ? 0 : out.Reserve(m_Nodes.size() * sizeof(ConfigFilterListNode));
    for (size_t i = 0; i < m_Nodes.size(); i++) {
        uint32_t at = lists.FilterLists.Offset + uint32_t(i * sizeof(ConfigFilterListNode));
        ConfigFilterListNode node{};
        node.FilterIndex = m_Nodes[i].Filter;
        node.Pass.ItemCount = uint16_t(m_Nodes[i].Pass.size());
        node.Pass.ItemBytes = uint16_t(m_Nodes[i].Pass.size() * sizeof(ConfigDispatchItem));
        node.Fail.ItemCount = uint16_t(m_Nodes[i].Fail.size());
        node.Fail.ItemBytes = uint16_t(m_Nodes[i].Fail.size() * sizeof(ConfigDispatchItem));
        // The whole record goes in first, since it also covers the Items fields that the two Point
        // calls fill.
        out.Put(at, node);
        out.Point(at + uint32_t(offsetof(ConfigFilterListNode, Pass.Items)),
                  AppendList(out, m_Nodes[i].Pass));
        out.Point(at + uint32_t(offsetof(ConfigFilterListNode, Fail.Items)),
                  AppendList(out, m_Nodes[i].Fail));
    }
    std::vector<ConfigU32> ids;
    // The map is walked in ascending id order here and again below, so position i in the id list
    // and in the route entries is the same event.
    for (const auto &[id, route] : m_Routes) {
        ids.push_back(ConfigU32{id});
    }
    lists.RoutedEventIds = PlacedList{uint32_t(ids.size()), AppendList(out, ids)};
    lists.RoutesOffset = ids.empty() ? 0 : out.Reserve(ids.size() * sizeof(ConfigRouteEntry));
    uint32_t at = lists.RoutesOffset;
    for (const auto &[id, route] : m_Routes) {
        ConfigRouteEntry entry{};
        entry.MaxDepth = route.Depth;
        entry.ItemCount = uint16_t(route.Items.size());
        entry.ItemBytes = uint16_t(route.Items.size() * sizeof(ConfigU16));
        out.Put(at, entry);
        out.Point(at + uint32_t(offsetof(ConfigRouteEntry, Items)), AppendList(out, route.Items));
        at += sizeof(ConfigRouteEntry);
    }
    return lists;
}
