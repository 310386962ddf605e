// Per event, on fresh real event records over the stand-in bus:
// - the request-id enhancer (random bytes and the write) against opening, reading and closing
//   /dev/urandom plus the same write;
// - the string format enhancer ("pid=" decimal ", name=" string, left-aligned to 12) against
//   snprintf of the same text, widened to UTF-16, plus the same write;
// - the string DFA enhancer (two inputs of 64 characters, the match value and two captures)
//   against RE2's full match with the same groups over the inputs joined and converted to UTF-8
//   beforehand, plus the same three writes;
// - the template DFA enhancer (four inputs, a DFA of 200 alternatives for the first) against an
//   anchored RE2::Set of the 200 patterns over the inputs joined beforehand, plus the three writes;
// - the string substitution enhancer (ten substitutions in turn over a path of 200 characters, one
//   of which matches) against RE2::Replace of each in turn, plus the write.
// And the fixup and validation of a whole substitution channel file (every entry's DFA checked)
// of 100 and of 200 entries: twice the size must take at most 2.3 times the time.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <random>
#include <re2/re2.h>
#include <re2/set.h>
#include <unistd.h>

#include "BenchRatios.h"
#include "ChannelFiles.h"
#include "ComponentFactory.h"
#include "ConfigBlob.h"
#include "DfaBlobWriter.h"
#include "DfaFiles.h"
#include "EnhancerEvents.h"
#include "RegexCompiler.h"
#include "SimpleEnhancers.h"
#include "StringDfaEnhancer.h"
#include "StringDfaUtils.h"
#include "StringFormatEnhancer.h"
#include "StringSubstitutionEnhancer.h"
#include "TemplateDfaEnhancer.h"

namespace {

constexpr const char *FORMAT_BLOCK = R"json([{"class": "StringFormatEnhancer", "block": {"output": 32,
  "prefix": "pid=", "items": [{"conversion": 0, "fieldType": 8, "field": 20, "text": ", name="},
                              {"alignment": 2, "conversion": 4, "minimumWidth": 12, "fieldType": "0xA006",
                               "field": 30}]}}])json";

// A file's extension and a directory's first name, from a file name and a path; \x00 is the
// separator between the two inputs.
constexpr const char *DFA_PATTERN = "[a-z]*\\.([a-z]+)\\x00/([a-z]+)/[a-z/]*";
constexpr uint16_t DFA_VALUE = 77;

constexpr uint32_t TEMPLATE_CHANNEL = 16, SUBSTITUTION_CHANNEL = 17;
constexpr size_t SUBSTITUTIONS = 10;

// The first template input is one of 200 file names; the others follow fixed shapes.
const std::vector<std::string> &TemplateNames()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list = {std::string(60, 'q') + ".txt"};
        std::mt19937 random(110);
        while (list.size() < 200) {
            std::string name;
            for (size_t n = 3 + random() % 8; n > 0; n--) {
                name.push_back(char('a' + random() % 26));
            }
            list.push_back(name + ".txt");
        }
        return list;
    }();
    return names;
}
constexpr const char *TEMPLATE_TAIL = "\\x00/usr/[a-z]+\\x00/usr/bin/[a-z]+\\x00[0-9]+";

std::string TemplatePattern()
{
    std::string pattern = "(?:";
    for (const std::string &name : TemplateNames()) {
        pattern += (pattern.size() > 3 ? "|" : "") + RE2::QuoteMeta(name);
    }
    return pattern + ")" + TEMPLATE_TAIL;
}

// Substitution k: a log path of its own number, the user's directory name replaced.
std::string SubstitutionPattern(size_t k)
{
    return "/data/([a-z]+)/[a-z/]*\\.log" + std::to_string(k);
}

// The channel files of the template and substitution enhancers.
ChannelFiles::Bytes TemplateFile()
{
    DfaBuild::CompileOptions options;
    options.kind = DfaBuild::InputKind::Utf16;
    options.acceptValue = DFA_VALUE;
    const auto dfa = DfaBuild::BuildDfa(DfaBuild::CompileRegex(TemplatePattern(), options));
    return ChannelFiles::StringDfaSetFile({{1, dfa}}, ChannelFiles::Header{TEMPLATE_CHANNEL, 5}).File;
}
ChannelFiles::Bytes SubstitutionsFile(size_t count = SUBSTITUTIONS)
{
    DfaBuild::CompileOptions options;
    options.kind = DfaBuild::InputKind::Utf16;
    std::vector<ChannelFiles::Substitution> list;
    for (size_t k = 0; k < count; k++) {
        list.push_back(
            {DfaBuild::BuildDfa(DfaBuild::CompileRegex(SubstitutionPattern(k), options)), 1, {u"USER"}});
    }
    return ChannelFiles::SubstitutionFile(list, ChannelFiles::Header{SUBSTITUTION_CHANNEL, 12}).File;
}

// The receivers: the format enhancer, the string DFA enhancer with its compiled DFA, the template
// and the substitution enhancers.
Json BenchReceivers()
{
    DfaBuild::CompileOptions options;
    options.kind = DfaBuild::InputKind::Utf16;
    options.acceptValue = DFA_VALUE;
    Json receivers = Json::parse(FORMAT_BLOCK);
    receivers.push_back({{"class", "StringDfaEnhancer"},
                         {"block",
                          {{"inputs", {EF_NAME, EF_LONG_PATH}},
                           {"outputs", {EF_VALUE, EF_RESULT2, EF_CONSTANT}},
                           {"dfa",
                            {{"hex", ChannelFiles::Hex(DfaBuild::BuildDfa(
                                         DfaBuild::CompileRegex(DFA_PATTERN, options)))}}}}}});
    receivers.push_back({{"class", "TemplateDfaEnhancer"},
                         {"block",
                          {{"inputs", {EF_NAME, EF_LONG_PATH, EF_PATH, EF_NUMBER}},
                           {"valueField", EF_VALUE},
                           {"byteField", EF_BYTE},
                           {"highField", EF_HIGH},
                           {"channel", TEMPLATE_CHANNEL}}}});
    receivers.push_back(
        {{"class", "StringSubstitutionEnhancer"},
         {"block", {{"input", EF_LONG_RESULT}, {"output", EF_RESULT}, {"channel", SUBSTITUTION_CHANNEL}}}});
    return receivers;
}

constexpr size_t BATCH = 256;

// The stand-in bus over the test configuration (with the format enhancer's block), and batches of
// fresh records: a field is written once per record, so each iteration gets its own, made and
// released outside the timing.
class BenchBus {
public:
    BenchBus() : m_Bus(EnhancerTestSource(BenchReceivers()))
    {
        m_Path =
            UNICODE_STRING{USHORT(m_PathText.size() * 2), USHORT(m_PathText.size() * 2), m_PathText.data()};
        m_Name =
            UNICODE_STRING{USHORT(m_NameText.size() * 2), USHORT(m_NameText.size() * 2), m_NameText.data()};
        m_LongPath = FieldBuffer{uint32_t(m_LongPathText.size() * 2), m_LongPathText.data()};
        m_LogPath = FieldBuffer{uint32_t(m_LogPathText.size() * 2), m_LogPathText.data()};
        m_Components->Register(CLSID_ChannelProcessor, TestComponentManager::Existing(m_Registry));
    }
    ~BenchBus()
    {
        m_Registry->Release();
        m_Components->Release();
    }
    StandInChannelRegistry *Registry() { return m_Registry; }
    IEventBus *Bus() { return &m_Bus; }
    uint32_t Number() const { return m_Number; }
    const std::u16string &PathText() const { return m_PathText; }
    // The string DFA enhancer's inputs: a file name and a path of 64 characters each.
    const std::u16string &NameText() const { return m_NameText; }
    const std::u16string &LongPathText() const { return m_LongPathText; }
    // The substitution enhancer's input: a log path of 200 characters.
    const std::u16string &LogPathText() const { return m_LogPathText; }
    // The compiled block of the format enhancer (receiver 1), the string DFA enhancer (2), the
    // template (3) or the substitution enhancer (4).
    std::span<const uint8_t> ReceiverBlock(size_t receiver)
    {
        const void *blob = nullptr;
        uint32_t size = 0;
        m_Bus.GetConfigurationBlob(&blob, &size);
        std::span<const ConfigComponentRecord> receivers = ConfigReceivers(GetConfigRoot(blob)->Bus);
        if (receiver >= receivers.size()) {
            fprintf(stderr, "the configuration has %zu receivers\n", receivers.size());
            return {};
        }
        return ComponentBlock(receivers[receiver]);
    }

    // Runs work(event, its IEnhanceEvent) once per iteration, each on a fresh record.
    template <class Work> void OnFreshEvents(benchmark::State &state, Work work)
    {
        IEvent *events[BATCH];
        IEnhanceEvent *enhance[BATCH];
        FieldPair fields[] = {{EF_NUMBER, &m_Number},      {EF_PATH, &m_Path},           {EF_NAME, &m_Name},
                              {EF_LONG_PATH, &m_LongPath}, {EF_LONG_RESULT, &m_LogPath}, {0, nullptr}};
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
    std::u16string m_NameText = std::u16string(60, u'q') + u".txt";
    UNICODE_STRING m_Name{};
    std::u16string m_LongPathText = u"/usr/" + std::u16string(59, u'p');
    FieldBuffer m_LongPath{};
    std::u16string m_LogPathText = u"/data/alice/" + std::u16string(183, u'l') + u".log7";
    FieldBuffer m_LogPath{};
    TestComponentManager *m_Components = new TestComponentManager();
    StandInChannelRegistry *m_Registry = new StandInChannelRegistry();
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
    std::span<const uint8_t> block = TheBus().ReceiverBlock(1);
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

void BM_StringDfaEnhancer(benchmark::State &state)
{
    StringDfaEnhancer *enhancer = Made<StringDfaEnhancer>();
    std::span<const uint8_t> block = TheBus().ReceiverBlock(2);
    if (enhancer == nullptr ||
        QV_FAILED(enhancer->PrepareSetConfiguration(block.data(), block.size(), nullptr, TheBus().Bus()))) {
        state.SkipWithError("not configured");
        return;
    }
    RunEnhancer(state, enhancer, EF_CONSTANT);
    enhancer->Release();
}
BENCHMARK(BM_StringDfaEnhancer);

void BM_Re2FullMatchAndWrite(benchmark::State &state)
{
    const RE2 pattern(DFA_PATTERN);
    // The enhancer's list is the name, the separator, then the path.
    std::string joined(TheBus().NameText().begin(), TheBus().NameText().end());
    joined.push_back('\0');
    joined.append(TheBus().LongPathText().begin(), TheBus().LongPathText().end());
    // Converted back to UTF-16 for the writes, as the enhancer writes UTF-16.
    WCHAR first[64], second[64];
    TheBus().OnFreshEvents(state, [&](IEvent *, IEnhanceEvent *enhance) {
        re2::StringPiece extension, directory;
        if (!RE2::FullMatch(joined, pattern, &extension, &directory)) {
            return false;
        }
        uint64_t value = DFA_VALUE;
        for (size_t i = 0; i < extension.size(); i++) {
            first[i] = WCHAR(uint8_t(extension[i]));
        }
        for (size_t i = 0; i < directory.size(); i++) {
            second[i] = WCHAR(uint8_t(directory[i]));
        }
        UNICODE_STRING one = {USHORT(extension.size() * 2), USHORT(extension.size() * 2), first};
        UNICODE_STRING two = {USHORT(directory.size() * 2), USHORT(directory.size() * 2), second};
        return QV_SUCCESS(enhance->EnhanceFieldData(TheBus().Bus(), EF_VALUE, &value)) &&
               QV_SUCCESS(enhance->EnhanceFieldData(TheBus().Bus(), EF_RESULT2, &one)) &&
               QV_SUCCESS(enhance->EnhanceFieldData(TheBus().Bus(), EF_CONSTANT, &two));
    });
}
BENCHMARK(BM_Re2FullMatchAndWrite);

// Made by the factory form of the class table, configured with its receiver's block and given its
// channel's file; null (and the benchmark skipped) when any step fails.
template <class T>
T *ChannelFed(benchmark::State &state, STATUS (*factory)(ComponentContext *, IObject **), size_t receiver,
              uint32_t channel, const ChannelFiles::Bytes &file)
{
    IObject *object = nullptr;
    std::span<const uint8_t> block = TheBus().ReceiverBlock(receiver);
    if (QV_FAILED(factory(nullptr, &object))) {
        state.SkipWithError("not made");
        return nullptr;
    }
    T *enhancer = dynamic_cast<T *>(object);
    if (QV_FAILED(enhancer->PrepareSetConfiguration(block.data(), block.size(), nullptr, TheBus().Bus()))) {
        state.SkipWithError("not configured");
        enhancer->Release();
        return nullptr;
    }
    TheBus().Registry()->Deliver(TheBus().Bus(), channel, file.data(), file.size());
    return enhancer;
}

void BM_TemplateDfaEnhancer(benchmark::State &state)
{
    auto *enhancer = ChannelFed<TemplateDfaEnhancer>(state, PlainFactory<TemplateDfaEnhancer>, 3,
                                                     TEMPLATE_CHANNEL, TemplateFile());
    if (enhancer != nullptr) {
        DispatchContext dispatch = {TheBus().Bus(), nullptr};
        TheBus().OnFreshEvents(state, [&](IEvent *event, IEnhanceEvent *) {
            enhancer->ProcessEvent(&dispatch, event, 0);
            const void *value = event->GetFieldPointer(EF_VALUE);
            return value != nullptr && ScalarOf<uint32_t>(value) == DFA_VALUE;
        });
        enhancer->Release();
    }
}
BENCHMARK(BM_TemplateDfaEnhancer);

void BM_Re2SetAndWrites(benchmark::State &state)
{
    RE2::Set set(RE2::DefaultOptions, RE2::ANCHOR_BOTH);
    for (const std::string &name : TemplateNames()) {
        if (set.Add(RE2::QuoteMeta(name) + TEMPLATE_TAIL, nullptr) < 0) {
            state.SkipWithError("pattern refused");
            return;
        }
    }
    set.Compile();
    std::string joined(TheBus().NameText().begin(), TheBus().NameText().end());
    joined.push_back('\0');
    joined.append(TheBus().LongPathText().begin(), TheBus().LongPathText().end());
    joined.push_back('\0');
    joined.append(TheBus().PathText().begin(), TheBus().PathText().end());
    joined.push_back('\0');
    joined.append(std::to_string(TheBus().Number()));
    std::vector<int> matches;
    TheBus().OnFreshEvents(state, [&](IEvent *, IEnhanceEvent *enhance) {
        matches.clear();
        if (!set.Match(joined, &matches) || matches.empty()) {
            return false;
        }
        const uint32_t low = DFA_VALUE, high = 0;
        const uint16_t byte = 0;
        const FieldPair fields[] = {{EF_VALUE, &low}, {EF_BYTE, &byte}, {EF_HIGH, &high}, {0, nullptr}};
        return QV_SUCCESS(enhance->EnhanceFields(TheBus().Bus(), fields));
    });
}
BENCHMARK(BM_Re2SetAndWrites);

void BM_SubstitutionEnhancer(benchmark::State &state)
{
    auto *enhancer = ChannelFed<StringSubstitutionEnhancer>(
        state, InitializingFactory<StringSubstitutionEnhancer>, 4, SUBSTITUTION_CHANNEL, SubstitutionsFile());
    if (enhancer != nullptr) {
        const std::u16string expected = u"/data/USER/" + std::u16string(183, u'l') + u".log7";
        DispatchContext dispatch = {TheBus().Bus(), nullptr};
        TheBus().OnFreshEvents(state, [&](IEvent *event, IEnhanceEvent *) {
            enhancer->ProcessEvent(&dispatch, event, 0);
            const void *value = event->GetFieldPointer(EF_RESULT);
            return value != nullptr && TextOf(value) == expected;
        });
        enhancer->Release();
    }
}
BENCHMARK(BM_SubstitutionEnhancer);

void BM_Re2ReplaceAndWrite(benchmark::State &state)
{
    std::vector<std::unique_ptr<RE2>> patterns;
    for (size_t k = 0; k < SUBSTITUTIONS; k++) {
        patterns.push_back(
            std::make_unique<RE2>("^/data/([a-z]+)(/[a-z/]*\\.log" + std::to_string(k) + ")$"));
    }
    const std::string path(TheBus().LogPathText().begin(), TheBus().LogPathText().end());
    std::string text;
    WCHAR wide[256];
    TheBus().OnFreshEvents(state, [&](IEvent *, IEnhanceEvent *enhance) {
        text = path;
        for (const auto &pattern : patterns) {
            RE2::Replace(&text, *pattern, "/data/USER\\2");
        }
        for (size_t i = 0; i < text.size(); i++) {
            wide[i] = WCHAR(uint8_t(text[i]));
        }
        UNICODE_STRING output = {USHORT(text.size() * 2), USHORT(text.size() * 2), wide};
        return text.compare(0, 11, "/data/USER/") == 0 &&
               QV_SUCCESS(enhance->EnhanceFieldData(TheBus().Bus(), EF_RESULT, &output));
    });
}
BENCHMARK(BM_Re2ReplaceAndWrite);

// A copy of the file fixed up and validated, as the substitution enhancer takes one.
void BM_ValidateSubstitutionFile(benchmark::State &state)
{
    const ChannelFiles::Bytes file = SubstitutionsFile(size_t(state.range(0)));
    std::vector<uint8_t> copy(file.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), file.data(), file.size());
        if (QV_FAILED(FixupAndValidateStringSubstitutionDfaBlob(copy.size(), copy.data()))) {
            state.SkipWithError("the file was refused");
            return;
        }
    }
    state.counters["bytes"] = double(file.size());
}
BENCHMARK(BM_ValidateSubstitutionFile)->Arg(100)->Arg(200);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RunBenchmarks([](const RatioReporter &reporter) {
        reporter.PrintRatio("request id / open-read-close + write", "BM_RequestIdEnhancer",
                            "BM_UrandomOpenReadClose");
        reporter.PrintRatio("string format / snprintf + write", "BM_StringFormatEnhancer",
                            "BM_SnprintfAndWrite");
        reporter.PrintRatio("string DFA / RE2 full match + writes", "BM_StringDfaEnhancer",
                            "BM_Re2FullMatchAndWrite");
        reporter.PrintRatio("template DFA / RE2 set + writes", "BM_TemplateDfaEnhancer",
                            "BM_Re2SetAndWrites");
        reporter.PrintRatio("substitution / RE2 replace in turn + write", "BM_SubstitutionEnhancer",
                            "BM_Re2ReplaceAndWrite");
        const char *const half = "BM_ValidateSubstitutionFile/100";
        const char *const whole = "BM_ValidateSubstitutionFile/200";
        if (reporter.Find(half) != nullptr && reporter.Find(whole) != nullptr) {
            reporter.PrintLine(
                "validation: a file of %.2f times the bytes takes %.2f times the processor time "
                "(goal: at most 2.3 for twice the size)\n",
                double(reporter.Find(whole)->counters.at("bytes")) /
                    double(reporter.Find(half)->counters.at("bytes")),
                reporter.CpuTime(whole) / reporter.CpuTime(half));
        }
    });
    return 0;
}
