// A PlainHash digest (initialise, feed the buffer, finalise into a new counted buffer, free it)
// against EVP_Digest of the same bytes with the same algorithm, the library's one-shot call, for
// buffers from one cache line to a megabyte. Ratios are PlainHash time / EVP time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <openssl/evp.h>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "DynamicLibraries.h"
#include "PlainHash.h"
#include "Pool.h"

namespace {

// Registers a PlainHash and an EVP_Digest benchmark for each algorithm and size, runs them over
// one shared buffer and pairs their times by name. The libraries are loaded and g_Buffer is filled
// before the run, because both loops read it directly. The names built at registration and in the
// report must agree, since that text is the only link between them.
struct DigestKind {
    const char *Name;
    uint32_t Algorithm;
    const EVP_MD *(*Evp)();
};

// Registered benchmarks keep pointers into this table until they run, so it needs static lifetime.
const DigestKind KINDS[] = {{"md5", PLAIN_HASH_MD5, EVP_md5},
                            {"sha1", PLAIN_HASH_SHA1, EVP_sha1},
                            {"sha256", PLAIN_HASH_SHA256, EVP_sha256}};

std::vector<int64_t> Sizes()
{
    if (ShortBenchRun()) {
        return {64, 4096};
    }
    return {64, 4096, 1 << 20};
}

// Holds 1 << 20 bytes, the largest entry of Sizes(); with a larger size there, both loops would
// read past its end.
std::vector<uint8_t> g_Buffer;

void PlainHashDigest(benchmark::State &state, const DigestKind *kind)
{
    CountedBuffer input{uint32_t(state.range(0)), g_Buffer.data()};
    for (auto _ : state) {
        PlainHash hash;
        CountedBuffer *digest = nullptr;
        if (QV_FAILED(hash.Initialize(kind->Algorithm)) || QV_FAILED(hash.CalculateHash(&input, &digest))) {
            state.SkipWithError("PlainHash failed");
            return;
        }
        benchmark::DoNotOptimize(digest->Data[0]);
        // Each pass gets a new digest buffer, so the free belongs in the timed loop; without it
        // memory would grow with the iterations.
        FreePool(digest, COUNTED_BUFFER_TAG);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void EvpDigest(benchmark::State &state, const DigestKind *kind)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        if (EVP_Digest(g_Buffer.data(), size_t(state.range(0)), digest, &length, kind->Evp(), nullptr) != 1) {
            state.SkipWithError("EVP_Digest failed");
            return;
        }
        benchmark::DoNotOptimize(digest[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

} // namespace

int main(int argc, char **argv)
{
    if (QV_FAILED(InitializeDynamicLibraries())) {
        std::fprintf(stderr, "cannot load OpenSSL\n");
        return 1;
    }
    g_Buffer.assign(1 << 20, 0);
    for (size_t i = 0; i < g_Buffer.size(); i++) {
        // The cast keeps the low byte: 7, 138, then 13 from 269.
        g_Buffer[i] = uint8_t(i * 131 + 7);
    }
    for (const DigestKind &kind : KINDS) {
        for (int64_t size : Sizes()) {
            benchmark::RegisterBenchmark((std::string("PlainHash/") + kind.Name).c_str(), PlainHashDigest,
                                         &kind)
                ->Arg(size);
            benchmark::RegisterBenchmark((std::string("EVP_Digest/") + kind.Name).c_str(), EvpDigest, &kind)
                ->Arg(size);
        }
    }
    benchmark::Initialize(&argc, argv);
    RunBenchmarks([](const RatioReporter &reporter) {
        for (const DigestKind &kind : KINDS) {
            for (int64_t size : Sizes()) {
                // The library appends the argument to the registered name, so md5 with size 64 is
                // looked up as PlainHash/md5/64.
                std::string suffix = std::string(kind.Name) + "/" + std::to_string(size);
                std::string what = suffix + " bytes, PlainHash / EVP_Digest";
                reporter.PrintRatio(what.c_str(), "PlainHash/" + suffix, "EVP_Digest/" + suffix);
            }
        }
    });
    CloseDynamicLibraries();
    return 0;
}
