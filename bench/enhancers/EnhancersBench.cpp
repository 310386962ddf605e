// Per event, on fresh real event records over the stand-in bus:
// - the request-id enhancer (random bytes and the write) against opening, reading and closing
//   /dev/urandom plus the same write;
// - the string format enhancer ("pid=" decimal ", name=" string, left-aligned to 12) against
//   snprintf of the same text, widened to UTF-16, plus the same write.
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "BenchRatios.h"
#include "ComponentFactory.h"
#include "ConfigBlob.h"
#include "EnhancerEvents.h"
#include "SimpleEnhancers.h"
#include "StringFormatEnhancer.h"

namespace {

constexpr const char *FORMAT_BLOCK = R"json([{"class": "StringFormatEnhancer", "block": {"output": 32,
  "prefix": "pid=", "items": [{"conversion": 0, "fieldType": 8, "field": 20, "text": ", name="},
                              {"alignment": 2, "conversion": 4, "minimumWidth": 12, "fieldType": "0xA006",
                               "field": 30}]}}])json";

constexpr size_t BATCH = 256;

// The stand-in bus over the test configuration (with the format enhancer's block), and batches of
// fresh records: a field is written once per record, so each iteration gets its own, made and
// released outside the timing.
class BenchBus {
public:
    BenchBus() : m_Bus(EnhancerTestSource(Json::parse(FORMAT_BLOCK)))
    {
        m_Path =
            UNICODE_STRING{USHORT(m_PathText.size() * 2), USHORT(m_PathText.size() * 2), m_PathText.data()};
    }
    IEventBus *Bus() { return &m_Bus; }
    uint32_t Number() const { return m_Number; }
    const std::u16string &PathText() const { return m_PathText; }
    // The format enhancer's compiled block.
    std::span<const uint8_t> FormatBlock()
    {
        const void *blob = nullptr;
        uint32_t size = 0;
        m_Bus.GetConfigurationBlob(&blob, &size);
        return ComponentBlock(ConfigReceivers(GetConfigRoot(blob)->Bus)[1]);
    }

    // Runs work(event, its IEnhanceEvent) once per iteration, each on a fresh record.
    template <class Work> void OnFreshEvents(benchmark::State &state, Work work)
    {
        IEvent *events[BATCH];
        IEnhanceEvent *enhance[BATCH];
        FieldPair fields[] = {{EF_NUMBER, &m_Number}, {EF_PATH, &m_Path}, {0, nullptr}};
        while (state.KeepRunningBatch(BATCH)) {
            state.PauseTiming();
            for (size_t i = 0; i < BATCH; i++) {
                events[i] = PopulatedEvent(&m_Bus, EE_SUBJECT, fields);
                enhance[i] = nullptr;
                if (events[i] == nullptr || QV_FAILED(QueryInterfaceAs(events[i], &enhance[i]))) {
                    state.SkipWithError("no event");
                    return;
                }
            }
            state.ResumeTiming();
            for (size_t i = 0; i < BATCH; i++) {
                if (!work(events[i], enhance[i])) {
                    state.SkipWithError("not written");
                }
            }
            state.PauseTiming();
            for (size_t i = 0; i < BATCH; i++) {
                enhance[i]->Release();
                events[i]->Release();
            }
            state.ResumeTiming();
        }
    }

private:
    StandInBus m_Bus;
    uint32_t m_Number = 4242;
    std::u16string m_PathText = u"/usr/bin/ls";
    UNICODE_STRING m_Path{};
};

BenchBus &TheBus()
{
    static BenchBus bus;
    return bus;
}

template <class T> T *Made()
{
    IObject *object = nullptr;
    return QV_SUCCESS(PlainFactory<T>(nullptr, &object)) ? dynamic_cast<T *>(object) : nullptr;
}

// Runs the enhancer on fresh records and checks that it wrote its field.
void RunEnhancer(benchmark::State &state, IActor *enhancer, uint32_t fieldId)
{
    DispatchContext dispatch = {TheBus().Bus(), nullptr};
    TheBus().OnFreshEvents(state, [&](IEvent *event, IEnhanceEvent *) {
        enhancer->ProcessEvent(&dispatch, event, 0);
        return event->GetFieldPointer(fieldId) != nullptr;
    });
}

void BM_RequestIdEnhancer(benchmark::State &state)
{
    SensorRequestIdEnhancer *enhancer = Made<SensorRequestIdEnhancer>();
    if (enhancer == nullptr) {
        state.SkipWithError("not made");
        return;
    }
    RunEnhancer(state, enhancer, EF_REQUEST_ID);
    enhancer->Release();
}
BENCHMARK(BM_RequestIdEnhancer);

void BM_UrandomOpenReadClose(benchmark::State &state)
{
    uint8_t id[16];
    FieldBuffer buffer = {sizeof(id), id};
    TheBus().OnFreshEvents(state, [&](IEvent *, IEnhanceEvent *enhance) {
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        const bool read16 = read(fd, id, sizeof(id)) == ssize_t(sizeof(id));
        close(fd);
        return read16 && QV_SUCCESS(enhance->EnhanceFieldData(TheBus().Bus(), EF_REQUEST_ID, &buffer));
    });
}
BENCHMARK(BM_UrandomOpenReadClose);

void BM_StringFormatEnhancer(benchmark::State &state)
{
    StringFormatEnhancer *enhancer = Made<StringFormatEnhancer>();
    std::span<const uint8_t> block = TheBus().FormatBlock();
    if (enhancer == nullptr ||
        QV_FAILED(enhancer->PrepareSetConfiguration(block.data(), block.size(), nullptr, TheBus().Bus()))) {
        state.SkipWithError("not configured");
        return;
    }
    RunEnhancer(state, enhancer, EF_RESULT);
    enhancer->Release();
}
BENCHMARK(BM_StringFormatEnhancer);

void BM_SnprintfAndWrite(benchmark::State &state)
{
    std::string name(TheBus().PathText().begin(), TheBus().PathText().end());
    char text[128];
    WCHAR wide[128];
    TheBus().OnFreshEvents(state, [&](IEvent *, IEnhanceEvent *enhance) {
        int length = snprintf(text, sizeof(text), "pid=%u, name=%-12s", TheBus().Number(), name.c_str());
        for (int i = 0; i < length; i++) {
            wide[i] = WCHAR(uint8_t(text[i]));
        }
        UNICODE_STRING output = {USHORT(length * 2), USHORT(sizeof(wide)), wide};
        return QV_SUCCESS(enhance->EnhanceFieldData(TheBus().Bus(), EF_RESULT, &output));
    });
}
BENCHMARK(BM_SnprintfAndWrite);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RunBenchmarks([](const RatioReporter &reporter) {
        reporter.PrintRatio("request id / open-read-close + write", "BM_RequestIdEnhancer",
                            "BM_UrandomOpenReadClose");
        reporter.PrintRatio("string format / snprintf + write", "BM_StringFormatEnhancer",
                            "BM_SnprintfAndWrite");
    });
    return 0;
}
