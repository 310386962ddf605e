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
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatios.h"
#include "CloudPackets.h"
#include "CommsConfig.h"
#include "Communications.h"
#include "ComponentFactory.h"
#include "DynamicLibraries.h"
#include "EventStandIns.h"
#include "HardwareInfoManager.h"
#include "HashAlgorithm.h"
#include "HostServices.h"
#include "Loopback.h"
#include "ProtobufEventSerializer.h"
#include "SSLSocket.h"
#include "TestCloudServer.h"
#include "TestComponentManager.h"

namespace {

constexpr uint32_t EVENT_ID = 0x30000010;
constexpr uint16_t FIELD_COUNT = 3;
constexpr uint16_t FIELD_TEXT = 222;
constexpr uint32_t CONFIG_FIELDS[] = {49, 127, 128, 129};
constexpr int64_t WINDOW = 1000;
constexpr uint64_t STALL_NS = 20000000;

int64_t EventCount()
{
    return ShortBenchRun() ? 2000 : 200000;
}

uint64_t Nanoseconds(clockid_t clock = CLOCK_MONOTONIC)
{
    timespec now{};
    clock_gettime(clock, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

uint64_t ProcessCpuNanoseconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ns = [](const timeval &t) { return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_usec) * 1000u; };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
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

// What the cloud's connection thread notes per arriving frame of the run: its arrival time by
// sequence (TxID >> 8, counted from the run's first frame), and its own processor clock.
class Arrivals {
public:
    explicit Arrivals(int64_t count) : m_Times(size_t(count), 0) {}

    void Note(const TestCloud::Frame &frame)
    {
        if (frame.EventId != EVENT_ID) {
            return;
        }
        uint64_t now = Nanoseconds();
        uint64_t sequence = frame.TxId >> 8;
        if (m_Base == 0) {
            m_Base = sequence;
            pthread_getcpuclockid(pthread_self(), &m_CloudClock);
            m_CloudCpuStart = Nanoseconds(m_CloudClock);
        }
        uint64_t index = sequence - m_Base;
        if (index < m_Times.size() && m_Times[index] == 0) {
            m_Times[index] = now;
            m_Count.fetch_add(1, std::memory_order_release);
        }
    }

    int64_t Count() const { return m_Count.load(std::memory_order_acquire); }
    // Waits while the producer is WINDOW events ahead of the cloud and the cloud makes progress. A
    // link that reached its in-flight cap waits for a new frame before it reads again, so with no
    // progress for STALL the producer hands the next event over, as a bus would. Returns the
    // processor time the waiting took, which is the benchmark's, not the link's.
    uint64_t HoldBack(int64_t produced) const
    {
        int64_t seen = Count();
        if (produced - seen < WINDOW) {
            return 0;
        }
        uint64_t cpu = Nanoseconds(CLOCK_THREAD_CPUTIME_ID);
        uint64_t since = Nanoseconds();
        while (produced - seen >= WINDOW && Nanoseconds() - since < STALL_NS) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            if (int64_t now = Count(); now != seen) {
                seen = now;
                since = Nanoseconds();
            }
        }
        return Nanoseconds(CLOCK_THREAD_CPUTIME_ID) - cpu;
    }
    // Whether every frame arrived in time; *cpu grows by the processor time the waiting took.
    bool WaitFor(int64_t count, int seconds, uint64_t *cpu) const
    {
        uint64_t started = Nanoseconds(CLOCK_THREAD_CPUTIME_ID);
        uint64_t deadline = Nanoseconds() + uint64_t(seconds) * 1000000000u;
        while (Count() < count && Nanoseconds() <= deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        *cpu += Nanoseconds(CLOCK_THREAD_CPUTIME_ID) - started;
        return Count() >= count;
    }
    // Only while the connection lives.
    uint64_t CloudCpu() const { return m_Base == 0 ? 0 : Nanoseconds(m_CloudClock) - m_CloudCpuStart; }
    const std::vector<uint64_t> &Times() const { return m_Times; }

private:
    std::vector<uint64_t> m_Times;
    std::atomic<int64_t> m_Count{0};
    uint64_t m_Base = 0;
    clockid_t m_CloudClock{};
    uint64_t m_CloudCpuStart = 0;
};

std::unique_ptr<TestCloud::Server> NewCloud(Arrivals *arrivals, TestCloud::AckMode acks)
{
    TestCloud::Server::Options options;
    options.KeepFrames = false;
    options.OnFrame = [arrivals](const TestCloud::Frame &frame) { arrivals->Note(frame); };
    auto cloud = std::make_unique<TestCloud::Server>(options);
    cloud->SetAckPolicy({acks, {}, {}});
    return cloud;
}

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

template <typename T> void Put(std::vector<uint8_t> &block, size_t offset, T value)
{
    std::memcpy(block.data() + offset, &value, sizeof(value));
}

// The link for the cloud: a version-5 block naming 127.0.0.1 and the cloud's port with its pin,
// the ConfigurationLoaded event a connection waits for, then started.
class Link {
public:
    Link(TestCloud::Server &cloud, Events &events) : m_Manager(new TestComponentManager())
    {
        m_Manager->Register(CLSID_Communications, PerContextFactory<Communications>);
        m_Manager->Register(CLSID_SSLSocket, InitializingFactory<SSLSocket>);
        m_Manager->Register(CLSID_HashAlgorithm, PlainFactory<HashAlgorithm>);
        m_Manager->Register(CLSID_HardwareInfoManager, HardwareInfoManagerFactory);
        void *made = nullptr;
        if (QV_FAILED(HostServices::CreateInstance(nullptr, CLSID_Communications, IID_IActor, &made))) {
            return;
        }
        m_Comms = static_cast<Communications *>(static_cast<IActor *>(made));
        TestCloud::Pin pin = cloud.GetPin();
        m_Digest.assign(pin.Digest.begin(), pin.Digest.end());
        std::vector<uint8_t> entry(COMMS_PIN_ENTRY_SIZE);
        Put<uint16_t>(entry, 0, pin.DerLength);
        Put<uint16_t>(entry, 2, pin.ChainLength);
        Put<uint16_t>(entry, 4, uint16_t(m_Digest.size()));
        Put<uint64_t>(entry, 6, reinterpret_cast<uintptr_t>(m_Digest.data()));
        std::vector<uint8_t> block(COMMS_CONFIG_FULL_SIZE);
        Put<uint32_t>(block, 0, COMMS_CONFIG_VERSION);
        Put<uint16_t>(block, 12, uint16_t(m_Host.size() * 2));
        Put<uint64_t>(block, 14, reinterpret_cast<uintptr_t>(m_Host.data()));
        Put<uint16_t>(block, 22, cloud.Port());
        Put<uint16_t>(block, 24, 1);
        Put<uint64_t>(block, 26, reinterpret_cast<uintptr_t>(entry.data()));
        m_Ready = QV_SUCCESS(m_Comms->SetConfiguration(block.data(), block.size())) &&
                  QV_SUCCESS(Hand(events.Bus, events.Loaded)) && QV_SUCCESS(m_Comms->RequestStart()) &&
                  cloud.WaitUntil([&] { return cloud.EstablishedCount() >= 1; });
    }
    ~Link()
    {
        if (m_Comms != nullptr) {
            m_Comms->RequestStop();
            m_Comms->Release();
        }
        m_Manager->Release();
    }
    bool Ready() const { return m_Ready; }

    // As the bus dispatches an event to the link.
    STATUS Hand(IEventBus *bus, IEvent *event)
    {
        uint8_t scratch[DISPATCH_SCRATCH_SIZE] = {};
        DispatchContext dispatch{bus, scratch};
        return m_Comms->ProcessEvent(&dispatch, event, 0);
    }

private:
    TestComponentManager *m_Manager;
    Communications *m_Comms = nullptr;
    std::u16string m_Host = u"127.0.0.1";
    std::vector<uint8_t> m_Digest;
    bool m_Ready = false;
};

void BM_AgentLinkToCloud(benchmark::State &state)
{
    int64_t count = EventCount();
    Events events(size_t(state.range(0)));
    Arrivals arrivals(count);
    std::unique_ptr<TestCloud::Server> cloud = NewCloud(&arrivals, TestCloud::AckMode::All);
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
            waiting += arrivals.HoldBack(i);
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
    Arrivals arrivals(count);
    std::unique_ptr<TestCloud::Server> cloud = NewCloud(&arrivals, TestCloud::AckMode::None);
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    int fd = TestCloud::ConnectLoopback(cloud->Port());
    SSL *ssl = SSL_new(context);
    std::string opening =
        TestCloud::HeaderBytes(TestCloud::kTypeConnect, TestCloud::kConnectSize) + std::string(64, 'i');
    if (!events.Ready() || fd < 0 || SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1 ||
        SSL_write(ssl, opening.data(), int(opening.size())) <= 0) {
        state.SkipWithError("cannot connect to the test cloud");
    } else {
        std::vector<uint64_t> sent(static_cast<size_t>(count));
        std::vector<uint8_t> frame;
        std::string buffer;
        buffer.reserve(CLOUD_MAX_PACKET);
        auto flush = [&] {
            bool written =
                buffer.empty() || SSL_write(ssl, buffer.data(), int(buffer.size())) == int(buffer.size());
            buffer.clear();
            return written;
        };
        for (auto _ : state) {
            uint64_t cpu = ProcessCpuNanoseconds();
            uint64_t waiting = 0;
            uint64_t start = Nanoseconds();
            bool ok = true;
            for (int64_t i = 0; i < count && ok; i++) {
                sent[size_t(i)] = Nanoseconds();
                events.Encode(&frame, uint64_t(i + 1) << 8);
                if (buffer.size() + frame.size() > CLOUD_MAX_PACKET) {
                    ok = flush();
                }
                buffer.append(reinterpret_cast<const char *>(frame.data()), frame.size());
            }
            if (!ok || !flush() || !arrivals.WaitFor(count, 600, &waiting)) {
                state.SkipWithError("not every event reached the cloud");
                break;
            }
            uint64_t wall = Nanoseconds() - start;
            uint64_t cloudCpu = arrivals.CloudCpu();
            Report(state, sent, arrivals, wall, ProcessCpuNanoseconds() - cpu - cloudCpu - waiting, cloudCpu);
        }
    }
    SSL_free(ssl);
    if (fd >= 0) {
        close(fd);
    }
    SSL_CTX_free(context);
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
