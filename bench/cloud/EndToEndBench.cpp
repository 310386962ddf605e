// The cloud link end to end: 200,000 events of 100 and 400 bytes handed to the Communications
// component as the bus hands them, encoded, stored in the outgoing log, sent by its send thread
// over TLS to the test cloud on loopback, which acknowledges each at once; the receive thread
// takes the acks off the log. Printed per size: events per second, the link's processor time
// (the producing thread's hand-overs and the link's threads, without the cloud's or the
// producer's waiting), and the latency from the hand-over to the frame's arrival at the cloud
// (p50, p99).
//
// The producer keeps at most WINDOW events ahead of the cloud while the cloud makes progress, so
// the log never nears its limit. Frames under about 131 bytes are paced by the link's half-second
// wait after a fill that left its buffer part empty (at most 500 new frames a fill), near 1,000
// per second.
//
// The reference, in the same run: the wire alone, a plain OpenSSL client on a blocking socket
// that encodes the same events the same way and writes them in 64 KiB buffers to the same cloud
// (which acknowledges nothing there, as the client keeps no log).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "CloudRun.h"
#include "ComponentFactory.h"
#include "DynamicLibraries.h"
#include "EventStandIns.h"
#include "HardwareInfoManager.h"
#include "HashAlgorithm.h"
#include "HostServices.h"
#include "ProtobufEventSerializer.h"
#include "SSLSocket.h"
#include "TestComponentManager.h"

namespace {

constexpr uint32_t EVENT_ID = 0x30000010;
constexpr uint16_t FIELD_COUNT = 3;
constexpr uint16_t FIELD_TEXT = 222;
constexpr uint32_t CONFIG_FIELDS[] = {49, 127, 128, 129};
constexpr int64_t WINDOW = 1000;

int64_t EventCount()
{
    return ShortBenchRun() ? 2000 : 200000;
}

// The events and the manifest that numbers their fields.
struct Events {
    StandInBus *Bus = new StandInBus();
    IEvent *Event = nullptr;
    IEvent *Loaded = nullptr;
    std::vector<uint8_t> Text;

    explicit Events(size_t messageBytes) : Text(messageBytes - 8, 'e')
    {
        Bus->AddField(FIELD_COUNT, 3, WIRE_VARINT);
        Bus->AddField(FIELD_TEXT, 0xC00F, WIRE_LENGTH_DELIMITED);
        std::vector<EventFieldEntry> loadedFields;
        for (uint32_t id : CONFIG_FIELDS) {
            Bus->AddField(id, 8, WIRE_VARINT);
            loadedFields.push_back(FieldEntry(uint16_t(id), uint16_t(id)));
        }
        Bus->AddEventType(EVENT_ID,
                          {FieldEntry(FIELD_COUNT, FIELD_COUNT), FieldEntry(FIELD_TEXT, FIELD_TEXT)});
        Bus->AddEventType(EVENT_ID_CONFIGURATION_LOADED, loadedFields);
        uint32_t count = 12345;
        FieldBuffer text{uint32_t(Text.size()), Text.data()};
        MakeStandInEvent(Bus, EVENT_ID, {{FIELD_COUNT, &count}, {FIELD_TEXT, &text}}, &Event);
        uint32_t values[] = {10, 11, 12, 13};
        MakeStandInEvent(Bus, EVENT_ID_CONFIGURATION_LOADED,
                         {{49, &values[0]}, {127, &values[1]}, {128, &values[2]}, {129, &values[3]}},
                         &Loaded);
    }
    ~Events()
    {
        for (IEvent *event : {Event, Loaded}) {
            if (event != nullptr) {
                event->Release();
            }
        }
        Bus->Release();
    }
    bool Ready() const { return Event != nullptr && Loaded != nullptr; }

    // The frame as the link builds it, for the reference.
    void Encode(std::vector<uint8_t> *frame, uint64_t txid)
    {
        uint32_t size = 0;
        EventSerialize(Bus, Event, nullptr, 0, 0, nullptr, false, &size);
        frame->resize(size + CLOUD_EVENT_HEADER_SIZE);
        uint32_t written = 0;
        EventSerialize(Bus, Event, frame->data() + CLOUD_EVENT_HEADER_SIZE, size, 0, nullptr, false,
                       &written);
        frame->resize(written + CLOUD_EVENT_HEADER_SIZE);
        WriteEventHeader(frame->data(), written, EVENT_ID);
        WriteFrameTxId(frame->data(), txid);
    }
};

// Events per second, processor time of the measured side, and latency percentiles.
void Report(benchmark::State &state, const std::vector<uint64_t> &sent, const Arrivals &arrivals,
            uint64_t wallNs, uint64_t cpuNs, uint64_t cloudCpuNs)
{
    std::vector<uint64_t> latency;
    latency.reserve(sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        latency.push_back(arrivals.Times()[i] - sent[i]);
    }
    std::sort(latency.begin(), latency.end());
    auto percentile = [&](double p) {
        return double(latency[size_t(p * double(latency.size() - 1))]) / 1000.0;
    };
    double events = double(sent.size());
    state.SetIterationTime(double(wallNs) / 1e9);
    state.SetItemsProcessed(int64_t(sent.size()));
    state.counters["events_per_s"] = events / (double(wallNs) / 1e9);
    state.counters["cpu_pct"] = 100.0 * double(cpuNs) / double(wallNs);
    state.counters["cpu_us_per_event"] = double(cpuNs) / 1000.0 / events;
    state.counters["cloud_cpu_us_per_event"] = double(cloudCpuNs) / 1000.0 / events;
    state.counters["p50_us"] = percentile(0.50);
    state.counters["p99_us"] = percentile(0.99);
}

// The link, made through the component manager for the cloud.
class Link : public CloudLink {
public:
    Link(TestCloud::Server &cloud, Events &events) : CloudLink(Made(), cloud, events.Bus, events.Loaded) {}

private:
    static Communications *Made()
    {
        void *made = nullptr;
        if (QV_FAILED(HostServices::CreateInstance(nullptr, CLSID_Communications, IID_IActor, &made))) {
            return nullptr;
        }
        return static_cast<Communications *>(static_cast<IActor *>(made));
    }
};

// The classes the link makes, for the run.
struct LinkClasses {
    LinkClasses() : Manager(new TestComponentManager())
    {
        Manager->Register(CLSID_Communications, PerContextFactory<Communications>);
        Manager->Register(CLSID_SSLSocket, InitializingFactory<SSLSocket>);
        Manager->Register(CLSID_HashAlgorithm, PlainFactory<HashAlgorithm>);
        Manager->Register(CLSID_HardwareInfoManager, HardwareInfoManagerFactory);
    }
    ~LinkClasses() { Manager->Release(); }
    TestComponentManager *Manager;
};

void BM_AgentLinkToCloud(benchmark::State &state)
{
    int64_t count = EventCount();
    Events events(size_t(state.range(0)));
    Arrivals arrivals(count, [](const TestCloud::Frame &frame) { return frame.EventId == EVENT_ID; });
    std::unique_ptr<TestCloud::Server> cloud = NewCloud(&arrivals, TestCloud::AckMode::All);
    LinkClasses classes;
    Link link(*cloud, events);
    if (!events.Ready() || !link.Ready()) {
        state.SkipWithError("the link did not come up");
        return;
    }
    std::vector<uint64_t> sent(static_cast<size_t>(count));
    for (auto _ : state) {
        uint64_t cpu = ProcessCpuNanoseconds();
        uint64_t waiting = 0;
        uint64_t start = Nanoseconds();
        for (int64_t i = 0; i < count; i++) {
            waiting += arrivals.HoldBack(i, WINDOW);
            sent[size_t(i)] = Nanoseconds();
            if (QV_FAILED(link.Hand(events.Bus, events.Event))) {
                state.SkipWithError("the link refused an event");
                return;
            }
        }
        if (!arrivals.WaitFor(count, 600, &waiting)) {
            state.SkipWithError("not every event reached the cloud");
            return;
        }
        uint64_t wall = Nanoseconds() - start;
        uint64_t cloudCpu = arrivals.CloudCpu();
        Report(state, sent, arrivals, wall, ProcessCpuNanoseconds() - cpu - cloudCpu - waiting, cloudCpu);
    }
}

void BM_PlainOpenSslClient(benchmark::State &state)
{
    int64_t count = EventCount();
    Events events(size_t(state.range(0)));
    Arrivals arrivals(count, [](const TestCloud::Frame &frame) { return frame.EventId == EVENT_ID; });
    std::unique_ptr<TestCloud::Server> cloud = NewCloud(&arrivals, TestCloud::AckMode::None);
    PlainTlsClient client(cloud->Port());
    if (!events.Ready() || !client.Ready()) {
        state.SkipWithError("cannot connect to the test cloud");
        return;
    }
    std::vector<uint64_t> sent(static_cast<size_t>(count));
    std::vector<uint8_t> frame;
    for (auto _ : state) {
        uint64_t cpu = ProcessCpuNanoseconds();
        uint64_t waiting = 0;
        uint64_t start = Nanoseconds();
        bool ok = true;
        for (int64_t i = 0; i < count && ok; i++) {
            sent[size_t(i)] = Nanoseconds();
            events.Encode(&frame, uint64_t(i + 1) << 8);
            ok = client.Write(frame);
        }
        if (!ok || !client.Flush() || !arrivals.WaitFor(count, 600, &waiting)) {
            state.SkipWithError("not every event reached the cloud");
            break;
        }
        uint64_t wall = Nanoseconds() - start;
        uint64_t cloudCpu = arrivals.CloudCpu();
        Report(state, sent, arrivals, wall, ProcessCpuNanoseconds() - cpu - cloudCpu - waiting, cloudCpu);
    }
}

BENCHMARK(BM_AgentLinkToCloud)
    ->Arg(100)
    ->Arg(400)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainOpenSslClient)
    ->Arg(100)
    ->Arg(400)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // The link reads the host's hardware id from the process's hardware information manager.
    HardwareInfoManager *hardware = nullptr;
    if (QV_FAILED(DlopenLibSSL()) || QV_FAILED(CreateHardwareInfoManager(&hardware))) {
        return 1;
    }
    RunBenchmarks([](const RatioReporter &reporter) {
        for (const char *size : {"100", "400"}) {
            std::string link = std::string("BM_AgentLinkToCloud/") + size + "/iterations:1/manual_time";
            std::string plain = std::string("BM_PlainOpenSslClient/") + size + "/iterations:1/manual_time";
            std::string what = std::string("end to end, ") + size + "-byte events";
            reporter.PrintRatio(what.c_str(), link, plain);
            const benchmark::BenchmarkReporter::Run *measured = reporter.Find(link);
            const benchmark::BenchmarkReporter::Run *reference = reporter.Find(plain);
            if (measured != nullptr && reference != nullptr &&
                measured->counters.count("cpu_us_per_event") != 0 &&
                reference->counters.count("cpu_us_per_event") != 0) {
                double m = measured->counters.at("cpu_us_per_event");
                double r = reference->counters.at("cpu_us_per_event");
                reporter.PrintLine("ratio %-40s %6.2f  (processor time per event, %.2f us / %.2f us)\n",
                                   (what + ", CPU").c_str(), r > 0 ? m / r : 0.0, m, r);
            }
        }
    });
    DestroyHardwareInfoManager();
    CloseDynamicLibraries();
    return 0;
}
