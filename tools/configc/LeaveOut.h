// Leaving classes out of a configuration source: the program embeds its configuration without
// the components it does not implement yet, so it can start with every one it does. Their
// records go, so do the restricted interfaces they give, the pushes of those, and the route
// items that name them; routes left empty go too. A push written as an index follows its
// interface to the index it has once the left-out ones are gone.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "ConfigSource.h"

Json LeaveOutClasses(const Json &source, const std::set<uint32_t> &classIds);

// The ids of named classes in the source's class map; a name it lacks is an error ("<what> <name>
// is not a class of the source").
std::set<uint32_t> ClassIdsByName(const Json &source, const std::set<std::string> &classNames,
                                  const std::string &what);

// Drops classes a release does not have at all: their components as LeaveOutClasses does, and
// their names from every module's class list. A name the source's class map lacks is an error.
Json DropAbsentClasses(const Json &source, const std::set<std::string> &classNames);
