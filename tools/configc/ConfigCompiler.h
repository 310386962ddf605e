// The configuration compiler: readable source in, configuration blob out.
//
// Source keys (after MergeSources and SubstituteSettings):
//   "header": {"baseId", "buildId", "platformId", "rootReserved"}
//   "classes": {"<class name>": class id, ...}             the names components are given by
//   "modules": [{"name", "suffix", "kind", "classes": ["<class name>", ...]}]
//   "channels": [{"channel", "minimumVersion"}]
//   "restrictedInterfaces": [{"name", "class", "interface"}]
//   "singletons", "receivers", "filters": [{"name", "class", "push": [...], "block" | "blockData"}]
//   "eventSources": [{"class", "push": [...]}]
//   "fields", "events", "commonTail": see EventCatalog; "routes": see RouteTable;
//   "blockLayouts", "records": see BlockLayouts.
// A component's name defaults to its class name; "push" lists restricted interfaces by name or
// index; "block" is written through the class's layout, "blockData" as typed bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "BlockLayouts.h"
#include "ConfigSource.h"

// Throws ConfigError when the source is faulty.
std::vector<uint8_t> CompileConfiguration(const Json &source, const BlockOptions &options);
