// FileHash over a file of 1 GiB on tmpfs (256 MiB in the short mode): SHA-256 alone against
// sha256sum and openssl dgst run on the same file, and MD5, SHA-1 and SHA-256 in one pass against
// three openssl runs. Each run of a program is timed from its start to its exit, as a user would
// run it; FileHash is timed from the open to the digest. Ratios are FileHash time / reference time
// (below 1: FileHash is faster); the minor page faults per GiB that the mapping costs are printed.
//
// A mapped digest pays for the mapping itself (page-table entries for every page, faults, TLB
// misses), which a reading program does not; the floor under FileHash's ratio is the mapping alone
// (map, touch every page, unmap) plus the same digests over a buffer already in memory, against
// the same reference.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "ComponentFactory.h"
#include "DynamicLibraries.h"
#include "FileHash.h"
#include "HashAlgorithm.h"
#include "PlainHash.h"
#include "Rtl.h"
#include "TestComponentManager.h"

namespace {

std::string g_Path;
size_t g_Size = 0;
double g_FaultsPerGiB = 0;

void MakeFile()
{
    char path[] = "/dev/shm/filehash-bench.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        std::perror("mkstemp");
        std::exit(1);
    }
    g_Path = path;
    std::vector<uint8_t> block(1 << 20);
    for (size_t i = 0; i < block.size(); i++) {
        block[i] = uint8_t(i * 131 + 7);
    }
    for (size_t written = 0; written < g_Size; written += block.size()) {
        block[0]++;
        if (write(fd, block.data(), block.size()) != ssize_t(block.size())) {
            std::perror("write");
            std::exit(1);
        }
    }
    close(fd);
}

// Runs the program on the file with its output discarded; false when it fails.
bool Run(const std::vector<std::string> &command)
{
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::vector<char *> argv;
        for (const std::string &word : command) {
            argv.push_back(const_cast<char *>(word.c_str()));
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Program(benchmark::State &state, std::vector<std::vector<std::string>> commands)
{
    for (auto _ : state) {
        for (const auto &command : commands) {
            if (!Run(command)) {
                state.SkipWithError("the program failed");
                return;
            }
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_Size));
}

void FileHashDigests(benchmark::State &state, std::vector<uint32_t> algorithms)
{
    std::u16string wide(g_Path.begin(), g_Path.end());
    UNICODE_STRING path{USHORT(wide.size() * 2), USHORT(wide.size() * 2), wide.data()};
    long faults = 0;
    for (auto _ : state) {
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        IObject *object = nullptr;
        IFileHash *hasher = nullptr;
        PlainFactory<FileHash>(nullptr, &object);
        QueryInterfaceAs(object, &hasher);
        object->Release();
        for (uint32_t algorithm : algorithms) {
            hasher->AddHashAlgorithm(algorithm);
        }
        if (QV_FAILED(hasher->CalculateFileHashByPath(&path, FILE_HASH_WHOLE_FILE, nullptr))) {
            state.SkipWithError("FileHash failed");
        }
        hasher->Release();
        getrusage(RUSAGE_SELF, &after);
        faults += after.ru_minflt - before.ru_minflt;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_Size));
    g_FaultsPerGiB = double(faults) / double(state.iterations()) / (double(g_Size) / double(1 << 30));
}

// Maps the file, touches every page and unmaps it: what the mapping costs without any digest.
void MappingAlone(benchmark::State &state)
{
    int fd = open(g_Path.c_str(), O_RDONLY | O_CLOEXEC);
    const long page = sysconf(_SC_PAGESIZE);
    for (auto _ : state) {
        auto *bytes =
            static_cast<const volatile uint8_t *>(mmap(nullptr, g_Size, PROT_READ, MAP_PRIVATE, fd, 0));
        uint8_t sum = 0;
        for (size_t offset = 0; offset < g_Size; offset += size_t(page)) {
            sum = uint8_t(sum + bytes[offset]);
        }
        benchmark::DoNotOptimize(sum);
        munmap(const_cast<uint8_t *>(bytes), g_Size);
    }
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_Size));
}

// The digests over a buffer of the file's size already in memory, in the same page-sized pieces.
void ResidentDigests(benchmark::State &state, std::vector<uint32_t> algorithms)
{
    std::vector<uint8_t> buffer(g_Size, 0x5A);
    for (auto _ : state) {
        for (uint32_t algorithm : algorithms) {
            PlainHash hash;
            hash.Initialize(algorithm);
            for (size_t offset = 0; offset < g_Size; offset += 4096) {
                CountedBuffer piece{4096, buffer.data() + offset};
                hash.Update(&piece);
            }
            CountedBuffer *digest = nullptr;
            hash.Finalize(&digest);
            FreePool(digest, COUNTED_BUFFER_TAG);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_Size));
}

} // namespace

int main(int argc, char **argv)
{
    if (QV_FAILED(InitializeDynamicLibraries())) {
        std::fprintf(stderr, "cannot load OpenSSL\n");
        return 1;
    }
    g_Size = ShortBenchRun() ? size_t(256) << 20 : size_t(1) << 30;
    MakeFile();
    auto *manager = new TestComponentManager();
    manager->Register(CLSID_HashAlgorithm, PlainFactory<HashAlgorithm>);

    const int iterations = ShortBenchRun() ? 1 : 3;
    // The name a run is reported under.
    const auto name = [iterations](const std::string &base) {
        return base + "/iterations:" + std::to_string(iterations) + "/real_time";
    };
    const auto add = [iterations](benchmark::internal::Benchmark *benchmark) {
        benchmark->UseRealTime()->Iterations(iterations)->Unit(benchmark::kMillisecond);
    };
    using Commands = std::vector<std::vector<std::string>>;
    add(benchmark::RegisterBenchmark("FileHash/sha256", FileHashDigests,
                                     std::vector<uint32_t>{PLAIN_HASH_SHA256}));
    add(benchmark::RegisterBenchmark("sha256sum", Program, Commands{{"sha256sum", g_Path}}));
    add(benchmark::RegisterBenchmark("openssl_dgst/sha256", Program,
                                     Commands{{"openssl", "dgst", "-sha256", g_Path}}));
    add(benchmark::RegisterBenchmark(
        "FileHash/md5+sha1+sha256", FileHashDigests,
        std::vector<uint32_t>{PLAIN_HASH_MD5, PLAIN_HASH_SHA1, PLAIN_HASH_SHA256}));
    add(benchmark::RegisterBenchmark("openssl_dgst/md5,sha1,sha256", Program,
                                     Commands{{"openssl", "dgst", "-md5", g_Path},
                                              {"openssl", "dgst", "-sha1", g_Path},
                                              {"openssl", "dgst", "-sha256", g_Path}}));
    add(benchmark::RegisterBenchmark("Mapping/alone", MappingAlone));
    add(benchmark::RegisterBenchmark("Resident/sha256", ResidentDigests,
                                     std::vector<uint32_t>{PLAIN_HASH_SHA256}));
    add(benchmark::RegisterBenchmark(
        "Resident/md5+sha1+sha256", ResidentDigests,
        std::vector<uint32_t>{PLAIN_HASH_MD5, PLAIN_HASH_SHA1, PLAIN_HASH_SHA256}));
    benchmark::Initialize(&argc, argv);
    RunBenchmarks([&name](const RatioReporter &reporter) {
        const auto floor = [&](const char *what, const std::string &digests, const std::string &reference) {
            const double reference_time = reporter.RealTime(name(reference));
            const double floor_time =
                reporter.RealTime(name("Mapping/alone")) + reporter.RealTime(name(digests));
            reporter.PrintLine("floor %-53s %6.2f  (mapping alone + %s / %s)\n", what,
                               reference_time > 0 ? floor_time / reference_time : 0.0, digests.c_str(),
                               reference.c_str());
        };
        reporter.PrintRatio("SHA-256, FileHash / sha256sum (goal <= 1)", name("FileHash/sha256"),
                            name("sha256sum"));
        reporter.PrintRatio("SHA-256, FileHash / openssl dgst (goal <= 1.1)", name("FileHash/sha256"),
                            name("openssl_dgst/sha256"));
        reporter.PrintRatio("3 digests in one pass / 3 openssl runs (goal <= 1.1)",
                            name("FileHash/md5+sha1+sha256"), name("openssl_dgst/md5,sha1,sha256"));
        floor("SHA-256, mapped / openssl dgst", "Resident/sha256", "openssl_dgst/sha256");
        floor("3 digests, mapped / 3 openssl runs", "Resident/md5+sha1+sha256",
              "openssl_dgst/md5,sha1,sha256");
        reporter.PrintLine("page faults per GiB hashed from the mapping: %.0f (4 KiB pages: %d)\n",
                           g_FaultsPerGiB, (1 << 30) / 4096);
    });
    manager->Release();
    unlink(g_Path.c_str());
    CloseDynamicLibraries();
    return 0;
}
