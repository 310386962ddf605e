// JsonParse over a 1 MiB document of container-engine-like objects, against two streaming (SAX)
// readers doing the same walk over the same text: RapidJSON's Reader and nlohmann-json's
// sax_parse. Each reader counts the values it is handed, and every count must agree. The ratio
// printed is JsonParse's time over the reference's (below 1: JsonParse is faster).
// TAVRIN_BENCH_SHORT=1 uses a 64 KiB document.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>

#include <cstdlib>
#include <string>

#include "BenchRatios.h"
#include "Json.h"

namespace {

// Builds one JSON text and times three parsers over it, each wrapped in a function that parses the
// whole text and returns its value count. BM_Read takes such a function as a template argument, so
// the three share one timing loop. main compares the counts before any timing, because a ratio
// means little if one reader skipped work. A failed parse aborts the program, so a partial count
// is never reported.
std::string MakeDocument()
{
    // Just under the reader's limit of 1 MiB once the last object and the closers are added.
    const size_t target = ShortBenchRun() ? 64 * 1024 : JSON_MAXIMUM_TEXT - 512;
    std::string text = "{\"Containers\":[";
    // The size is tested before an object is added, so the text can pass the target by up to one
    // object and the closers; the 512 bytes held back from the limit leave room for that.
    for (uint64_t i = 0; text.size() < target; i++) {
        if (i != 0) {
            text += ",";
        }
        // Each object yields 14 values: itself, nine scalars, the Ports array and its three
        // numbers. With the outer object and its array, n objects give 2 + 14n, so 10 give 142.
        // The escaped quotes in Command make the readers handle escapes too.
        text += "{\"Id\":\"" + std::to_string(i * 2654435761u) +
                "c0ffee\",\"Image\":\"registry.local/app:" + std::to_string(i % 97) +
                "\",\"Command\":\"/bin/sh -c \\\"run --port " + std::to_string(8000 + i % 100) +
                "\\\"\",\"Created\":" + std::to_string(1700000000 + i) +
                ",\"Running\":" + (i % 3 ? "true" : "false") + ",\"Pid\":" + std::to_string(1000 + i) +
                ",\"Restarting\":false,\"ExitCode\":-1,\"Labels\":null,\"Ports\":[80,443," +
                std::to_string(i % 65536) + "]}";
    }
    return text + "]}";
}

const std::string &Document()
{
    // Built on the first call, which main makes while comparing counts, so the building stays out
    // of the timings.
    static const std::string document = MakeDocument();
    return document;
}

void CountValue(void *context, uint32_t kind, const char *, int32_t, const char *, int32_t, int64_t)
{
    // A container is counted at its start; counting its end as well would count it twice.
    if (kind != JSON_KIND_ARRAY_END && kind != JSON_KIND_OBJECT_END) {
        ++*static_cast<uint64_t *>(context);
    }
}

uint64_t JsonParseCount()
{
    uint64_t values = 0;
    if (JsonParse(Document().c_str(), uint32_t(Document().size()), CountValue, &values) != STATUS_SUCCESS) {
        std::abort();
    }
    return values;
}

struct RapidCounter : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RapidCounter> {
    uint64_t Values = 0;
    bool Default()
    {
        Values++;
        return true;
    }
    // The base handler sends every event not overridden here to Default, so without these three,
    // keys and container ends would be counted as values. Returning true lets the parse go on.
    bool EndObject(rapidjson::SizeType) { return true; }
    bool EndArray(rapidjson::SizeType) { return true; }
    bool Key(const char *, rapidjson::SizeType, bool) { return true; }
};

uint64_t RapidJsonCount()
{
    rapidjson::Reader reader;
    // This stream takes no length and stops at the terminating null of c_str().
    rapidjson::StringStream stream(Document().c_str());
    RapidCounter counter;
    if (reader.Parse(stream, counter).IsError()) {
        std::abort();
    }
    return counter.Values;
}

struct NlohmannCounter : nlohmann::json_sax<nlohmann::json> {
    uint64_t Values = 0;
    // Counts and returns true in one expression, as a false result would stop the parse.
    bool null() override { return ++Values != 0; }
    bool boolean(bool) override { return ++Values != 0; }
    bool number_integer(number_integer_t) override { return ++Values != 0; }
    bool number_unsigned(number_unsigned_t) override { return ++Values != 0; }
    bool number_float(number_float_t, const string_t &) override { return ++Values != 0; }
    bool string(string_t &) override { return ++Values != 0; }
    bool binary(binary_t &) override { return ++Values != 0; }
    bool start_object(std::size_t) override { return ++Values != 0; }
    bool key(string_t &) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return ++Values != 0; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override
    {
        // Makes sax_parse return false, which NlohmannCount turns into an abort.
        return false;
    }
};

uint64_t NlohmannCount()
{
    NlohmannCounter counter;
    if (!nlohmann::json::sax_parse(Document(), &counter)) {
        std::abort();
    }
    return counter.Values;
}

template <uint64_t (*Count)()> void BM_Read(benchmark::State &state)
{
    uint64_t values = 0;
    for (auto _ : state) {
        values = Count();
        benchmark::DoNotOptimize(values);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * Document().size()));
    state.counters["values"] = double(values);
}

// The ratios in main look the runs up by these names, so both places must change together.
BENCHMARK(BM_Read<JsonParseCount>)->Name("BM_JsonParse")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Read<RapidJsonCount>)->Name("BM_RapidJsonReader")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Read<NlohmannCount>)->Name("BM_NlohmannSaxParse")->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    if (JsonParseCount() != RapidJsonCount() || JsonParseCount() != NlohmannCount()) {
        std::fprintf(stderr, "the readers disagree on the document: %lu %lu %lu\n", JsonParseCount(),
                     RapidJsonCount(), NlohmannCount());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RunBenchmarks([](const RatioReporter &reporter) {
        reporter.PrintLine("document: %zu bytes, %lu values\n", Document().size(), JsonParseCount());
        reporter.PrintRatio("JsonParse / RapidJSON Reader", "BM_JsonParse", "BM_RapidJsonReader");
        reporter.PrintRatio("JsonParse / nlohmann-json sax_parse", "BM_JsonParse", "BM_NlohmannSaxParse");
    });
    return 0;
}
