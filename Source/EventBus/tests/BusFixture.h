// A bus built from a small configuration source compiled by the configuration compiler, over the
// test module's component manager, retired the way the configuration manager retires buses.
//
// The standard source has receivers r1..r4 (tags 1-4), "consumer" (5), "again" (6, QVThrow of
// event B from inside A) and "later" (7, ThrowImmediate of B from inside A), and filters "yes"
// (passes, counted under 1), "no" (fails, 2) and "yes2" (passes, 3). Events A and B can be routed,
// EVENT_LISTED is known but routed nowhere.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "BusTestModule.h"
#include "ConfigSample.h"
#include "EventBus.h"
#include "RealBus.h"
#include "TraceLogCapture.h"

// The standard source with these routes; members of extra replace the source's own.
Json BusSource(const Json &routes, const Json &extra = Json::object());

// The tags of the deliveries, space-separated.
std::string Tags(const std::vector<Delivery> &deliveries);

class BusFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Compiles the source and builds a bus; the status of InitializeEventBus. On success Bus() and
    // Private() reach it (the fixture holds one reference).
    STATUS Build(const Json &source);
    // The compiled blob of a source, to damage before BuildFromBlob.
    std::vector<uint8_t> Compile(const Json &source) { return CompileSample(source); }
    STATUS BuildFromBlob(const std::vector<uint8_t> &stored);

    IEventBus *Bus() { return m_Real.Bus(); }
    IEventBusPrivate *Private() { return m_Real.Private(); }

    // Deactivates when active, signals the stop, waits until the fixture holds the only
    // reference and drops it; frees the context.
    void Retire();

    STATUS Throw(uint32_t eventId, uint32_t sequence = 0)
    {
        return Bus()->QVThrow(new TestEvent(eventId, sequence));
    }

    std::optional<TraceLogCapture> m_Trace;
    int32_t m_LiveAtStart = 0;
    RealBus m_Real;
};
