#include "LeaveOut.h"

#include <string>

namespace {
using Names = std::set<std::string>;

// Removes the list's records of left-out classes; their names (the class name when a record has
// none) are added to removed.
void DropRecords(Json &source, const char *list, const Names &classes, Names *removed)
{
    if (!source.contains(list)) {
        return;
    }
    Json kept = Json::array();
    for (const Json &record : source[list]) {
        std::string className = record.value("class", "");
        if (classes.count(className) != 0) {
            if (removed != nullptr) {
                removed->insert(record.value("name", className));
            }
        } else {
            kept.push_back(record);
        }
    }
    source[list] = kept;
}

void DropPushes(Json &source, const char *list, const Names &interfaces)
{
    if (!source.contains(list)) {
        return;
    }
    for (Json &record : source[list]) {
        if (!record.contains("push")) {
            continue;
        }
        Json kept = Json::array();
        for (const Json &name : record["push"]) {
            if (!name.is_string() || interfaces.count(name.get<std::string>()) == 0) {
                kept.push_back(name);
            }
        }
        record["push"] = kept;
    }
}

// The route items that still lead somewhere.
Json PruneItems(const Json &items, const Names &receivers, const Names &filters)
{
    Json kept = Json::array();
    for (Json item : items) {
        for (const char *dispatch : {"sync", "deferred"}) {
            if (item.contains(dispatch) && receivers.count(item[dispatch].get<std::string>()) != 0) {
                item = nullptr;
                break;
            }
        }
        if (item.is_null()) {
            continue;
        }
        if (item.contains("filter")) {
            if (filters.count(item["filter"].get<std::string>()) != 0) {
                continue;
            }
            bool leads = false;
            for (const char *branch : {"pass", "fail"}) {
                if (item.contains(branch)) {
                    item[branch] = PruneItems(item[branch], receivers, filters);
                    leads |= !item[branch].empty();
                }
            }
            if (!leads) {
                continue;
            }
        }
        kept.push_back(item);
    }
    return kept;
}
} // namespace

Json LeaveOutClasses(const Json &source, const std::set<uint32_t> &classIds)
{
    Json result = source;
    Names classes;
    for (const auto &entry : Member(source, "classes", "source").items()) {
        if (classIds.count(uint32_t(ReadNumber(entry.value(), UINT32_MAX, "class " + entry.key()))) != 0) {
            classes.insert(entry.key());
        }
    }
    Names interfaces, receivers, filters;
    DropRecords(result, "restrictedInterfaces", classes, &interfaces);
    DropRecords(result, "singletons", classes, nullptr);
    DropRecords(result, "eventSources", classes, nullptr);
    DropRecords(result, "receivers", classes, &receivers);
    DropRecords(result, "filters", classes, &filters);
    for (const char *list : {"singletons", "eventSources", "receivers", "filters"}) {
        DropPushes(result, list, interfaces);
    }
    if (result.contains("routes")) {
        Json routes = Json::object();
        for (const auto &route : result["routes"].items()) {
            Json items = PruneItems(route.value(), receivers, filters);
            if (!items.empty()) {
                routes[route.key()] = items;
            }
        }
        result["routes"] = routes;
    }
    return result;
}
