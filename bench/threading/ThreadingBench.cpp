// The agent's synchronisation primitives against the standard library doing the same work,
// each pair measured in the same run and printed as a ratio (measured / reference time):
// - a signal handed back and forth between two threads through two automatic-reset events,
//   against the same hand-over built from std::mutex and std::condition_variable;
// - taking and dropping a rundown reference against lock_shared/unlock_shared of a
//   std::shared_mutex (the guard a reader would otherwise take around each use).
// TAVRIN_BENCH_SHORT=1 shortens the hand-over runs.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "BenchRatios.h"
#include "QvEvent.h"
#include "QvRundown.h"

namespace {
int RoundTrips()
{
    return ShortBenchRun() ? 2000 : 20000;
}

void BM_EventPingPong(benchmark::State &state)
{
    const int trips = RoundTrips();
    for (auto _ : state) {
        QvEvent ping, pong;
        QvInitializeEvent(&ping, false, false);
        QvInitializeEvent(&pong, false, false);
        std::thread other([&] {
            for (int i = 0; i < trips; i++) {
                QvWaitForEvent(&ping, QV_WAIT_INFINITE);
                QvSetEvent(&pong);
            }
        });
        for (int i = 0; i < trips; i++) {
            QvSetEvent(&ping);
            QvWaitForEvent(&pong, QV_WAIT_INFINITE);
        }
        other.join();
        QvDestroyEvent(&ping);
        QvDestroyEvent(&pong);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * trips);
}

// An automatic-reset event made of standard parts.
struct StdEvent {
    std::mutex Mutex;
    std::condition_variable Condition;
    bool Signalled = false;

    void Set()
    {
        std::lock_guard<std::mutex> lock(Mutex);
        Signalled = true;
        Condition.notify_one();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(Mutex);
        Condition.wait(lock, [this] { return Signalled; });
        Signalled = false;
    }
};

void BM_StdConditionPingPong(benchmark::State &state)
{
    const int trips = RoundTrips();
    for (auto _ : state) {
        StdEvent ping, pong;
        std::thread other([&] {
            for (int i = 0; i < trips; i++) {
                ping.Wait();
                pong.Set();
            }
        });
        for (int i = 0; i < trips; i++) {
            ping.Set();
            pong.Wait();
        }
        other.join();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * trips);
}

void BM_RundownAcquireRelease(benchmark::State &state)
{
    QvRundownRef ref;
    QvInitializeRundown(&ref);
    for (auto _ : state) {
        bool taken = QvAcquireRundown(&ref);
        benchmark::DoNotOptimize(taken);
        QvReleaseRundown(&ref);
    }
    QvWaitForRundown(&ref);
}

void BM_SharedMutexLockShared(benchmark::State &state)
{
    std::shared_mutex mutex;
    for (auto _ : state) {
        mutex.lock_shared();
        benchmark::ClobberMemory();
        mutex.unlock_shared();
    }
}

BENCHMARK(BM_EventPingPong)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StdConditionPingPong)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RundownAcquireRelease);
BENCHMARK(BM_SharedMutexLockShared);
} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RunBenchmarks([](const RatioReporter &reporter) {
        reporter.PrintRatio("event hand-over / std::condition_variable", "BM_EventPingPong/real_time",
                            "BM_StdConditionPingPong/real_time");
        reporter.PrintRatio("rundown acquire+release / shared lock", "BM_RundownAcquireRelease",
                            "BM_SharedMutexLockShared");
    });
    return 0;
}
