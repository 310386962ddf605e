// The routing of one throw: which receivers run, in which order, on which thread, how often each
// filter is evaluated, and what nested throws do to the order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BusFixture.h"
#include "QvRwLock.h"

namespace {
// Keeps the two delivery lists apart because only the order within each is fixed; a pool worker
// may run before or after the throwing thread's next receiver.
struct OrderCase {
    const char *Name;
    const char *Routes;                // the "routes" member of the source
    const char *OnThrowThread;         // tags delivered on the throwing thread, in order
    const char *Pooled;                // tags delivered by the pool, in order
    std::vector<uint32_t> Evaluations; // of filters yes, no, yes2
};

class ThrowOrder : public BusFixture {};

// Builds a new bus for each row, throws A once, and sorts the deliveries by thread before
// comparing them with the row.
TEST_F(ThrowOrder, TableOfRoutes)
{
    // The end item as an example: "yes" passes, r3 is put aside for the pool, r1 runs, and the end
    // item stops the route. Neither r2 nor the second route item is reached, so "no" is never
    // evaluated: 1 on this thread, 3 pooled, evaluations 1, 0, 0. In the row with two route items
    // for B, "yes" counts 2 because the nested throw keeps filter results of its own.
    const std::vector<OrderCase> cases = {
        {"synchronous receivers in route order, the failing branch taken",
         R"({"A": [{"filter": "yes", "pass": [{"sync": "r1"}, {"sync": "r2"}]},
                   {"filter": "no", "pass": [{"sync": "r3"}], "fail": [{"sync": "r4"}]}]})",
         "1 2 4",
         "",
         {1, 1, 0}},
        {"a filter named by two route items is evaluated once",
         R"({"A": [{"filter": "yes", "pass": [{"sync": "r1"}]}, {"filter": "yes", "pass": [{"sync": "r2"}]},
                   {"filter": "no", "fail": [{"sync": "r3"}]}, {"filter": "no", "fail": [{"sync": "r4"}]}]})",
         "1 2 3 4",
         "",
         {1, 1, 0}},
        {"a dispatch entry reached twice is dispatched once",
         R"({"A": [{"filter": "yes", "pass": [{"sync": "r1", "value": 7}, {"sync": "r2"}]},
                   {"filter": "no", "fail": [{"sync": "r1", "value": 7}, {"deferred": "r3"}]},
                   {"filter": "yes2", "pass": [{"deferred": "r3"}]}]})",
         "1 2",
         "3",
         {1, 1, 1}},
        {"pooled dispatches run after the synchronous ones, in the order reached, on one worker",
         R"({"A": [{"filter": "yes", "pass": [{"deferred": "r1"}, {"sync": "r2"}, {"deferred": "r3"}]},
                   {"filter": "yes2", "pass": [{"sync": "r4"}, {"deferred": "consumer"}]}]})",
         "2 4",
         "1 3 5",
         {1, 0, 1}},
        {"an end item stops the whole route; pooled dispatches already reached still run",
         R"({"A": [{"filter": "yes", "pass": [{"deferred": "r3"}, {"sync": "r1"}, {"end": true}, {"sync": "r2"}]},
                   {"filter": "no", "fail": [{"sync": "r4"}]}]})",
         "1",
         "3",
         {1, 0, 0}},
        {"nested filter lists choose their branch and return to the parent's next item",
         R"({"A": [{"filter": "yes", "pass": [{"filter": "no", "pass": [{"sync": "r1"}],
                                               "fail": [{"sync": "r2"}, {"filter": "yes2", "pass": [{"sync": "r4"}]}]},
                                              {"sync": "r3"}]}]})",
         "2 4 3",
         "",
         {1, 1, 1}},
        {"a filter nested under itself uses its cached result",
         R"({"A": [{"filter": "yes", "pass": [{"filter": "yes", "pass": [{"sync": "r1"}]}, {"sync": "r2"}]}]})",
         "1 2",
         "",
         {1, 0, 0}},
        {"sibling and deeper nested lists each return to their parent's next item",
         R"({"A": [{"filter": "yes", "pass": [{"filter": "no", "pass": [{"sync": "r1"}],
                                               "fail": [{"filter": "yes2", "pass": [{"sync": "r2"}]}, {"sync": "r3"}]},
                                              {"filter": "no", "pass": [{"sync": "r4"}]},
                                              {"filter": "yes2", "fail": [{"sync": "r1"}], "pass": [{"sync": "r4"}]},
                                              {"sync": "consumer"}]},
                   {"filter": "no", "fail": [{"sync": "r1"}]}]})",
         "2 3 4 5 1",
         "",
         {1, 1, 1}},
        {"QVThrow from a receiver in a nested list: the second event is routed before the parent's next item",
         R"({"A": [{"filter": "yes", "pass": [{"filter": "no", "fail": [{"sync": "again"}, {"sync": "r1"}]},
                                              {"sync": "r2"}]}],
             "B": [{"filter": "yes2", "pass": [{"sync": "r3"}]}]})",
         "6 3 1 2",
         "",
         {1, 1, 1}},
        {"an event joining a throw takes its nested lists, pooled dispatches and end item in order",
         R"({"A": [{"filter": "yes", "pass": [{"sync": "again"}, {"sync": "r2"}]}],
             "B": [{"filter": "yes2", "pass": [{"deferred": "r3"}, {"sync": "r4"},
                                               {"filter": "no", "fail": [{"sync": "consumer"}, {"end": true}]},
                                               {"sync": "r1"}]},
                   {"filter": "yes", "pass": [{"sync": "r1"}]}]})",
         "6 4 5 2",
         "3",
         {1, 1, 1}},
        {"QVThrow from a receiver: the second event is routed before the first goes on",
         R"({"A": [{"filter": "yes", "pass": [{"sync": "again"}, {"sync": "r2"}]}],
             "B": [{"filter": "yes2", "pass": [{"sync": "r3"}]}, {"filter": "yes", "pass": [{"sync": "r4"}]}]})",
         "6 3 4 2",
         "",
         {2, 0, 1}},
        {"ThrowImmediate from a receiver: the second event is routed after the first has finished",
         R"({"A": [{"filter": "yes", "pass": [{"sync": "later"}, {"sync": "r2"}]}],
             "B": [{"filter": "yes2", "pass": [{"sync": "r3"}]}]})",
         "7 2 3",
         "",
         {1, 0, 1}},
        {"filters are cached per throw: the nested throw evaluates its own",
         R"({"A": [{"filter": "yes", "pass": [{"sync": "again"}]}],
             "B": [{"filter": "yes", "pass": [{"sync": "r3"}]}]})",
         "6 3",
         "",
         {2, 0, 0}},
    };
    for (const OrderCase &c : cases) {
        SCOPED_TRACE(c.Name);
        // SetUp cleared the recorder for the first row only; without this, tags and evaluations of
        // earlier rows would add up.
        g_Recorder.Reset();
        ASSERT_EQ(Build(BusSource(Json::parse(c.Routes))), STATUS_SUCCESS) << m_Trace->Text();
        uint64_t self = uint64_t(QvCurrentThreadId());
        EXPECT_EQ(Throw(EVENT_A), STATUS_SUCCESS);
        // The synchronous receivers have finished once Throw returns, so the local list is
        // complete here. The pooled one may still be empty or partial.
        std::vector<Delivery> now = g_Recorder.Snapshot();
        std::vector<Delivery> local, pooled;
        for (const Delivery &d : now) {
            (d.Thread == self ? local : pooled).push_back(d);
        }
        EXPECT_EQ(Tags(local), c.OnThrowThread);
        // The pooled tags, once they have all arrived.
        std::string pooledTags = c.Pooled;
        // One more than the number of spaces: "1 3 5" has two, so three deliveries are awaited. An
        // empty text has to give 0, not 1.
        size_t pooledCount =
            pooledTags.empty() ? 0 : std::count(pooledTags.begin(), pooledTags.end(), ' ') + 1;
        ASSERT_TRUE(g_Recorder.WaitFor(local.size() + pooledCount));
        // Dropped and filled again from a second snapshot, since the first could have been taken
        // before the worker was done.
        pooled.clear();
        uint64_t worker = 0;
        for (const Delivery &d : g_Recorder.Snapshot()) {
            if (d.Thread != self) {
                pooled.push_back(d);
                // Zero means that no pooled delivery has been seen yet; the first one fixes the
                // worker for the rest.
                EXPECT_TRUE(worker == 0 || worker == d.Thread)
                    << "one throw's pooled items run on one worker";
                worker = d.Thread;
            }
        }
        EXPECT_EQ(Tags(pooled), c.Pooled);
        for (size_t i = 0; i < c.Evaluations.size(); i++) {
            // The filters count from 1, so index 0 of the row is "yes", 1 is "no" and 2 is "yes2".
            EXPECT_EQ(g_Recorder.Evaluations[i + 1].load(), c.Evaluations[i]) << "filter " << i + 1;
        }
        // Has to come before the next Build, which puts another bus into the same fixture.
        Retire();
    }
}

TEST_F(ThrowOrder, QVThrowFromAFilterIsRoutedBeforeTheBranchItChose)
{
    // This list replaces the standard filters, so those are repeated. The added block 0x403
    // passes, throws B once while it evaluates A, and counts under 4.
    const Json filters = Json::parse(R"([{"name": "yes", "class": "Filter", "blockData": {"u32": "0x101"}},
                                         {"name": "no", "class": "Filter", "blockData": {"u32": "0x200"}},
                                         {"name": "yes2", "class": "Filter", "blockData": {"u32": "0x301"}},
                                         {"name": "throwing", "class": "Filter", "blockData": {"u32": "0x403"}}])");
    // In the first case the filter throws B while it is evaluated, so r3 runs before r1 of the
    // chosen branch, and r2 of the second route item follows: 3 1 2. In the nested case r1 has
    // already run when the inner filter is evaluated, which gives 1 3 2 4.
    const struct {
        const char *Name;
        const char *Routes;
        const char *Delivered;
    } cases[] = {
        {"first route item",
         R"({"A": [{"filter": "throwing", "pass": [{"sync": "r1"}]}, {"filter": "yes", "pass": [{"sync": "r2"}]}],
             "B": [{"filter": "yes2", "pass": [{"sync": "r3"}]}]})",
         "3 1 2"},
        {"nested filter list",
         R"({"A": [{"filter": "yes", "pass": [{"sync": "r1"}, {"filter": "throwing", "pass": [{"sync": "r2"}]},
                                              {"sync": "r4"}]}],
             "B": [{"filter": "yes2", "pass": [{"sync": "r3"}]}]})",
         "1 3 2 4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        g_Recorder.Reset();
        ASSERT_EQ(Build(BusSource(Json::parse(c.Routes), Json{{"filters", filters}})), STATUS_SUCCESS)
            << m_Trace->Text();
        EXPECT_EQ(Throw(EVENT_A), STATUS_SUCCESS);
        // Each receiver here is synchronous, so the list is complete without a wait.
        EXPECT_EQ(Tags(g_Recorder.Snapshot()), c.Delivered);
        Retire();
    }
}

TEST_F(ThrowOrder, TwoQVThrowsFromAFilterReachTheReceiverInTheOrderThrown)
{
    // The block 0x407 passes and throws B twice for each A, first with A's sequence and then with
    // that sequence plus 1.
    const Json filters = Json::parse(R"([{"name": "yes", "class": "Filter", "blockData": {"u32": "0x101"}},
                                         {"name": "yes2", "class": "Filter", "blockData": {"u32": "0x301"}},
                                         {"name": "twice", "class": "Filter", "blockData": {"u32": "0x407"}}])");
    ASSERT_EQ(Build(BusSource(Json::parse(R"({"A": [{"filter": "twice", "pass": [{"sync": "r1"}]}],
                                              "B": [{"filter": "yes2", "pass": [{"sync": "r3"}]}]})"),
                              Json{{"filters", filters}})),
              STATUS_SUCCESS)
        << m_Trace->Text();
    EXPECT_EQ(Throw(EVENT_A, 10), STATUS_SUCCESS);
    std::vector<Delivery> seen = g_Recorder.Snapshot();
    // Both B events are routed before the branch that leads to r1. The two deliveries of r3 carry
    // the same tag, so only the sequences 10 and 11 tell them apart.
    ASSERT_EQ(Tags(seen), "3 3 1");
    EXPECT_EQ(seen[0].Sequence, 10u);
    EXPECT_EQ(seen[1].Sequence, 11u);
}

TEST_F(ThrowOrder, SynchronousReceiversAreInsideTheThrowAndPooledOnesAreNot)
{
    ASSERT_EQ(
        Build(BusSource(Json::parse(
            R"({"A": [{"filter": "yes", "pass": [{"sync": "r1"}, {"deferred": "r2"}, {"sync": "r3"}]}]})"))),
        STATUS_SUCCESS);
    EXPECT_EQ(Bus()->IsThrowInProgress(), 0);
    // The second round is what shows the zeroing: r3 leaves its tag 3 in the scratch space, and r1
    // has to find 0 there again.
    for (uint32_t round = 0; round < 2; round++) {
        g_Recorder.Reset();
        EXPECT_EQ(Throw(EVENT_A, round), STATUS_SUCCESS);
        ASSERT_TRUE(g_Recorder.WaitFor(3));
        std::vector<Delivery> seen = g_Recorder.Snapshot();
        // r2 stands second in the route but is pooled, so it runs after r1 and r3.
        ASSERT_EQ(Tags(seen), "1 3 2");
        EXPECT_EQ(seen[0].InThrow, 1);
        EXPECT_EQ(seen[1].InThrow, 1);
        // The worker calls r2 without a throw of its own on that thread, unlike the queues behind
        // QVAsyncEventThrow, which throw the event again.
        EXPECT_EQ(seen[2].InThrow, 0);
        // Scratch space is zeroed per throw and shared by that throw's synchronous receivers.
        EXPECT_EQ(seen[0].ScratchSeen, 0);
        EXPECT_EQ(seen[1].ScratchSeen, 1);
    }
    EXPECT_EQ(Bus()->IsThrowInProgress(), 0);
}

// An actor's route parameter is a ULONG, so of 0x00FB4A0CB5400001 it gets the low 32 bits,
// 0xB5400001.
TEST_F(ThrowOrder, ConsumerGetsTheWholeRouteValueAndActorsTheLowHalf)
{
    ASSERT_EQ(Build(BusSource(Json::parse(R"({"A": [{"filter": "yes", "pass": [
        {"sync": "consumer", "value": "0x00FB4A0CB5400001"}, {"sync": "r1", "value": "0x00FB4A0CB5400001"},
        {"deferred": "consumer", "value": "0x123456789"}]}]})"))),
              STATUS_SUCCESS);
    EXPECT_EQ(Throw(EVENT_A), STATUS_SUCCESS);
    ASSERT_TRUE(g_Recorder.WaitFor(3));
    std::vector<Delivery> seen = g_Recorder.Snapshot();
    ASSERT_EQ(Tags(seen), "5 1 5");
    EXPECT_EQ(seen[0].Route, 0x00FB4A0CB5400001u);
    EXPECT_EQ(seen[1].Route, 0xB5400001u);
    // The value is wider than 32 bits, which shows that a pooled dispatch carries the upper half
    // to a consumer as well.
    EXPECT_EQ(seen[2].Route, 0x123456789u);
}

TEST_F(ThrowOrder, PooledDispatchMarshalsTheEventOncePerThrow)
{
    ASSERT_EQ(
        Build(BusSource(Json::parse(
            R"({"A": [{"filter": "yes", "pass": [{"deferred": "r1"}, {"deferred": "r2"}, {"sync": "r3"}]}]})"))),
        STATUS_SUCCESS);
    auto *event = new TestEvent(EVENT_A);
    // The throw uses up the first reference; this second one keeps the event alive so that its
    // counter can be read afterwards.
    event->AddRef();
    EXPECT_EQ(Bus()->QVThrow(event), STATUS_SUCCESS);
    ASSERT_TRUE(g_Recorder.WaitFor(3));
    // Two deferred dispatches share one marshalling, and the synchronous r3 needs none.
    EXPECT_EQ(event->Marshals.load(), 1u);
    event->Release();

    // A marshalling failure drops the pooled dispatches only.
    g_Recorder.Reset();
    // Set after the reset, which would put the status back to success.
    g_Recorder.MarshalStatus = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(Throw(EVENT_A), STATUS_SUCCESS);
    // Nothing is pooled this time, so the list is final as soon as Throw returns.
    EXPECT_EQ(Tags(g_Recorder.Snapshot()), "3");
    // Two lines for one throw: a failed marshalling is not remembered, so r1 and r2 each try it
    // and each report it.
    EXPECT_EQ(m_Trace->Count("Couldn't marshal event: STATUS=0xC000009A"), 2u) << m_Trace->Text();
}

TEST_F(ThrowOrder, EventsWithoutRouteItemsAreReleasedAndReported)
{
    ASSERT_EQ(Build(BusSource(Json::parse(R"({"A": [{"filter": "yes", "pass": [{"sync": "r1"}]}]})"))),
              STATUS_SUCCESS);
    size_t linesBefore = m_Trace->Messages().size();
    EXPECT_EQ(Throw(EVENT_LISTED), STATUS_QV_EVENT_NOT_ROUTED);
    // B is an event of the source, but this test's routes name only A, so B is treated like
    // EVENT_LISTED.
    EXPECT_EQ(Throw(EVENT_B), STATUS_QV_EVENT_NOT_ROUTED);
    EXPECT_EQ(m_Trace->Messages().size(), linesBefore) << "known events without route items log nothing";
    EXPECT_EQ(Throw(EVENT_UNKNOWN), STATUS_QV_EVENT_NOT_ROUTED);
    EXPECT_EQ(m_Trace->Count("Unexpected event, not routed: 3000ffff"), 1u) << m_Trace->Text();
    // Id 0 is refused while the context is set up, before any route lookup, hence a different
    // status from that of an unknown id. QVAsyncEventThrow answers the same id with
    // STATUS_QV_INVALID_EVENT_ID.
    EXPECT_EQ(Throw(0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Trace->Count("Couldn't allocate new context: STATUS=0xC000000D"), 1u) << m_Trace->Text();
    EXPECT_TRUE(g_Recorder.Snapshot().empty());
    // The fixture checks that every event was released.
}

TEST_F(ThrowOrder, TheSynchronousPathAllocatesNothing)
{
    ASSERT_EQ(
        Build(BusSource(Json::parse(R"({"A": [{"filter": "yes", "pass": [{"sync": "r1"}, {"sync": "again"}]}],
                                             "B": [{"filter": "no", "fail": [{"sync": "r2"}]}]})"))),
        STATUS_SUCCESS);
    EXPECT_EQ(Throw(EVENT_A), STATUS_SUCCESS); // fills the context lookaside
    g_Recorder.Reset();
    // Created before the faults are armed, so it does not count as one of the allocations below.
    auto *event = new TestEvent(EVENT_A);
    // The nested event is made by the receiver; everything else must come from the lookasides.
    PoolFaults::FailNth(2);
    EXPECT_EQ(Bus()->QVThrow(event), STATUS_SUCCESS);
    // Has to be read before the reset. Zero means that no second allocation was tried: the nested
    // B made by "again" was the first and was let through.
    EXPECT_EQ(PoolFaults::InjectedFailures(), 0u);
    PoolFaults::Reset();
    // r1 and "again" run for A, and then the nested B reaches r2 through the fail branch of "no".
    EXPECT_EQ(Tags(g_Recorder.Snapshot()), "1 6 2");
}

TEST_F(ThrowOrder, RouteNestedDeeperThanDeclaredEndsWithAnError)
{
    // The list of "yes2" lies inside that of "yes", which makes the route two levels deep.
    // Receivers stand before, inside and after the inner list and in a second route item, to show
    // where routing stops.
    std::vector<uint8_t> stored = Compile(BusSource(Json::parse(R"({"A": [
        {"filter": "yes", "pass": [{"deferred": "r3"}, {"filter": "yes2", "pass": [{"sync": "r1"}]}, {"sync": "r2"}]},
        {"filter": "yes", "pass": [{"sync": "r4"}]}]})")));
    // The copy serves only to find the route entry and its offset; the change is made in stored,
    // which the bus is built from.
    FixedUpCopy copy(stored);
    ASSERT_TRUE(copy.Valid());
    const ConfigRouteEntry *route = FindRoute(copy.Root().Bus, EVENT_A);
    ASSERT_NE(route, nullptr);
    // Makes sure that writing 1 below really declares less depth than the route uses.
    ASSERT_EQ(route->MaxDepth, 2);
    PutAt<uint16_t>(stored, copy.OffsetOf(&route->MaxDepth), 1);
    ASSERT_EQ(BuildFromBlob(stored), STATUS_SUCCESS);
    // The error shows only in the trace; the throw itself still reports success.
    EXPECT_EQ(Throw(EVENT_A), STATUS_SUCCESS);
    ASSERT_TRUE(g_Recorder.WaitFor(1));
    // r3 was put aside for the pool before the inner list was reached, so it still runs. r1 lies
    // beyond the declared depth, and r2 and r4 are given up with the rest of the route.
    EXPECT_EQ(Tags(g_Recorder.Snapshot()), "3");
    EXPECT_EQ(m_Trace->Count("Route of event 30000001 nests beyond its depth 1"), 1u) << m_Trace->Text();
}
} // namespace
