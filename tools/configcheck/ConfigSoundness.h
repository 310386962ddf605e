// The build-time soundness check of a compiled configuration: the blob is read with the agent's
// own reader and proved fit for the program that embeds it.
//
// Checked: the reader accepts it (so every list lies inside it and every index is in range); its
// size field is its size; every class it lists is one the program implements and every class a
// record uses is listed; it has dispatches; routed ids and event types ascend and name the same
// events; each route's declared depth is its real nesting, without cycles; every event type's
// fields are defined, with distinct protobuf numbers; every event that a producer throws has a
// type holding the fields the producer sets; every component block passes its component's own
// check.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ConfigBlockCheck.h"
#include "Status.h"

struct ConfigRoot;

// What a block's further checks see besides the block: the blob the block lies in, the
// configuration's root and, for a receiver, each (event id, route value) whose route dispatches to it.
struct BlockCheckContext {
    std::span<const uint8_t> Blob;
    const ConfigRoot &Root;
    std::vector<std::pair<uint32_t, uint64_t>> Routes;
};

// A component's checks of its configuration block: its own (the one it runs when configured, given
// the blob the block lies in and the blob's field descriptions), and the build's further checks of
// the block against the rest of the configuration, one line per problem. Either may be null.
struct BlockCheck {
    uint32_t ClassId;
    STATUS (*Check)(const void *block, size_t size, const BlockCheckEnvironment &environment);
    void (*Resolve)(const void *block, size_t size, const BlockCheckContext &context,
                    std::vector<std::string> *problems);
};

// An event that code throws and the fields it sets.
struct EventProducer {
    std::string Producer;
    uint32_t EventId;
    std::vector<uint16_t> Fields;
};

struct SoundnessInputs {
    std::set<uint32_t> ImplementedClasses;
    std::vector<EventProducer> Producers;
    std::vector<BlockCheck> BlockChecks;
};

// An id as the problem lines write it: "0x" and eight upper-case digits.
std::string Hex(uint32_t value);

// The problems found, one line each; empty when the blob is sound.
std::vector<std::string> CheckConfigSoundness(const std::vector<uint8_t> &blob,
                                              const SoundnessInputs &inputs);
