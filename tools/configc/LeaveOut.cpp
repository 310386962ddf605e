/*
 * Takes the components of chosen classes out of a JSON source and mends what referred to them.
 * Classes are matched by id against the source's class map; their records are dropped while their
 * names are collected, and those names then steer the rewriting of pushes and the pruning of route
 * trees. The work is done on a copy, so the source passed in keeps its old interface order for
 * reference. Callers that hold class names turn them into ids first.
 */
#include "LeaveOut.h"

#include <string>
#include <vector>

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

// Where each restricted interface of the source stands once the left-out ones are gone: its new
// index, or -1 when it goes.
std::vector<int64_t> RestrictedIndexes(const Json &source, const Names &classes)
{
    std::vector<int64_t> indexes;
    int64_t next = 0;
    if (source.contains("restrictedInterfaces")) {
        for (const Json &record : source["restrictedInterfaces"]) {
            // For three interfaces of which the second is left out, the result is 0, -1, 1: next
            // advances only for those that stay.
            indexes.push_back(classes.count(record.value("class", "")) != 0 ? -1 : next++);
        }
    }
    return indexes;
}

// A push of a left-out interface goes, by name or by number; a push by number follows its
// interface to the new index. A number beyond the list stays for the compiler to refuse.
void DropPushes(Json &source, const char *list, const Names &interfaces, const std::vector<int64_t> &indexes)
{
    if (!source.contains(list)) {
        return;
    }
    for (Json &record : source[list]) {
        if (!record.contains("push")) {
            continue;
        }
        Json kept = Json::array();
        for (const Json &push : record["push"]) {
            if (push.is_number_unsigned() && push.get<uint64_t>() < indexes.size()) {
                if (int64_t index = indexes[push.get<uint64_t>()]; index >= 0) {
                    kept.push_back(index);
                }
            } else if (!push.is_string() || interfaces.count(push.get<std::string>()) == 0) {
                kept.push_back(push);
            }
        }
        record["push"] = kept;
    }
}

// The route items that still lead somewhere.
Json PruneItems(const Json &items, const Names &receivers, const Names &filters)
{
    Json kept = Json::array();
    // Each item is a copy, so its branches can be rewritten without touching the tree passed in.
    for (Json item : items) {
        for (const char *dispatch : {"sync", "deferred"}) {
            if (item.contains(dispatch) && receivers.count(item[dispatch].get<std::string>()) != 0) {
                // The break leaves only the inner loop, so null marks the item for the check that
                // follows it.
                item = nullptr;
                break;
            }
        }
        if (item.is_null()) {
            continue;
        }
        if (item.contains("filter")) {
            // A node whose filter is gone goes with both branches, whatever they lead to, since
            // nothing is left to choose between them.
            if (filters.count(item["filter"].get<std::string>()) != 0) {
                continue;
            }
            // A node stays when at least one pruned branch still holds an item. An "end" item
            // names no receiver and so counts, while a node without branches is dropped.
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
        // Ids are compared, so two names that share a left-out id both go; an id that no class has
        // changes nothing.
        if (classIds.count(uint32_t(ReadNumber(entry.value(), UINT32_MAX, "class " + entry.key()))) != 0) {
            classes.insert(entry.key());
        }
    }
    Names interfaces, receivers, filters;
    // The index map must come from the untouched list, because the next call removes records and
    // shifts the positions.
    const std::vector<int64_t> indexes = RestrictedIndexes(source, classes);
    DropRecords(result, "restrictedInterfaces", classes, &interfaces);
    // No names are collected for singletons and event sources, as route items name only receivers
    // and filters.
    DropRecords(result, "singletons", classes, nullptr);
    DropRecords(result, "eventSources", classes, nullptr);
    DropRecords(result, "receivers", classes, &receivers);
    DropRecords(result, "filters", classes, &filters);
    // The first DropRecords call has filled interfaces by now, so pushes written by name can be
    // matched.
    for (const char *list : {"singletons", "eventSources", "receivers", "filters"}) {
        DropPushes(result, list, interfaces, indexes);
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

std::set<uint32_t> ClassIdsByName(const Json &source, const std::set<std::string> &classNames,
                                  const std::string &what)
{
    const Json &classes = Member(source, "classes", "source");
    std::set<uint32_t> classIds;
    for (const std::string &name : classNames) {
        if (!classes.contains(name)) {
            throw ConfigError(what + " " + name + " is not a class of the source");
        }
        classIds.insert(uint32_t(ReadNumber(classes[name], UINT32_MAX, "class " + name)));
    }
    return classIds;
}

Json DropAbsentClasses(const Json &source, const std::set<std::string> &classNames)
{
    // The ids are looked up first, so an unknown name throws before anything is dropped. The class
    // map itself keeps its entries; only the module lists lose the names.
    Json result = LeaveOutClasses(source, ClassIdsByName(source, classNames, "absent class"));
    if (result.contains("modules")) {
        for (Json &module : result["modules"]) {
            if (!module.contains("classes")) {
                continue;
            }
            Json kept = Json::array();
            for (const Json &name : module["classes"]) {
                if (!name.is_string() || classNames.count(name.get<std::string>()) == 0) {
                    kept.push_back(name);
                }
            }
            module["classes"] = kept;
        }
    }
    return result;
}
