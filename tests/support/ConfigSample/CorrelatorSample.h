// A correlator configuration written readably, with the configuration around it: a container keyed
// by a process's UID that sees a process start, its writes of critical files and its exit. A start
// moves the process's instance to Started, keeps the image path and starts a timer; a write while
// Started raises one detection (UID, file path, image path, starts counted); the exit or the timer
// ends the instance. Events carry ConfigZero's ids and field ids; the detection is the sample's own.
#pragma once

#include <cstdint>

#include "ConfigSource.h"

namespace CorrelatorSample {

inline constexpr uint64_t CONTAINER_ID = 0x57A;

enum Field : uint16_t {
    F_STAMP = 1,
    F_WRITER = 2,  // CriticalFileWritten: the writing process's UID
    F_COUNT = 4,   // u64
    F_PROCESS = 6, // CreateProcess, TerminateProcess: the process's UID
    F_IMAGE = 13,  // the image path
    F_FILE = 15,   // the file path
};

enum Event : uint32_t {
    E_CRITICAL_FILE_WRITTEN = 0x30800297,
    E_TERMINATE_PROCESS = 0x308004BA,
    E_CREATE_PROCESS = 0x32000001,
    E_DETECTION = 0x3F000041,
};

// The readable block: the window is how long after its start a process is watched.
Json Block(uint32_t windowMilliseconds);

// The block in a configuration with the bus, PopulateEvent, TagSet, the CorrelatorManager as
// singleton and receiver, the pass filter (class 0x02000B02) and the recorder "recorder" (class
// 0x04000B01, the real bus's test receiver) that receives the detection, and the routes of the
// three events to the correlator's handles.
Json Source(uint32_t windowMilliseconds);

} // namespace CorrelatorSample
