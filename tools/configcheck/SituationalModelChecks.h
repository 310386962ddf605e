// The build's checks of the situational model's blocks: the model's own check and translation of
// its block, then that every GUID, query id, field and route value the model, its receiver and the
// model enhancers name resolves: collections the handle table opens, attributes their collections
// have, fields the manifest defines and the target event types hold, counters that are u32.
#pragma once

#include <string>
#include <vector>

#include "ConfigSoundness.h"

STATUS CheckModelBlock(const void *block, size_t size, const BlockCheckEnvironment &environment);
void ResolveModelBlock(const void *block, size_t size, const BlockCheckContext &context,
                       std::vector<std::string> *problems);
// The receiver has no block: its route values must name event dispositions of the model.
void ResolveReceiverRoutes(const void *block, size_t size, const BlockCheckContext &context,
                           std::vector<std::string> *problems);
STATUS CheckEnhancerBlock(const void *block, size_t size, const BlockCheckEnvironment &environment);
void ResolveEnhancerBlock(const void *block, size_t size, const BlockCheckContext &context,
                          std::vector<std::string> *problems);
