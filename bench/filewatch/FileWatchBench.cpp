// The watch lookup the file hooks make on every read and write: for a file that is not
// watched (nearly every access; target under 20 ns) and for a watched one (lookup, reference,
// release). Reference: taking and dropping an uncontended read-write lock for reading, the
// least a lookup under the table's lock would cost.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "BenchRatios.h"
#include "file_watch.h"
#include "km_alloc.h"

namespace {

constexpr const char *kUnwatched = "BM_LookupUnwatched";
constexpr const char *kWatched = "BM_LookupWatched";
constexpr const char *kReadLock = "BM_ReadLockReference";

const int g_FileSystem = 0;

int ResolveDirectory(const char *path, char *buffer, size_t size)
{
    std::strncpy(buffer, path, size - 1);
    buffer[size - 1] = '\0';
    return 0;
}

// Every table path exists but /etc/my.cnf and /etc/ld.so.preload, inode numbers 100 and up.
bool LookupInode(const char *path, FileWatchInode *inode, const void **fileSystem)
{
    static const char *const kFiles[] = {"/etc", "/etc/passwd", "/etc/shadow", "/etc/audit",
                                         "/etc/audit/audit.rules"};
    for (size_t i = 0; i < sizeof(kFiles) / sizeof(kFiles[0]); i++) {
        if (std::strcmp(path, kFiles[i]) == 0) {
            *inode = FileWatchInode{100 + i, 0, 0100644, 0, 0};
            *fileSystem = &g_FileSystem;
            return true;
        }
    }
    return false;
}

const FileWatchOps kOps = {ResolveDirectory, LookupInode};

struct Table {
    Table()
    {
        DebugHeapInit();
        if (FileWatchTable_Init(&kOps) != 0)
            std::abort();
    }
    ~Table() { FileWatchTable_Exit(); }
};

void BM_LookupUnwatched(benchmark::State &state)
{
    Table table;
    uint64_t number = 5000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(FileWatch_GetByInode(number, 0));
        // Numbers of files no watch is bound to.
        number = 0x1000 + ((number + 1) & 0xFFFF);
    }
}

void BM_LookupWatched(benchmark::State &state)
{
    Table table;
    for (auto _ : state) {
        FileWatch *watch = FileWatch_GetByInode(101, 0);
        benchmark::DoNotOptimize(watch);
        FileWatch_Put(watch);
    }
}

void BM_ReadLockReference(benchmark::State &state)
{
    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
    for (auto _ : state) {
        pthread_rwlock_rdlock(&lock);
        benchmark::ClobberMemory();
        pthread_rwlock_unlock(&lock);
    }
}

} // namespace

BENCHMARK(BM_LookupUnwatched);
BENCHMARK(BM_LookupWatched);
BENCHMARK(BM_ReadLockReference);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RunBenchmarks([](const RatioReporter &reporter) {
        reporter.PrintRatio("unwatched lookup / read lock", kUnwatched, kReadLock);
        reporter.PrintRatio("watched lookup / read lock", kWatched, kReadLock);
        reporter.PrintLine("unwatched lookup %.1f ns per file access (target: under 20 ns)\n",
                           reporter.RealTime(kUnwatched));
    });
    return 0;
}
