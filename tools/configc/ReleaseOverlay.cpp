/*
 * Reads a release's overlay into name sets and JSON fragments, and applies it to merged sources in
 * a fixed order: first components are left out, then the release's own additions are merged in,
 * and last the absent classes are dropped. Absent names are therefore looked up in a class map
 * that already holds the added classes.
 */
#include "ReleaseOverlay.h"

#include "LeaveOut.h"

namespace {
std::set<std::string> ReadNames(const Json &overlay, const char *key)
{
    std::set<std::string> names;
    for (const Json &name : overlay.value(key, Json::array())) {
        names.insert(ReadText(name, std::string("overlay ") + key));
    }
    return names;
}

void AddMembers(Json &target, const Json &members, const std::string &what)
{
    for (const auto &member : members.items()) {
        // Keys are compared as written. A target that is still null holds none and becomes an
        // object on the first assignment.
        if (target.contains(member.key())) {
            throw ConfigError("overlay " + what + ": \"" + member.key() + "\" is given by the sources too");
        }
        target[member.key()] = member.value();
    }
}

void AddElements(Json &target, const Json &elements)
{
    // Indexing a missing key of the result yields null, which becomes an empty array even when
    // there is nothing to add.
    if (target.is_null()) {
        target = Json::array();
    }
    for (const Json &element : elements) {
        target.push_back(element);
    }
}
} // namespace

ReleaseOverlay ReadReleaseOverlay(const Json &overlay)
{
    AllowOnly(overlay, {"settings", "absentClasses", "componentsLeftOut", "added"}, "overlay");
    ReleaseOverlay result;
    result.Settings = overlay.value("settings", Json::object());
    result.AbsentClasses = ReadNames(overlay, "absentClasses");
    result.ComponentsLeftOut = ReadNames(overlay, "componentsLeftOut");
    result.Added = overlay.value("added", Json::object());
    AllowOnly(result.Added, {"classes", "moduleClasses", "eventSources", "receivers", "routes"},
              "overlay added");
    return result;
}

Json ApplyReleaseOverlay(const Json &source, const ReleaseOverlay &overlay)
{
    Json result =
        LeaveOutClasses(source, ClassIdsByName(source, overlay.ComponentsLeftOut, "left-out class"));
    const Json &added = overlay.Added;
    AddMembers(result["classes"], added.value("classes", Json::object()), "classes");
    // Routes emptied by the leaving-out step are already gone, so the overlay may give such an
    // event a new one.
    AddMembers(result["routes"], added.value("routes", Json::object()), "routes");
    AddElements(result["eventSources"], added.value("eventSources", Json::array()));
    AddElements(result["receivers"], added.value("receivers", Json::array()));
    if (added.contains("moduleClasses")) {
        Json &modules = result["modules"];
        if (!modules.is_array() || modules.empty()) {
            throw ConfigError("overlay moduleClasses: the sources have no module");
        }
        AddElements(modules[0]["classes"], added["moduleClasses"]);
    }
    return DropAbsentClasses(result, overlay.AbsentClasses);
}
