// The blocking helper actor's add-sha256 record (a 32-byte hash and two tags) written to a tmpfs
// file in the module's place, against the same open, the same four writes (hash, count, each tag)
// and the close done directly: the actor's cost is reading the event and walking its tags. The
// write calls of each are counted by the kernel's I/O accounting of the thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "BenchRatios.h"
#include "BlockingHelperActor.h"
#include "ComponentFactory.h"
#include "EventTestSupport.h"
#include "KernelLinkTestSupport.h"
#include "KernelModuleHost.h"

namespace {
using namespace KernelLinkTest;

constexpr uint32_t ADD_SHA256 = 0x308001A2;
// Relative to the directory that ProcRoot returns, which therefore ends in a slash.
constexpr char TAGS_FILE[] = "tavrin_lsm_serviceable/tags/add_sha256_module_tags";

int64_t Events()
{
    return ShortBenchRun() ? 2000 : 100000;
}

// Reads name and value pairs until the syscw line, the calling thread's count of write calls.
// Writes made on another thread would not show. Without that line it returns 0, and the reported
// difference is then 0 too.
uint64_t WriteCalls()
{
    std::ifstream in("/proc/thread-self/io");
    std::string name;
    uint64_t value = 0;
    while (in >> name >> value) {
        if (name == "syscw:") {
            return value;
        }
    }
    return 0;
}

// The module's directory on a tmpfs, with the tags file as a plain file.
class TmpfsProc : public KernelModuleHost {
public:
    TmpfsProc()
    {
        // A writable array, because mkdtemp replaces the six X characters in place.
        char root[] = "/dev/shm/tavrin-blocking-bench-XXXXXX";
        if (mkdtemp(root) == nullptr) {
            std::abort();
        }
        m_Root = std::string(root) + "/";
        // The file has to exist beforehand: the plain benchmark opens it without O_CREAT.
        std::system(
            ("mkdir -p " + m_Root + "tavrin_lsm_serviceable/tags && : >" + m_Root + TAGS_FILE).c_str());
        SetKernelModuleHost(this);
    }
    ~TmpfsProc() override
    {
        SetKernelModuleHost(nullptr);
        std::system(("rm -rf " + m_Root).c_str());
    }
    const char *ProcRoot() const override { return m_Root.c_str(); }
    std::string TagsFile() const { return m_Root + TAGS_FILE; }

private:
    std::string m_Root;
};

// Proc is a member, so the tmpfs directory is installed as the module host before the constructor
// body makes the actor.
struct Fixture {
    KernelLinkServices Services;
    TmpfsProc Proc;
    IActor *Actor = nullptr;
    IEvent *Event = nullptr;
    uint8_t Hash[32] = {};

    Fixture()
    {
        IObject *made = nullptr;
        if (QV_FAILED(PlainFactory<BlockingHelperActor>(nullptr, &made)) ||
            QV_FAILED(QueryInterfaceAs(made, &Actor))) {
            std::abort();
        }
        // Actor keeps the reference from the interface query; the one the factory handed out is
        // given back.
        made->Release();
        for (size_t i = 0; i < sizeof(Hash); i++) {
            // The largest value is 31 * 7 = 217, so no byte wraps.
            Hash[i] = uint8_t(i * 7);
        }
        ITagCollection *tags = MakeTagCollection({43, 0x10000002E});
        const FieldBuffer hash = {sizeof(Hash), Hash};
        // Fields are passed by address, for the tags the address of the pointer itself. The
        // temporary field list lives until the end of this statement, so the event must have taken
        // its values by then.
        Event = PopulatedEvent(&Services.Bus, ADD_SHA256, EventFields(46, &hash, 337, &tags).data());
        tags->Release();
        if (Event == nullptr) {
            std::abort();
        }
    }
};

Fixture &TheFixture()
{
    // Built on the first call and shared, so both benchmarks write the same hash to the same file.
    static Fixture *fixture = new Fixture();
    return *fixture;
}

// The caller takes writesBefore just ahead of its loop. For the plain benchmark, 2000 iterations
// of four writes give 8000 / 2000 = 4.0 per event.
void Report(benchmark::State &state, uint64_t writesBefore)
{
    state.counters["writes_per_event"] = double(WriteCalls() - writesBefore) / double(state.iterations());
    state.SetItemsProcessed(state.iterations());
}

void BM_BlockingHelperActor(benchmark::State &state)
{
    Fixture &fixture = TheFixture();
    uint8_t scratch[DISPATCH_SCRATCH_SIZE] = {};
    DispatchContext dispatch = {&fixture.Services.Bus, scratch};
    const uint64_t before = WriteCalls();
    for (auto _ : state) {
        fixture.Actor->ProcessEvent(&dispatch, fixture.Event, 0);
    }
    Report(state, before);
}
// The fixed count becomes part of the benchmark's name, which main rebuilds to find the results.
// Events() runs here during static initialization, before main parses its arguments.
BENCHMARK(BM_BlockingHelperActor)->Iterations(Events());

void BM_PlainOpenWritesClose(benchmark::State &state)
{
    Fixture &fixture = TheFixture();
    const std::string path = fixture.Proc.TagsFile();
    // The count and tags must match the event's tag collection, or the two benchmarks would write
    // different records.
    const uint32_t count = 2;
    const uint64_t tags[2] = {43, 0x10000002E};
    const uint64_t before = WriteCalls();
    for (auto _ : state) {
        // Each open starts at offset 0, so every round overwrites the same 32 + 4 + 8 + 8 = 52
        // bytes and the file does not grow.
        int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0 || write(fd, fixture.Hash, sizeof(fixture.Hash)) != ssize_t(sizeof(fixture.Hash)) ||
            write(fd, &count, sizeof(count)) != ssize_t(sizeof(count)) ||
            write(fd, &tags[0], sizeof(tags[0])) != ssize_t(sizeof(tags[0])) ||
            write(fd, &tags[1], sizeof(tags[1])) != ssize_t(sizeof(tags[1]))) {
            state.SkipWithError("a write failed");
            return;
        }
        close(fd);
    }
    Report(state, before);
}
BENCHMARK(BM_PlainOpenWritesClose)->Iterations(Events());
} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RunBenchmarks([](const RatioReporter &reporter) {
        // Must match the names that the fixed iteration counts produce, such as
        // BM_BlockingHelperActor/iterations:2000 in a short run.
        const std::string suffix = "/iterations:" + std::to_string(Events());
        const std::string actor = "BM_BlockingHelperActor" + suffix;
        const std::string plain = "BM_PlainOpenWritesClose" + suffix;
        reporter.PrintRatio("actor record / plain open, writes and close (goal 1.5)", actor, plain);
        // Times are in nanoseconds, the library's default unit, so 4200 prints as 4.20 us.
        reporter.PrintLine(
            "per add-sha256 event: %.2f us (goal under 5 us); the same system calls alone: %.2f us\n",
            reporter.RealTime(actor) / 1000.0, reporter.RealTime(plain) / 1000.0);
        const RatioReporter::Run *run = reporter.Find(actor);
        // A run that was not found prints no line; a run without the counter prints 0.0.
        if (run != nullptr) {
            auto writes = run->counters.find("writes_per_event");
            reporter.PrintLine("system calls per event: %.1f writes, one open and one close\n",
                               writes != run->counters.end() ? double(writes->second) : 0.0);
        }
    });
    return 0;
}
