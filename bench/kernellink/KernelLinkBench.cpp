// The kernel link's speed: an exec or exit payload decoded and its events filled and thrown on a
// synchronous bus that counts them, against what any reader of such a payload does at least
// (copy it, convert its texts, three map lookups for its ids), and the exit's reference with the
// object model's least work for the one record it publishes; and the port's receive of a kernel
// message against a plain recv of the same frames from the same socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include "BenchRatios.h"
#include "DynamicLibraries.h"
#include "KernelLinkTestSupport.h"
#include "KernelMessageDecoder.h"
#include "KernelMessageLog.h"
#include "KernelMessageReference.h"
#include "RecordFloor.h"

namespace {
using namespace KernelLinkTest;

int64_t Messages()
{
    return ShortBenchRun() ? 20000 : 1000000;
}

KernelLinkServices &Services()
{
    static KernelLinkServices *services = [] {
        auto *created = new KernelLinkServices();
        created->Bus.SetOutcome(StandInBus::ThrowOutcome::Drop);
        created->Uid.Record = false;
        return created;
    }();
    return *services;
}

void DecodeAndThrow(benchmark::State &state, const Bytes &payload, size_t eventsEach)
{
    KernelLinkServices &services = Services();
    KernelMessageLog log;
    Bytes buffer(payload.size());
    const uint64_t before = services.Bus.ThrowCount();
    for (auto _ : state) {
        std::memcpy(buffer.data(), payload.data(), payload.size());
        QvKernelMessage message = {0, uint32_t(buffer.size()), buffer.data()};
        if (QV_FAILED(DeserializeAndDispatchKernelMessage(&message, &log, &services.Uid))) {
            state.SkipWithError("dispatch failed");
            return;
        }
    }
    if (services.Bus.ThrowCount() - before != eventsEach * uint64_t(state.iterations())) {
        state.SkipWithError("events were lost");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ExecThroughDecoderAndThrowers(benchmark::State &state)
{
    DecodeAndThrow(state, ExecPayload().Build(), 2);
}
BENCHMARK(BM_ExecThroughDecoderAndThrowers)->Iterations(Messages());

void BM_ExitThroughDecoderAndThrowers(benchmark::State &state)
{
    DecodeAndThrow(state, ExitPayload(5, 41, 4242), 1);
}
BENCHMARK(BM_ExitThroughDecoderAndThrowers)->Iterations(Messages());

void Reference(benchmark::State &state, const Bytes &payload, size_t texts)
{
    const KernelMessageReference reference;
    uint64_t sum = 0;
    for (auto _ : state) {
        sum += reference.Read(payload, texts);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations());
}

// The exit reference's work while one record lives (RecordFloor.h) and a reference to the current
// bus is held, as every message takes one: the floor under the exit's ratio, as the exit publishes
// one event.
void BM_ExitReferenceWithRecord(benchmark::State &state)
{
    static FloorRecord *const bus = new FloorRecord();
    const KernelMessageReference reference;
    const Bytes payload = ExitPayload(5, 41, 4242);
    uint64_t sum = 0;
    for (auto _ : state) {
        bus->AddRef();
        bool made = RecordLifecycle([&](FloorRecord *) { sum += reference.Read(payload, 0); });
        bus->Release();
        if (!made) {
            state.SkipWithError("the pool refused the record");
            return;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExitReferenceWithRecord)->Iterations(Messages());

void BM_ExecReference(benchmark::State &state)
{
    Reference(state, ExecPayload().Build(), 2);
}
BENCHMARK(BM_ExecReference)->Iterations(Messages());

void BM_ExitReference(benchmark::State &state)
{
    Reference(state, ExitPayload(5, 41, 4242), 0);
}
BENCHMARK(BM_ExitReference)->Iterations(Messages());

// A socket pair whose one end stands for the kernel; frames go in batches that fit its queue.
constexpr int BATCH = 8;

struct SocketPair {
    SocketPair()
    {
        if (socketpair(AF_UNIX, SOCK_DGRAM, 0, Ends) != 0) {
            Ends[0] = Ends[1] = -1;
        }
    }
    ~SocketPair()
    {
        close(Ends[0]);
        close(Ends[1]);
    }
    void SendBatch(const Bytes &frame) const
    {
        for (int i = 0; i < BATCH; i++) {
            (void)send(Ends[1], frame.data(), frame.size(), 0);
        }
    }
    int Ends[2];
};

void BM_PortReceive(benchmark::State &state)
{
    SocketPair pair;
    const Bytes frame = MessageFrame(ExecPayload().Build()).Data;
    for (auto _ : state) {
        pair.SendBatch(frame);
        for (int i = 0; i < BATCH; i++) {
            QvKernelMessage message = {0, 0, nullptr};
            uint64_t id = 0;
            if (QV_FAILED(QvPortReceiveMessage(pair.Ends[0], 1000, &message, &id))) {
                state.SkipWithError("receive failed");
                return;
            }
            QvPortFreeMessage(pair.Ends[0], &message);
        }
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_PortReceive);

void BM_PlainRecv(benchmark::State &state)
{
    SocketPair pair;
    const Bytes frame = MessageFrame(ExecPayload().Build()).Data;
    Bytes buffer(NETLINK_UM_BUFFER_SIZE);
    for (auto _ : state) {
        pair.SendBatch(frame);
        for (int i = 0; i < BATCH; i++) {
            benchmark::DoNotOptimize(recv(pair.Ends[0], buffer.data(), buffer.size(), 0));
        }
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_PlainRecv);
} // namespace

int main(int argc, char **argv)
{
    if (QV_FAILED(DlopenLibnl())) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RunBenchmarks([](const RatioReporter &reporter) {
        const std::string exec = "BM_ExecThroughDecoderAndThrowers/iterations:" + std::to_string(Messages());
        const std::string exit = "BM_ExitThroughDecoderAndThrowers/iterations:" + std::to_string(Messages());
        reporter.PrintRatio("exec decode and throw / reference", exec,
                            "BM_ExecReference/iterations:" + std::to_string(Messages()));
        reporter.PrintRatio("exit decode and throw / reference", exit,
                            "BM_ExitReference/iterations:" + std::to_string(Messages()));
        reporter.PrintRatio("exit reference with a record's life and a bus reference / reference",
                            "BM_ExitReferenceWithRecord/iterations:" + std::to_string(Messages()),
                            "BM_ExitReference/iterations:" + std::to_string(Messages()));
        reporter.PrintLine("per exec: %.0f ns (two events)\n", reporter.RealTime(exec));
        reporter.PrintRatio("port receive / plain recv", "BM_PortReceive", "BM_PlainRecv");
    });
    return 0;
}
