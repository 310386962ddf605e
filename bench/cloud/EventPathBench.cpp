// The cloud link's cost per event, from the hand-over to the link to the cloud's
// acknowledgement, without the network: each event is encoded (size query, then the message
// behind its 20-byte frame header), stored in the outgoing log, read by a walk that stamps its
// TxID and copies it into the send buffer, and acknowledged, the walk then releasing it. The
// reference hands the same encoded frames from one side to the other through a mutex-guarded
// deque. The goal: at most twice the reference's time per event. Batches of 64 events, as a
// send buffer takes them, in 100- and 400-byte messages.
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "AggregatedLog.h"
#include "BenchRatios.h"
#include "CloudPackets.h"
#include "EventStandIns.h"
#include "ProtobufEventSerializer.h"

namespace {

constexpr uint32_t EVENT_ID = 0x30000010;
constexpr uint16_t FIELD_COUNT = 3;
constexpr uint16_t FIELD_TEXT = 222;
constexpr int BATCH = 64;

struct Fixture {
    StandInClasses Classes;
    StandInBus *Bus = new StandInBus();
    IEvent *Event = nullptr;
    std::vector<uint8_t> Text;

    explicit Fixture(size_t messageBytes) : Text(messageBytes - 8, 'e')
    {
        Bus->AddField(FIELD_COUNT, 3, WIRE_VARINT);
        Bus->AddField(FIELD_TEXT, 0xC00F, WIRE_LENGTH_DELIMITED);
        Bus->AddEventType(EVENT_ID,
                          {FieldEntry(FIELD_COUNT, FIELD_COUNT), FieldEntry(FIELD_TEXT, FIELD_TEXT)});
        uint32_t count = 12345;
        FieldBuffer text{uint32_t(Text.size()), Text.data()};
        MakeStandInEvent(Bus, EVENT_ID, {{FIELD_COUNT, &count}, {FIELD_TEXT, &text}}, &Event);
    }
    ~Fixture()
    {
        if (Event != nullptr) {
            Event->Release();
        }
        Bus->Release();
    }

    // The frame as the link builds it: size query, encoding behind the header, the header.
    bool Encode(std::vector<uint8_t> *frame)
    {
        uint32_t size = 0;
        STATUS status = EventSerialize(Bus, Event, nullptr, 0, 0, nullptr, false, &size);
        if (status != STATUS_BUFFER_TOO_SMALL) {
            return false;
        }
        frame->resize(size + CLOUD_EVENT_HEADER_SIZE);
        uint32_t written = 0;
        if (QV_FAILED(EventSerialize(Bus, Event, frame->data() + CLOUD_EVENT_HEADER_SIZE, size, 0, nullptr,
                                     false, &written))) {
            return false;
        }
        frame->resize(written + CLOUD_EVENT_HEADER_SIZE);
        WriteEventHeader(frame->data(), written, EVENT_ID);
        return true;
    }
};

void BM_LinkEventPath(benchmark::State &state)
{
    Fixture fixture(size_t(state.range(0)));
    AggregatedLog *log = nullptr;
    if (fixture.Event == nullptr || QV_FAILED(CreateAndInitializeAggregatedLog(&log))) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::vector<uint8_t> frame;
    std::vector<uint8_t> sendBuffer(CLOUD_MAX_PACKET);
    std::vector<uint64_t> sent;
    for (auto _ : state) {
        for (int i = 0; i < BATCH; i++) {
            if (!fixture.Encode(&frame) || QV_FAILED(log->Add(frame.data(), uint32_t(frame.size()), 0))) {
                state.SkipWithError("add failed");
                break;
            }
        }
        size_t used = 0;
        sent.clear();
        LogFrame *next = nullptr;
        for (STATUS status = log->BeginIteration(&next); QV_SUCCESS(status); status = log->NextFrame(&next)) {
            next->SetLastSendTime(1);
            WriteFrameTxId(next->GetData(), next->GetTxId());
            if (used + next->GetLength() <= sendBuffer.size()) {
                std::memcpy(sendBuffer.data() + used, next->GetData(), next->GetLength());
                used += next->GetLength();
            }
            sent.push_back(next->GetTxId());
            next->Release();
        }
        log->EndIteration();
        for (uint64_t txid : sent) {
            log->Acknowledge(&txid);
        }
        benchmark::DoNotOptimize(sendBuffer.data());
    }
    log->Release();
    state.SetItemsProcessed(int64_t(state.iterations()) * BATCH);
}

void BM_MutexDequeHandOff(benchmark::State &state)
{
    Fixture fixture(size_t(state.range(0)));
    if (fixture.Event == nullptr) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::mutex mutex;
    std::deque<std::vector<uint8_t>> queue;
    std::vector<uint8_t> frame;
    std::vector<uint8_t> sendBuffer(CLOUD_MAX_PACKET);
    for (auto _ : state) {
        for (int i = 0; i < BATCH; i++) {
            if (!fixture.Encode(&frame)) {
                state.SkipWithError("encoding failed");
                break;
            }
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(frame);
        }
        size_t used = 0;
        std::lock_guard<std::mutex> lock(mutex);
        while (!queue.empty()) {
            const std::vector<uint8_t> &front = queue.front();
            if (used + front.size() <= sendBuffer.size()) {
                std::memcpy(sendBuffer.data() + used, front.data(), front.size());
                used += front.size();
            }
            queue.pop_front();
        }
        benchmark::DoNotOptimize(sendBuffer.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * BATCH);
}

BENCHMARK(BM_LinkEventPath)->Arg(100)->Arg(400);
BENCHMARK(BM_MutexDequeHandOff)->Arg(100)->Arg(400);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RunBenchmarks([](const RatioReporter &reporter) {
        reporter.PrintRatio("event path, 100-byte messages", "BM_LinkEventPath/100",
                            "BM_MutexDequeHandOff/100");
        reporter.PrintRatio("event path, 400-byte messages", "BM_LinkEventPath/400",
                            "BM_MutexDequeHandOff/400");
    });
    return 0;
}
