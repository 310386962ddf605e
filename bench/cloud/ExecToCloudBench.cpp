// What an exec costs the agent, end to end: kernel exec messages go through the kernel link's
// decoder and throwers onto the agent's own event bus, which routes CreateProcess and ImageHash
// synchronously to the cloud link; it encodes them (protobuf) into its outgoing log, and its send
// thread writes them over TLS to the test cloud on loopback, which acknowledges each at once.
// Printed: the agent's processor time per exec (both events; the process's time less the cloud's
// thread and the producer's waiting), execs per second of wall time and per core. The goal:
// under 10 us of agent processor time per exec.
//
// Beside it, the sum of its parts' floors, measured in the same run: the least a reader of the
// message does (KernelMessageReference.h), the object model's least work for the two records
// (RecordFloor.h) with the bus reference a message takes, and the wire alone (the two frames'
// bytes written by a plain OpenSSL client to the same cloud).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "CloudRun.h"
#include "ComponentFactory.h"
#include "DynamicLibraries.h"
#include "EventBus.h"
#include "HardwareInfoManager.h"
#include "HashAlgorithm.h"
#include "KernelEventThrowers.h"
#include "KernelMessageLog.h"
#include "KernelMessageReference.h"
#include "PopulateEvent.h"
#include "ProtobufEventSerializer.h"
#include "QvCallbacks.h"
#include "RealBus.h"
#include "RecordFloor.h"
#include "Rtl.h"
#include "SSLSocket.h"

namespace {
using namespace KernelLinkTest;

constexpr uint32_t CLSID_BENCH_LINK = 0x04000B04;
constexpr int64_t WINDOW = 1000; // frames the producer may be ahead of the cloud

int64_t Execs()
{
    return ShortBenchRun() ? 2000 : 100000;
}

// The bus's receiver: hands each event to the cloud link as the bus hands it over, or (while the
// frames of one exec are taken for the wire's floor) encodes it as the link does.
Communications *g_Link = nullptr;
std::vector<std::vector<uint8_t>> *g_Frames = nullptr;

class LinkReceiver : public Implements<IActor> {
public:
    explicit LinkReceiver(void *owner) : ObjectBase(owner) {}
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override
    {
        if (g_Frames == nullptr) {
            return g_Link->ProcessEvent(dispatch, event, route);
        }
        uint32_t size = 0;
        EventSerialize(dispatch->Bus, event, nullptr, 0, 0, nullptr, false, &size);
        std::vector<uint8_t> frame(size + CLOUD_EVENT_HEADER_SIZE);
        STATUS status = EventSerialize(dispatch->Bus, event, frame.data() + CLOUD_EVENT_HEADER_SIZE, size, 0,
                                       nullptr, false, &size);
        frame.resize(size + CLOUD_EVENT_HEADER_SIZE);
        WriteEventHeader(frame.data(), size, event->GetEventId());
        WriteFrameTxId(frame.data(), uint64_t(g_Frames->size() + 1) << 8);
        g_Frames->push_back(frame);
        return status;
    }
};

const ClassTableRow CLASSES[] = {
    {CLSID_EventBus, 0, PlainFactory<EventBus>},
    {CLSID_PopulateEvent, 0, PopulateEventFactory},
    {CLSID_TEST_PASS_FILTER, 0, PlainFactory<PassFilter>},
    {CLSID_BENCH_LINK, 0, PlainFactory<LinkReceiver>},
    {CLSID_Communications, 0, PerContextFactory<Communications>},
    {CLSID_SSLSocket, 0, InitializingFactory<SSLSocket>},
    {CLSID_HashAlgorithm, 0, PlainFactory<HashAlgorithm>},
    {CLSID_HardwareInfoManager, 0, HardwareInfoManagerFactory},
};

// ConfigZero's fields and event types; the exec's two events routed to the link.
Json Source()
{
    Json source = ConfigZeroEventsSource();
    source["classes"] = Json::parse(R"({"EventBus": "0x000003EC", "PopulateEvent": "0x000003F9",
        "Pass": "0x02000B02", "Link": "0x04000B04", "Communications": "0x000003EE", "SSLSocket": "0x000003F0",
        "HashAlgorithm": "0x0000040A", "HardwareInfoManager": "0x0000041B"})");
    source["modules"] = Json::parse(R"([{"name": "tavrin-sensor", "kind": 1, "classes": ["EventBus",
        "PopulateEvent", "Pass", "Link", "Communications", "SSLSocket", "HashAlgorithm", "HardwareInfoManager"]}])");
    source["receivers"] = Json::parse(R"([{"name": "link", "class": "Link"}])");
    source["filters"] = Json::parse(R"([{"name": "pass", "class": "Pass"}])");
    const Json route = Json::parse(R"([{"filter": "pass", "pass": [{"sync": "link"}]}])");
    source["routes"] = Json{{"0x32000001", route}, {"0x308000A4", route}};
    return source;
}

// The agent's side for the run: the bus, the cloud link made in the bus's context, the Uid
// service's stand-in, and the ConfigurationLoaded event a connection waits for.
class Agent {
public:
    Agent()
    {
        m_Uid.Record = false;
        m_Status = m_Real.Start(TestModule<CLASSES>());
        if (QV_SUCCESS(m_Status)) {
            m_Status = m_Real.Build(Source());
        }
        if (QV_SUCCESS(m_Status)) {
            m_Real.Publish();
            m_Status = MakeLoaded();
        }
    }
    ~Agent()
    {
        if (m_Loaded != nullptr) {
            m_Loaded->Release();
        }
    }
    bool Ready() const { return QV_SUCCESS(m_Status); }
    IEventBus *Bus() const { return m_Real.Bus(); }
    IEvent *Loaded() const { return m_Loaded; }

    Communications *NewLink()
    {
        void *made = nullptr;
        if (QV_FAILED(m_Real.Manager()->CreateInstanceWithLicense(m_Real.Token(), m_Real.Context(),
                                                                  CLSID_Communications, IID_IActor, &made))) {
            return nullptr;
        }
        return static_cast<Communications *>(static_cast<IActor *>(made));
    }

    // One exec message through the decoder and throwers.
    bool Exec(const Bytes &payload)
    {
        m_Buffer.assign(payload.begin(), payload.end());
        QvKernelMessage message = {0, uint32_t(m_Buffer.size()), m_Buffer.data()};
        return QV_SUCCESS(DeserializeAndDispatchKernelMessage(&message, &m_Log, &m_Uid));
    }

private:
    STATUS MakeLoaded()
    {
        IObject *object = nullptr;
        STATUS status = PopulateEventFactory(m_Real.Context(), &object);
        IPopulateEvent *populate = nullptr;
        if (QV_SUCCESS(status)) {
            status = QueryInterfaceAs(object, &populate);
            object->Release();
        }
        if (QV_FAILED(status)) {
            return status;
        }
        const uint64_t time = 1;
        const uint32_t values[] = {10, 11, 12, 13};
        UNICODE_STRING name = RtlConstantString(u"bench");
        auto fields = EventFields(1, &time, 49, &values[0], 15, &name, 127, &values[1], 128, &values[2], 129,
                                  &values[3]);
        status = populate->FastPopulate(EVENT_ID_CONFIGURATION_LOADED, Bus(), &m_Loaded, fields.data());
        populate->Release();
        return status;
    }

    RealBus m_Real;
    STATUS m_Status = STATUS_UNSUCCESSFUL;
    FakeUidState m_Uid;
    KernelMessageLog m_Log;
    Bytes m_Buffer;
    IEvent *m_Loaded = nullptr;
};

Agent &TheAgent()
{
    static Agent *agent = new Agent();
    return *agent;
}

bool IsExecFrame(const TestCloud::Frame &frame)
{
    return frame.EventId == EVENT_CREATE_PROCESS || frame.EventId == EVENT_IMAGE_HASH;
}

void Report(benchmark::State &state, int64_t execs, uint64_t wallNs, uint64_t cpuNs)
{
    state.SetIterationTime(double(wallNs) / 1e9);
    state.SetItemsProcessed(execs);
    const double cpuUs = double(cpuNs) / 1000.0 / double(execs);
    state.counters["cpu_us_per_exec"] = cpuUs;
    state.counters["execs_per_s"] = double(execs) / (double(wallNs) / 1e9);
    state.counters["execs_per_s_per_core"] = cpuUs > 0 ? 1e6 / cpuUs : 0;
}

void BM_ExecToCloud(benchmark::State &state)
{
    Agent &agent = TheAgent();
    const int64_t execs = Execs();
    Arrivals arrivals(2 * execs, IsExecFrame);
    std::unique_ptr<TestCloud::Server> cloud = NewCloud(&arrivals, TestCloud::AckMode::All);
    if (!agent.Ready()) {
        state.SkipWithError("the bus could not be built");
        return;
    }
    CloudLink link(agent.NewLink(), *cloud, agent.Bus(), agent.Loaded());
    if (!link.Ready()) {
        state.SkipWithError("the link did not come up");
        return;
    }
    g_Link = link.Link();
    const Bytes payload = ExecPayload().Build();
    for (auto _ : state) {
        uint64_t cpu = ProcessCpuNanoseconds();
        uint64_t waiting = 0;
        uint64_t start = Nanoseconds();
        for (int64_t i = 0; i < execs; i++) {
            waiting += arrivals.HoldBack(2 * i, WINDOW);
            if (!agent.Exec(payload)) {
                state.SkipWithError("an exec message was refused");
                return;
            }
        }
        if (!arrivals.WaitFor(2 * execs, 600, &waiting)) {
            state.SkipWithError("not every event reached the cloud");
            return;
        }
        uint64_t wall = Nanoseconds() - start;
        Report(state, execs, wall, ProcessCpuNanoseconds() - cpu - arrivals.CloudCpu() - waiting);
    }
    g_Link = nullptr;
}
BENCHMARK(BM_ExecToCloud)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The floors. A reader's least work per exec message.
void BM_FloorMessageReader(benchmark::State &state)
{
    const KernelMessageReference reference;
    const Bytes payload = ExecPayload().Build();
    uint64_t sum = 0;
    for (auto _ : state) {
        sum += reference.Read(payload, 2);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_FloorMessageReader);

// The object model's least work for the exec's two records and the bus reference the message takes.
void BM_FloorTwoRecords(benchmark::State &state)
{
    static FloorRecord *const bus = new FloorRecord();
    for (auto _ : state) {
        bus->AddRef();
        bool made = RecordLifecycle([](FloorRecord *record) { benchmark::DoNotOptimize(record->Values); }) &&
                    RecordLifecycle([](FloorRecord *record) { benchmark::DoNotOptimize(record->Values); });
        bus->Release();
        if (!made) {
            state.SkipWithError("the pool refused a record");
            return;
        }
    }
}
BENCHMARK(BM_FloorTwoRecords);

// The wire alone: the exec's two frames, as the link encodes them, written by a plain OpenSSL
// client; processor time per exec as for the agent.
void BM_FloorWire(benchmark::State &state)
{
    Agent &agent = TheAgent();
    std::vector<std::vector<uint8_t>> frames;
    g_Frames = &frames;
    bool taken = agent.Ready() && agent.Exec(ExecPayload().Build()) && frames.size() == 2;
    g_Frames = nullptr;
    const int64_t execs = Execs();
    Arrivals arrivals(2 * execs, IsExecFrame);
    std::unique_ptr<TestCloud::Server> cloud = NewCloud(&arrivals, TestCloud::AckMode::None);
    PlainTlsClient client(cloud->Port());
    if (!taken || !client.Ready()) {
        state.SkipWithError("no frames or no connection");
        return;
    }
    for (auto _ : state) {
        uint64_t cpu = ProcessCpuNanoseconds();
        uint64_t waiting = 0;
        uint64_t start = Nanoseconds();
        bool written = true;
        for (int64_t i = 0; i < execs && written; i++) {
            for (std::vector<uint8_t> &frame : frames) {
                WriteFrameTxId(frame.data(), uint64_t(2 * i + (&frame - frames.data()) + 1) << 8);
                written = written && client.Write(frame);
            }
        }
        if (!written || !client.Flush() || !arrivals.WaitFor(2 * execs, 600, &waiting)) {
            state.SkipWithError("not every frame reached the cloud");
            return;
        }
        uint64_t wall = Nanoseconds() - start;
        Report(state, execs, wall, ProcessCpuNanoseconds() - cpu - arrivals.CloudCpu() - waiting);
    }
}
BENCHMARK(BM_FloorWire)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // The link reads the host's hardware id from the process's hardware information manager.
    HardwareInfoManager *hardware = nullptr;
    if (QV_FAILED(DlopenLibSSL()) || QV_FAILED(CreateHardwareInfoManager(&hardware)) ||
        QV_FAILED(InitializeCallbacks())) {
        return 1;
    }
    RunBenchmarks([](const RatioReporter &reporter) {
        const char *measured = "BM_ExecToCloud/iterations:1/manual_time";
        const char *wire = "BM_FloorWire/iterations:1/manual_time";
        const benchmark::BenchmarkReporter::Run *run = reporter.Find(measured);
        const benchmark::BenchmarkReporter::Run *wireRun = reporter.Find(wire);
        if (run == nullptr || wireRun == nullptr || run->counters.count("cpu_us_per_exec") == 0 ||
            wireRun->counters.count("cpu_us_per_exec") == 0) {
            return;
        }
        const double cpu = run->counters.at("cpu_us_per_exec");
        const double reader = reporter.CpuTime("BM_FloorMessageReader") / 1000.0;
        const double records = reporter.CpuTime("BM_FloorTwoRecords") / 1000.0;
        const double wireCpu = wireRun->counters.at("cpu_us_per_exec");
        const double floor = reader + records + wireCpu;
        reporter.PrintLine("exec to cloud: %.2f us of agent CPU per exec (two events), %.0f execs/s, "
                           "%.0f execs/s per core; goal under 10 us: %s\n",
                           cpu, double(run->counters.at("execs_per_s")),
                           double(run->counters.at("execs_per_s_per_core")), cpu < 10.0 ? "met" : "missed");
        reporter.PrintLine("floor of its parts: %.2f us (reader %.2f + two records %.2f + wire %.2f); "
                           "ratio %.2f\n",
                           floor, reader, records, wireCpu, floor > 0 ? cpu / floor : 0.0);
    });
    DestroyHardwareInfoManager();
    CloseDynamicLibraries();
    return 0;
}
