// Throws from many threads at once, and a bus retired while threads still throw on it.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "BusFixture.h"

namespace {
constexpr uint32_t THREADS = 8;

const char *ROUTES =
    R"({"A": [{"filter": "yes", "pass": [{"sync": "r1"}, {"deferred": "r2"}, {"sync": "again"}]},
                               {"filter": "no", "fail": [{"deferred": "consumer"}]}],
                         "B": [{"filter": "yes2", "pass": [{"sync": "r3"}, {"deferred": "r4"}]}]})";

class BusConcurrency : public BusFixture {};

TEST_F(BusConcurrency, EightThreadsThrowAtOnce)
{
    ASSERT_EQ(Build(BusSource(Json::parse(ROUTES))), STATUS_SUCCESS);
    constexpr uint32_t PER_THREAD = 300;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < THREADS; t++) {
        threads.emplace_back([this, t] {
            for (uint32_t i = 0; i < PER_THREAD; i++) {
                EXPECT_EQ(Throw(EVENT_A, t * PER_THREAD + i), STATUS_SUCCESS);
                if (i % 16 == 0) {
                    EXPECT_EQ(Bus()->QVAsyncEventThrow(new TestEvent(EVENT_B, i), t % 2), STATUS_SUCCESS);
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    // Per A: r1, again, r3 (the nested B) on the thread, r2, consumer, r4 pooled; per queued B: r3, r4.
    const uint64_t asyncB = THREADS * ((PER_THREAD + 15) / 16);
    const uint64_t total = uint64_t(THREADS) * PER_THREAD * 6 + asyncB * 2;
    ASSERT_TRUE(g_Recorder.WaitFor(total)) << g_Recorder.Delivered.load() << " of " << total;
    std::map<uint32_t, uint64_t> perTag;
    for (const Delivery &d : g_Recorder.Snapshot()) {
        perTag[d.Tag]++;
    }
    const uint64_t a = uint64_t(THREADS) * PER_THREAD;
    EXPECT_EQ(perTag, (std::map<uint32_t, uint64_t>{
                          {1, a}, {2, a}, {3, a + asyncB}, {4, a + asyncB}, {5, a}, {6, a}}));
    EXPECT_EQ(g_Recorder.Evaluations[1].load(), a);
    EXPECT_EQ(g_Recorder.Evaluations[2].load(), a);
    EXPECT_EQ(g_Recorder.Evaluations[3].load(), a + asyncB);
}

TEST_F(BusConcurrency, RetiringWhileThreadsThrow)
{
    ASSERT_EQ(
        Build(BusSource(Json::parse(ROUTES), Json::parse(R"({"eventSources": [{"class": "Source"}]})"))),
        STATUS_SUCCESS);
    ASSERT_EQ(m_Real.Activate(), STATUS_SUCCESS);
    std::atomic<uint32_t> running{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < THREADS; t++) {
        // Each thread holds its own reference, as a component holding the bus does.
        IEventBusStopState *stop = nullptr;
        ASSERT_EQ(QueryInterfaceAs(Private(), &stop), STATUS_SUCCESS);
        IEventBus *bus = Bus();
        threads.emplace_back([stop, bus, t, &running] {
            running++;
            for (uint32_t i = 0; stop->IsStopSignaled() == 0; i++) {
                bus->QVThrow(new TestEvent(EVENT_A, i));
                if (i % 8 == 0) {
                    bus->QVAsyncEventThrow(new TestEvent(EVENT_B, i), t % 2);
                }
            }
            stop->Release();
        });
    }
    while (running.load() < THREADS || g_Recorder.Delivered.load() < 1000) {
        std::this_thread::yield();
    }
    // What the configuration manager does: deactivate, signal the stop, wait until it holds the
    // only reference, release.
    Retire();
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(g_Recorder.CallsSoFar(), (std::vector<std::string>{"start", "stop"}));
    // Every event, queued item and component is gone: the fixture checks the live objects.
}
} // namespace
