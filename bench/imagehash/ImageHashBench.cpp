// The image hash cache over a digest that reads the image the way the module does: 4 KiB chunks
// from the file, each fed to md5 and sha256. A get whose change time moved hashes the whole
// file; its time against EVP_Digest md5 and sha256 of the same bytes already in memory shows
// what the chunked loop costs. A get of an unchanged image is the lookup every repeated exec
// pays.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <openssl/evp.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "BenchRatios.h"
#include "image_hash_cache.h"

namespace {

// Holds the same bytes in two places: main fills g_Image, writes it to a temporary file behind
// g_File, then hands kOps to the cache and initialises it before the benchmarks run. GetAndPut
// asks the cache for a hash, and the cache reaches ComputeChunked through kOps when it must
// compute one. CacheCold forces that in its iterations, CacheWarm gets the image once before
// timing, and EvpDigests works on g_Image without the cache.
constexpr size_t kChunk = 4096;
std::vector<uint8_t> g_Image;
int g_File = -1;

struct ChunkedDigest {
    EVP_MD_CTX *Md5 = EVP_MD_CTX_new();
    EVP_MD_CTX *Sha256 = EVP_MD_CTX_new();
    ~ChunkedDigest()
    {
        EVP_MD_CTX_free(Md5);
        EVP_MD_CTX_free(Sha256);
    }
};

int ComputeChunked(const void *file, uint8_t *md5, uint8_t *sha256)
{
    int fd = *static_cast<const int *>(file);
    ChunkedDigest digest;
    uint8_t chunk[kChunk];
    off_t position = 0;
    ssize_t read = 0;

    if (EVP_DigestInit_ex(digest.Md5, EVP_md5(), nullptr) != 1 ||
        EVP_DigestInit_ex(digest.Sha256, EVP_sha256(), nullptr) != 1) {
        return -1;
    }
    // The write in main leaves the descriptor's offset at the end of the file, where a plain read
    // would return 0 at once; pread takes its own position, so each call starts from byte 0. An 8
    // MiB image takes 2,048 full chunks and one more read that returns 0.
    while ((read = pread(fd, chunk, kChunk, position)) > 0) {
        if (EVP_DigestUpdate(digest.Md5, chunk, size_t(read)) != 1 ||
            EVP_DigestUpdate(digest.Sha256, chunk, size_t(read)) != 1) {
            return -1;
        }
        position += read;
    }
    // The loop ends both at the end of the file (0) and on a failed read (-1); without this test
    // the digest of a partly read image would pass for the whole.
    if (read < 0 || EVP_DigestFinal_ex(digest.Md5, md5, nullptr) != 1 ||
        EVP_DigestFinal_ex(digest.Sha256, sha256, nullptr) != 1) {
        return -1;
    }
    return 0;
}

int NoCrypto()
{
    return 0;
}

void NoPut() {}

const ImageHashOps kOps = {NoCrypto, NoPut, ComputeChunked};

void GetAndPut(benchmark::State &state, ImageFile *image)
{
    ImageHashHold hold;
    if (ImageHashCache_GetImageHash(image, &hold) != 0) {
        state.SkipWithError("get failed");
        return;
    }
    benchmark::DoNotOptimize(hold.Hash->Sha256[0]);
    ImageHashCache_PutImageHash(&hold);
}

void CacheCold(benchmark::State &state)
{
    ImageFile image = {&g_File, 1, 100, {1, 0, 1, 0, 1, 0}};
    for (auto _ : state) {
        image.Version.ChangeNanoseconds++; // the file changed: hashed again
        GetAndPut(state, &image);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_Image.size()));
}

void CacheWarm(benchmark::State &state)
{
    ImageFile image = {&g_File, 1, 200, {1, 0, 1, 0, 1, 0}};
    // Done before the timed loop, so the first hash of this image is not measured.
    GetAndPut(state, &image);
    for (auto _ : state) {
        GetAndPut(state, &image);
    }
}

void EvpDigests(benchmark::State &state)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        if (EVP_Digest(g_Image.data(), g_Image.size(), digest, nullptr, EVP_md5(), nullptr) != 1 ||
            EVP_Digest(g_Image.data(), g_Image.size(), digest, nullptr, EVP_sha256(), nullptr) != 1) {
            state.SkipWithError("EVP_Digest failed");
            return;
        }
        benchmark::DoNotOptimize(digest[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_Image.size()));
}

} // namespace

int main(int argc, char **argv)
{
    g_Image.resize(ShortBenchRun() ? (8u << 20) : (100u << 20));
    for (size_t i = 0; i < g_Image.size(); i++) {
        // The product alone repeats every 256 bytes and would make the 4 KiB chunks identical;
        // adding the chunk number shifts each from the one before: byte 0 is 0, byte 4096 is 1.
        g_Image[i] = uint8_t(i * 131 + (i >> 12));
    }
    char path[] = "/tmp/imagehash_bench.XXXXXX";
    g_File = mkstemp(path);
    if (g_File < 0 || write(g_File, g_Image.data(), g_Image.size()) != ssize_t(g_Image.size())) {
        std::fprintf(stderr, "cannot write %s\n", path);
        return 1;
    }
    // The open descriptor keeps the bytes readable, and with the name gone no later exit leaves a
    // file behind.
    unlink(path);
    ImageHashCache_SetOps(&kOps);
    if (ImageHashCache_Init() != 0) {
        return 1;
    }
    benchmark::RegisterBenchmark("ImageHashCache/hash", CacheCold)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("EVP_Digest/md5+sha256", EvpDigests)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ImageHashCache/cached", CacheWarm);
    benchmark::Initialize(&argc, argv);
    RunBenchmarks([](const RatioReporter &reporter) {
        reporter.PrintRatio("hash loop, 4 KiB chunks from the file / EVP", "ImageHashCache/hash",
                            "EVP_Digest/md5+sha256");
    });
    ImageHashCache_Exit();
    close(g_File);
    return 0;
}
