// A route of 10 multi-filters on the real bus, nested so that each passes the event to the next and
// the last to a receiver, against the same route with one multi-filter and the bare throw (the
// bus's pass-all filter to the receiver); the object-model floor (RecordFloor.h) is printed beside.
// Each event is a populated record thrown again and again, so the figures are the route's alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "BenchBus.h"
#include "BenchRatios.h"
#include "ComponentFactory.h"
#include "EventBus.h"
#include "IEvent.h"
#include "MultiFilter.h"
#include "PopulateEvent.h"
#include "QvCallbacks.h"
#include "RealBus.h"
#include "RecordFloor.h"

namespace {

// Throws prebuilt events down three routes and works out what a multi-filter costs in a chain and
// alone. Source writes the configuration as JSON, TheBus builds one bus from it on first use, and
// Throw drives whichever event id a benchmark hands it. The filters compare against the same
// FieldValue numbers that EventValues puts into the event, so each throw should end in
// CountingReceiver. Throw checks this by comparing the growth of g_Received with the iteration
// count.
constexpr uint32_t CLSID_BENCH_RECEIVER = 0x04000B04;
// Source repeats these three ids as text in its events, and the receiver's id in its classes, so a
// change here must be made there too.
constexpr uint32_t EVENT_BARE = 0x30000011;
constexpr uint32_t EVENT_ONE = 0x30000012;
constexpr uint32_t EVENT_TEN = 0x30000013;
// The route "One" names filter m9 outright, so a count below 10 would leave that name undefined.
constexpr int FILTERS = 10;

std::atomic<uint64_t> g_Received{0};

class CountingReceiver : public Implements<IActor> {
public:
    explicit CountingReceiver(ComponentContext *owner) : ObjectBase(owner) {}
    STATUS ProcessEvent(DispatchContext *, IEvent *, ULONG) override
    {
        // Relaxed order is enough, because the counter publishes no other data.
        g_Received.fetch_add(1, std::memory_order_relaxed);
        return STATUS_SUCCESS;
    }
};

const ClassTableRow g_Classes[] = {
    {CLSID_EventBus, 0, PlainFactory<EventBus>},
    {CLSID_PopulateEvent, 0, PopulateEventFactory},
    {CLSID_TEST_PASS_FILTER, 0, PlainFactory<PassFilter>},
    {CLSID_MultiFilter, 0, MultiFilterFactory},
    {CLSID_BENCH_RECEIVER, 0, PlainFactory<CountingReceiver>},
};

// Filter i holds when field (i % 8) + 1 equals its value, which every event carries.
uint64_t FieldValue(int field)
{
    // Repeats the field number in all eight bytes: field 3 gives 0x0303030303030303. The fields in
    // use, 1 to 8, therefore have distinct, nonzero values.
    return uint64_t(field) * 0x0101010101010101ull;
}

Json Source()
{
    Json source = Json::parse(R"json({
      "header": {"baseId": "0x03EF0001", "buildId": 1, "platformId": 8},
      "classes": {"EventBus": "0x000003EC", "PopulateEvent": "0x000003F9", "Pass": "0x02000B02",
                  "MultiFilter": "0x02000412", "Receiver": "0x04000B04"},
      "modules": [{"name": "tavrin-sensor", "kind": 1,
                   "classes": ["EventBus", "PopulateEvent", "Pass", "MultiFilter", "Receiver"]}],
      "receivers": [{"name": "r", "class": "Receiver"}],
      "fields": [{"id": 1, "name": "F1", "type": "0x0002"}, {"id": 2, "name": "F2", "type": "0x0002"},
                 {"id": 3, "name": "F3", "type": "0x0002"}, {"id": 4, "name": "F4", "type": "0x0002"},
                 {"id": 5, "name": "F5", "type": "0x0002"}, {"id": 6, "name": "F6", "type": "0x0002"},
                 {"id": 7, "name": "F7", "type": "0x0002"}, {"id": 8, "name": "F8", "type": "0x0002"}]
    })json");
    const Json fields = Json::parse(R"([{"id": 1}, {"id": 2}, {"id": 3}, {"id": 4}, {"id": 5}, {"id": 6},
                                        {"id": 7}, {"id": 8}])");
    source["events"] = Json::array({{{"id", "0x30000011"}, {"name", "Bare"}, {"fields", fields}},
                                    {{"id", "0x30000012"}, {"name", "One"}, {"fields", fields}},
                                    {{"id", "0x30000013"}, {"name", "Ten"}, {"fields", fields}}});
    Json filters = Json::array({{{"name", "pass"}, {"class", "Pass"}}});
    Json chain = Json::array({{{"sync", "r"}}});
    // Builds the nesting from the inside out. The chain starts as the bare receiver, i = 9 wraps
    // it in m9, and i = 0 comes last, so m0 is outermost and sees the event first. Filters 8 and 9
    // wrap round to fields 1 and 2.
    for (int i = FILTERS - 1; i >= 0; i--) {
        const int field = i % 8 + 1;
        const std::string name = "m" + std::to_string(i);
        // One operand is read from the event and the other is a literal. Both carry field type 2,
        // the type that the configuration gives F1 to F8.
        filters.push_back(
            {{"name", name},
             {"class", "MultiFilter"},
             {"block",
              {{"operation", MF_OP_EQUAL},
               {"values", Json::array({{{"source", MF_SOURCE_FIELD},
                                        {"fieldType", 2},
                                        {"record", {{"length", 0}, {"field", field}}}},
                                       {{"source", MF_SOURCE_LITERAL},
                                        {"fieldType", 2},
                                        {"record", {{"value", {{"u64", FieldValue(field)}}}}}}})}}}});
        chain = Json::array({{{"filter", name}, {"pass", chain}}});
    }
    source["filters"] = filters;
    source["routes"] = {
        {"Bare", Json::array({{{"filter", "pass"}, {"pass", Json::array({{{"sync", "r"}}})}}})},
        {"One", Json::array({{{"filter", "m9"}, {"pass", Json::array({{{"sync", "r"}}})}}})},
        {"Ten", chain}};
    return source;
}

FloorValues EventValues()
{
    FloorValues values;
    for (int i = 0; i < 8; i++) {
        // The array counts from 0 and the field ids from 1, so Field[0] takes the value that the
        // filters expect in field 1.
        values.Field[i] = FieldValue(i + 1);
    }
    return values;
}

BenchBus<g_Classes> &TheBus()
{
    static BenchBus<g_Classes> bus(MergeSources({Source(), LayoutSource()}));
    return bus;
}

void Throw(benchmark::State &state, uint32_t eventId)
{
    // Readiness is tested first, so no event is asked of a bus that failed to build.
    IEvent *event = TheBus().Ready() ? TheBus().MakeEvent(eventId, EventValues()) : nullptr;
    if (event == nullptr) {
        state.SkipWithError("the bus or the event could not be built");
        return;
    }
    IEventBus *bus = TheBus().Bus();
    // The counter is never reset and is shared by the three routes, so only its growth during this
    // call counts.
    const uint64_t before = g_Received.load();
    for (auto _ : state) {
        // Each throw is given a reference of its own, which lets the same event be thrown again.
        // The reference from MakeEvent is kept until the Release after the loop.
        event->AddRef();
        bus->QVThrow(event);
    }
    event->Release();
    // An event stopped by a filter would make the route look cheaper than it is, so any shortfall
    // turns the result into an error.
    if (g_Received.load() - before != uint64_t(state.iterations())) {
        state.SkipWithError("a filter on the route did not pass");
    }
}

void BM_BareThrow(benchmark::State &state)
{
    Throw(state, EVENT_BARE);
}
void BM_RouteOfOneFilter(benchmark::State &state)
{
    Throw(state, EVENT_ONE);
}
void BM_RouteOfTenFilters(benchmark::State &state)
{
    Throw(state, EVENT_TEN);
}

void BM_ObjectModelFloor(benchmark::State &state)
{
    for (auto _ : state) {
        if (!RecordLifecycle([](FloorRecord *record) { benchmark::DoNotOptimize(record->Values); })) {
            state.SkipWithError("the pool refused the record");
            break;
        }
    }
}

BENCHMARK(BM_BareThrow);
BENCHMARK(BM_RouteOfOneFilter);
BENCHMARK(BM_RouteOfTenFilters);
BENCHMARK(BM_ObjectModelFloor);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RunBenchmarks([](const RatioReporter &reporter) {
        const double bare = reporter.RealTime("BM_BareThrow");
        const double ten = reporter.RealTime("BM_RouteOfTenFilters");
        // Both per-filter figures leave out the bare throw. With 100 ns bare, 150 ns for one
        // filter and 700 ns for ten, a filter costs 50 ns alone and (700 - 100) / 10 = 60 ns in
        // the route, a ratio of 1.20.
        const double one = reporter.RealTime("BM_RouteOfOneFilter") - bare;
        const double each = (ten - bare) / FILTERS;
        reporter.PrintLine(
            "route of %d filters: %.1f ns per event (bare throw %.1f ns, object-model floor %.1f ns)\n",
            FILTERS, ten, bare, reporter.RealTime("BM_ObjectModelFloor"));
        // Noise can bring the one-filter time down to the bare time or below it. The ratio is then
        // printed as 0 instead of dividing by zero or turning negative.
        reporter.PrintLine("ratio %-40s %6.2f  (%.1f ns per filter in the route / %.1f ns alone)\n",
                           "filter in a route vs alone (target 1.5)", one > 0 ? each / one : 0.0, each, one);
    });
    return 0;
}
