// A release's overlay on the shared configuration sources:
//   {"settings": {...}, "absentClasses": [names], "componentsLeftOut": [names], "added": {...}}
// settings override as a --settings file's do; absent classes are dropped with their components
// and their names (DropAbsentClasses); the components of classes left out go while the classes
// stay (the release makes them on demand); "added" brings what only the release has: "classes"
// (name to id), "moduleClasses" (joined to the first module's class list), "eventSources" and
// "receivers" (appended) and "routes" (event ids the sources do not route).
#pragma once

#include <set>
#include <string>

#include "ConfigSource.h"

struct ReleaseOverlay {
    Json Settings = Json::object();
    std::set<std::string> AbsentClasses;
    std::set<std::string> ComponentsLeftOut;
    Json Added = Json::object();
};

ReleaseOverlay ReadReleaseOverlay(const Json &overlay);

// Everything of the overlay but its settings, applied to merged sources.
Json ApplyReleaseOverlay(const Json &source, const ReleaseOverlay &overlay);
