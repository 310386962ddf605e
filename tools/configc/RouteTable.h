// The routes of a configuration source, written as trees, and the routing tables they become:
// the dispatch table (one entry per distinct receiver and route value), the filter-list nodes,
// and one route entry per event type.
//
// Source: "routes": {"<event id or name>": [NODE, ...]} where each route item is a filter-list
// NODE {"filter": "<filter name>", "pass": [ITEM, ...], "fail": [ITEM, ...]} and an ITEM is
// {"sync": "<receiver name>", "value": v}, {"deferred": "<receiver name>", "value": v}, a nested
// NODE, or {"end": true}. The route value defaults to 0; {"sync": ..., "handle": "name"} takes the
// value of a named handle instead (a correlator's "Container.Index.Column").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "BlobWriter.h"
#include "ConfigBlob.h"
#include "EventCatalog.h"

// Component names to their index in the receiver or filter list.
using NameIndex = std::map<std::string, uint16_t>;

struct RoutingLists {
    PlacedList Dispatches;
    PlacedList FilterLists;
    PlacedList RoutedEventIds;
    uint32_t RoutesOffset = 0;
};

class RouteTable {
public:
    RouteTable(const Json &routes, const EventCatalog &events, const NameIndex &receivers,
               const NameIndex &filters, const std::map<std::string, uint64_t> &handles = {});

    RoutingLists Write(BlobWriter &out) const;

private:
    struct Node {
        uint16_t Filter = 0;
        std::vector<ConfigDispatchItem> Pass;
        std::vector<ConfigDispatchItem> Fail;
    };
    struct Route {
        std::vector<ConfigU16> Items;
        uint16_t Depth = 0; // filter-list levels on the deepest path; 0 without items
    };

    uint16_t ReadNode(const Json &node, uint16_t depth, uint16_t *deepest, const std::string &what);
    std::vector<ConfigDispatchItem> ReadBranch(const Json &node, const char *branch, uint16_t depth,
                                               uint16_t *deepest, const std::string &what);
    uint16_t DispatchEntry(uint16_t receiver, uint64_t value);

    const NameIndex &m_Receivers;
    const NameIndex &m_Filters;
    std::map<std::string, uint64_t> m_Handles;
    std::vector<ConfigDispatchEntry> m_Dispatches;
    std::map<std::pair<uint16_t, uint64_t>, uint16_t> m_DispatchIndex;
    std::vector<Node> m_Nodes;
    std::map<uint32_t, Route> m_Routes;
};
