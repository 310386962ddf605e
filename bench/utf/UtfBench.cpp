// Converts mixed-script UTF-8 (1 MiB; 64 KiB with TAVRIN_BENCH_SHORT) to UTF-16 and back, with
// the agent's converters and with iconv on the same input in the same run, and prints how many
// times faster the agent's converters are. The text mixes what the agent meets: ASCII paths and
// command lines, Latin, Cyrillic, Greek, CJK and emoji.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iconv.h>
#include <random>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "Rtl.h"

namespace {
// Each piece is complete UTF-8, so they can be joined in any order and stay valid. The \x61 is a
// plain "a": written as a letter it would be read as another hex digit of the escape before it.
const char *const kPieces[] = {
    "/usr/lib/x86_64-linux-gnu/libssl.so.3 ",
    "/home/user/Documents/report-2026-12.pdf ",
    "python3 -m http.server --bind 127.0.0.1 8080 ",
    "r\xC3\xA9sum\xC3\xA9 fran\xC3\xA7\x61is \xC3\xA0 la cr\xC3\xA8me ",
    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80 ",
    "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1 ",
    "\xE6\x96\x87\xE4\xBB\xB6\xE5\xA4\xB9/\xE6\x8A\xA5\xE5\x91\x8A.docx ",
    "\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB\xE5\x90\x8D ",
    "\xF0\x9F\x98\x80\xF0\x9F\x93\x81 ",
    "C:\\Program Files\\Veldmark\\agent.log ",
};

// Built on the first call and shared afterwards. The fixed seed and the plain remainder give the
// same text in every run of the same size.
const std::string &Input()
{
    static const std::string text = [] {
        size_t size = ShortBenchRun() ? 64 * 1024 : 1024 * 1024;
        std::mt19937 random(7);
        std::string out;
        while (out.size() < size) {
            std::string piece = kPieces[random() % std::size(kPieces)];
            // A piece that does not fit is dropped whole, since cutting it could split a
            // multi-byte character. With 5 bytes left and the 9-byte emoji piece drawn, the loop
            // ends and five dots fill the rest.
            if (out.size() + piece.size() > size) {
                break;
            }
            out += piece;
        }
        out.append(size - out.size(), '.');
        return out;
    }();
    return text;
}

// The UTF-16 form of Input(), made once by the agent's converter; both UTF-8 benchmarks read it,
// so they work on identical units.
const std::u16string &InputUtf16()
{
    static const std::u16string units = [] {
        const std::string &text = Input();
        // One unit per UTF-8 byte is always enough: sequences of one to three bytes become one
        // unit, and four bytes become two.
        std::u16string out(text.size(), u'\0');
        ULONG produced = 0;
        if (QV_FAILED(RtlUTF8ToUnicodeN(out.data(), ULONG(out.size() * 2), &produced, text.data(),
                                        ULONG(text.size())))) {
            std::abort();
        }
        // The converter counts bytes, not units: the 9-byte emoji piece yields 10 bytes, which is
        // 5 units.
        out.resize(produced / 2);
        return out;
    }();
    return units;
}

// Owns one iconv descriptor for a fixed pair of encodings, so a benchmark opens it once and reuses
// it for every conversion.
class Iconv {
public:
    Iconv(const char *to, const char *from) : m_cd(iconv_open(to, from))
    {
        // iconv_open signals failure with -1 cast to iconv_t, not with null.
        if (m_cd == reinterpret_cast<iconv_t>(-1)) {
            std::abort();
        }
    }
    ~Iconv() { iconv_close(m_cd); }

    // Converts the whole input and returns the bytes written. Invalid input or too little room
    // aborts the process, so a partial conversion is never timed as a full one.
    size_t Convert(const void *in, size_t size, void *out, size_t room)
    {
        char *inp = const_cast<char *>(static_cast<const char *>(in));
        char *outp = static_cast<char *>(out);
        size_t outLeft = room;
        // The call with null buffers puts the descriptor back in its initial state, so nothing
        // carries over from the previous conversion.
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(m_cd, &inp, &size, &outp, &outLeft) == size_t(-1)) {
            std::abort();
        }
        // iconv lowers outLeft by what it writes: room for 100 with 40 left means 40 was not used
        // and 60 is returned.
        return room - outLeft;
    }

private:
    iconv_t m_cd;
};

// Only the conversion is inside the timed loop; the text and the output buffer are ready before it
// starts.
void BM_ToUtf16_Agent(benchmark::State &state)
{
    const std::string &text = Input();
    std::vector<WCHAR> out(text.size() + 1);
    for (auto _ : state) {
        ULONG size = 0;
        STATUS status =
            RtlUTF8ToUnicodeN(out.data(), ULONG(out.size() * 2), &size, text.data(), ULONG(text.size()));
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_ToUtf16_Iconv(benchmark::State &state)
{
    const std::string &text = Input();
    std::vector<WCHAR> out(text.size() + 1);
    // Naming the byte order keeps iconv from writing a byte order mark, which would add a unit
    // that the agent's output lacks.
    Iconv cd("UTF-16LE", "UTF-8");
    for (auto _ : state) {
        size_t size = cd.Convert(text.data(), text.size(), out.data(), out.size() * 2);
        benchmark::DoNotOptimize(size);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_ToUtf8_Agent(benchmark::State &state)
{
    const std::u16string &units = InputUtf16();
    // Converting back gives the original text, so its UTF-8 length is the room needed.
    std::vector<char> out(Input().size() + 1);
    for (auto _ : state) {
        ULONG size = 0;
        STATUS status =
            RtlUnicodeToUTF8N(out.data(), ULONG(out.size()), &size, units.data(), ULONG(units.size() * 2));
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput is counted in UTF-8 bytes in this direction too, not in the UTF-16 bytes read, so
    // the figures of both directions share one unit.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Input().size()));
}

void BM_ToUtf8_Iconv(benchmark::State &state)
{
    const std::u16string &units = InputUtf16();
    std::vector<char> out(Input().size() + 1);
    Iconv cd("UTF-8", "UTF-16LE");
    for (auto _ : state) {
        size_t size = cd.Convert(units.data(), units.size() * 2, out.data(), out.size());
        benchmark::DoNotOptimize(size);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Input().size()));
}

BENCHMARK(BM_ToUtf16_Agent);
BENCHMARK(BM_ToUtf16_Iconv);
BENCHMARK(BM_ToUtf8_Agent);
BENCHMARK(BM_ToUtf8_Iconv);

// A conversion's speed as a multiple of iconv's, by processor time; nothing when either was
// filtered out.
void PrintThroughput(const RatioReporter &reporter, const char *what, const char *agent,
                     const char *reference)
{
    if (reporter.Find(agent) == nullptr || reporter.Find(reference) == nullptr) {
        return;
    }
    double a = reporter.CpuTime(agent);
    // The time is the divisor below, so a zero must not get that far.
    if (a <= 0) {
        return;
    }
    // Time is the inverse of speed, so iconv's time goes on top: 3 ms against the agent's 1 ms
    // prints 3.00x.
    reporter.PrintLine("%-24s %6.2fx iconv's throughput (%zu bytes of UTF-8)\n", what,
                       reporter.CpuTime(reference) / a, Input().size());
}
} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows from argv; anything left over is reported and stops
    // the program before a benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RunBenchmarks([](const RatioReporter &reporter) {
        // The names must match the registered functions exactly, or Find returns null and the line
        // is silently left out.
        PrintThroughput(reporter, "UTF-8 -> UTF-16:", "BM_ToUtf16_Agent", "BM_ToUtf16_Iconv");
        PrintThroughput(reporter, "UTF-16 -> UTF-8:", "BM_ToUtf8_Agent", "BM_ToUtf8_Iconv");
    });
    return 0;
}
