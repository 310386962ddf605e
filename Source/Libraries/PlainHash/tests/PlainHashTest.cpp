// PlainHash against md5sum, sha1sum and sha256sum over the same bytes, and its context rules and
// failure paths (library calls replaced in the loaded table by failing ones).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "DynamicLibraries.h"
#include "FileReadBack.h"
#include "PlainHash.h"
#include "Pool.h"
#include "PrivateMounts.h"
#include "Trace.h"

namespace {

// One row per supported algorithm: its number, the command-line tool used as an independent
// reference, and the digest length in bytes.
struct Algorithm {
    uint32_t Number;
    const char *Oracle;
    uint32_t Length;
};

const Algorithm ALGORITHMS[] = {
    {PLAIN_HASH_MD5, "md5sum", 16}, {PLAIN_HASH_SHA1, "sha1sum", 20}, {PLAIN_HASH_SHA256, "sha256sum", 32}};

// Lowercase with the high nibble first, to match the tools' output: byte 0xD4 gives "d4".
std::string Hex(const uint8_t *bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; i++) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The digest the coreutils tool gives for these bytes.
std::string OracleDigest(const char *tool, const std::vector<uint8_t> &bytes)
{
    // mkstemp replaces the X characters in place, so this must be a writable array; afterwards it
    // holds the name of the created file.
    char path[] = "/tmp/plainhash-XXXXXX";
    int file = mkstemp(path);
    EXPECT_GE(file, 0);
    EXPECT_EQ(write(file, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(file);
    std::string command = std::string(tool) + " " + path;
    FILE *pipe = popen(command.c_str(), "r");
    char line[256] = {};
    EXPECT_NE(std::fgets(line, sizeof(line), pipe), nullptr);
    pclose(pipe);
    unlink(path);
    std::string text(line);
    // The tools print the digest, a space and then the file name, so the digest is the text before
    // the first space.
    return text.substr(0, text.find(' '));
}

// Feeds the bytes in pieces of the given sizes (cycled), the last piece through CalculateHash.
std::string Digest(uint32_t algorithm, const std::vector<uint8_t> &bytes, const std::vector<size_t> &pieces)
{
    PlainHash hash;
    EXPECT_EQ(hash.Initialize(algorithm), STATUS_SUCCESS);
    size_t offset = 0;
    // Runs while more bytes remain than the next piece takes, so the last piece may be short, or
    // empty for empty input. With 65 bytes and pieces {1, 0, 63, 7, 130, 4096}, Update gets 1, 0
    // and 63 bytes and the remaining 1 byte goes to CalculateHash. The list must not be empty, and
    // for non-empty input it needs a non-zero size or the loop would not end.
    for (size_t i = 0; bytes.size() - offset > pieces[i % pieces.size()]; i++) {
        size_t size = pieces[i % pieces.size()];
        // The cast is needed because CountedBuffer holds a non-const pointer; hashing only reads
        // the bytes.
        CountedBuffer piece{uint32_t(size), const_cast<uint8_t *>(bytes.data()) + offset};
        EXPECT_EQ(hash.Update(&piece), STATUS_SUCCESS);
        offset += size;
    }
    CountedBuffer last{uint32_t(bytes.size() - offset), const_cast<uint8_t *>(bytes.data()) + offset};
    CountedBuffer *digest = nullptr;
    EXPECT_EQ(hash.CalculateHash(&last, &digest), STATUS_SUCCESS);
    // EXPECT_EQ records a failure but carries on, so a null digest must be caught before it is
    // dereferenced. The marker cannot equal a real digest.
    if (digest == nullptr) {
        return "<none>";
    }
    std::string text = Hex(digest->Data, digest->Length);
    FreePool(digest, COUNTED_BUFFER_TAG);
    return text;
}

// Repeatable pseudo-random bytes: the standard fixes the mt19937 sequence for a given seed, so a
// failing input can be produced again.
std::vector<uint8_t> Bytes(size_t length, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(length);
    for (uint8_t &byte : bytes) {
        byte = uint8_t(random());
    }
    return bytes;
}

// Loads the library table once for the suite and restores it after each test, so a test may
// replace entries of g_OpenSsl. Tests that compare trace messages call SkipWithoutTrace first; the
// others do not depend on the private log mount.
class PlainHashTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Mounted before the log is opened, so that the log file is created on the private file
        // system. A failed mount is only remembered in s_Traced, because the digest tests can run
        // without it.
        s_Traced = PrivateMounts::MountTmpfsOnce({"/var/log"});
        if (s_Traced) {
            OpenDebugLog();
        }
        ASSERT_EQ(InitializeDynamicLibraries(), STATUS_SUCCESS);
    }

    static void TearDownTestSuite() { CloseDynamicLibraries(); }

    // Copies the whole table, so that TearDown can undo any replaced entry before the next test
    // uses it.
    void SetUp() override { g_Loaded = g_OpenSsl; }

    void TearDown() override
    {
        g_OpenSsl = g_Loaded;
        PoolFaults::Reset();
    }

    // The trace messages written since the last call.
    std::vector<std::string> TakeTrace()
    {
        std::vector<std::string> all = PrivateMounts::ReadTraceMessages(TRACE_AGENT_LOG_PATH);
        // The min keeps the start iterator in range should the log hold fewer messages than were
        // seen before.
        std::vector<std::string> fresh(all.begin() + std::min(m_TraceSeen, all.size()), all.end());
        m_TraceSeen = all.size();
        return fresh;
    }

    void SkipWithoutTrace()
    {
        if (!s_Traced) {
            GTEST_SKIP() << "needs root for a private /var/log";
        }
        // Passes over the messages of earlier tests: each test has a new fixture object whose
        // m_TraceSeen starts at 0, while the log keeps growing.
        TakeTrace();
    }

    // Static because SetUpTestSuite fills it before a fixture object exists.
    static inline bool s_Traced = false;
    static inline OpenSslFunctions g_Loaded;
    size_t m_TraceSeen = 0;
};

TEST_F(PlainHashTest, DigestsMatchTheCoreutilsTools)
{
    // The lengths sit around the edges of the 64-byte block. Padding adds one marker byte and an
    // 8-byte length, so 55 bytes still fit in one block (55 + 1 + 8 = 64) while 56 need a second;
    // 64 and 65 are a full block and one byte more.
    const std::vector<std::vector<uint8_t>> inputs = {
        {}, {'a', 'b', 'c'}, Bytes(55, 1), Bytes(56, 2), Bytes(64, 3), Bytes(65, 4), Bytes(1 << 20, 5)};
    for (const Algorithm &algorithm : ALGORITHMS) {
        for (const std::vector<uint8_t> &input : inputs) {
            std::string expected = OracleDigest(algorithm.Oracle, input);
            // Two hexadecimal digits per byte. Stopping here keeps a tool that gave no usable
            // output from being reported as a wrong digest.
            ASSERT_EQ(expected.size(), 2 * algorithm.Length);
            SCOPED_TRACE(std::string(algorithm.Oracle) + " of " + std::to_string(input.size()) + " bytes");
            // With one piece of the full size the loop in Digest does not run, and CalculateHash
            // gets all the bytes at once.
            EXPECT_EQ(Digest(algorithm.Number, input, {input.size()}), expected);
            // Pieces that straddle the 64-byte blocks, including empty ones.
            EXPECT_EQ(Digest(algorithm.Number, input, {1, 0, 63, 7, 130, 4096}), expected);
        }
    }
}

TEST_F(PlainHashTest, KnownVectors)
{
    const std::vector<uint8_t> abc = {'a', 'b', 'c'};
    // Fixed digests, so this test does not depend on the command-line tools. The input is empty
    // here, so the piece size 1 is not reached.
    EXPECT_EQ(Digest(PLAIN_HASH_MD5, {}, {1}), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Digest(PLAIN_HASH_SHA256, abc, {3}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Digest(PLAIN_HASH_SHA1, abc, {3}), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_F(PlainHashTest, LengthFollowsTheSelectedAlgorithm)
{
    for (const Algorithm &algorithm : ALGORITHMS) {
        PlainHash hash;
        // A value that no algorithm gives, so reading 0 below proves that GetHashLength wrote it.
        uint32_t length = 99;
        EXPECT_EQ(hash.GetHashLength(&length), STATUS_SUCCESS);
        EXPECT_EQ(length, 0u);
        ASSERT_EQ(hash.Initialize(algorithm.Number), STATUS_SUCCESS);
        EXPECT_EQ(hash.GetHashLength(&length), STATUS_SUCCESS);
        EXPECT_EQ(length, algorithm.Length);
        hash.Reset();
        EXPECT_EQ(hash.GetHashLength(&length), STATUS_SUCCESS);
        EXPECT_EQ(length, 0u);
    }
}

TEST_F(PlainHashTest, UnknownAlgorithmLeavesTheContextUnselected)
{
    SkipWithoutTrace();
    // PLAIN_HASH_NONE itself, the first number past the known ones, and the largest uint32_t.
    for (uint32_t number : {0u, 4u, 0xFFFFFFFFu}) {
        PlainHash hash;
        EXPECT_EQ(hash.Initialize(number), STATUS_UNSUCCESSFUL) << number;
        EXPECT_EQ(hash.Algorithm, uint32_t(PLAIN_HASH_NONE));
        // Exactly one message, because Initialize returns before InitializeHash is tried.
        EXPECT_EQ(TakeTrace(), std::vector<std::string>{"SelectAlgorithm failed: STATUS=0xC0000001"});
        // Still usable once a known one is asked for.
        EXPECT_EQ(hash.Initialize(PLAIN_HASH_SHA1), STATUS_SUCCESS);
    }
}

TEST_F(PlainHashTest, InitializeOnASelectedContextRestartsItsOwnAlgorithm)
{
    PlainHash hash;
    ASSERT_EQ(hash.Initialize(PLAIN_HASH_MD5), STATUS_SUCCESS);
    uint8_t noise[] = "some bytes fed before the restart";
    CountedBuffer before{sizeof(noise), noise};
    ASSERT_EQ(hash.Update(&before), STATUS_SUCCESS);
    ASSERT_EQ(hash.Initialize(PLAIN_HASH_SHA256), STATUS_SUCCESS);
    EXPECT_EQ(hash.Algorithm, uint32_t(PLAIN_HASH_MD5));
    uint8_t abc[] = {'a', 'b', 'c'};
    CountedBuffer input{3, abc};
    CountedBuffer *digest = nullptr;
    ASSERT_EQ(hash.CalculateHash(&input, &digest), STATUS_SUCCESS);
    // The MD5 digest of "abc" alone: the request for SHA-256 did not change the algorithm, and the
    // restart discarded the noise.
    EXPECT_EQ(Hex(digest->Data, digest->Length), "900150983cd24fb0d6963f7d28e17f72");
    FreePool(digest, COUNTED_BUFFER_TAG);
}

TEST_F(PlainHashTest, ADamagedAlgorithmFieldFailsEveryOperation)
{
    SkipWithoutTrace();
    PlainHash hash;
    // Set by hand, since Initialize would refuse 7. Being non-zero, it makes Initialize skip the
    // selection and fail in InitializeHash instead.
    hash.Algorithm = 7;
    // A plausible length, so Finalize has to refuse because of Algorithm and not because of
    // HashLength.
    hash.HashLength = 32;
    uint8_t byte = 0;
    CountedBuffer input{1, &byte};
    CountedBuffer earlier{};
    // Starts out non-null, so the null checked below must have been written by Finalize.
    CountedBuffer *digest = &earlier;
    EXPECT_EQ(hash.Initialize(PLAIN_HASH_SHA256), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(hash.Update(&input), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(hash.Finalize(&digest), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(digest, nullptr);
    // Initialize did not select this number itself, so its failure does not reset the context.
    EXPECT_EQ(hash.Algorithm, 7u);
    EXPECT_EQ(TakeTrace(), (std::vector<std::string>{"InitializeHash failed: STATUS=0xC0000001",
                                                     "UpdateHash failed: STATUS=0xC0000001",
                                                     "FinishHash failed: STATUS=0xC0000001"}));
    // An unselected context has nothing to feed or finish either.
    hash.Reset();
    EXPECT_EQ(hash.Update(&input), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(hash.Finalize(&digest), STATUS_UNSUCCESSFUL);
}

// Has the same signature as the OpenSSL function it replaces, as do the two below, so it can be
// assigned to the table entry.
int FailingInit(SHA256_CTX *)
{
    return 0;
}

int FailingUpdate(SHA256_CTX *, const void *, size_t)
{
    return 0;
}

// Any value but 1 is a failure, not only 0.
int FailingFinal(unsigned char *, SHA256_CTX *)
{
    return 2;
}

// The table is restored between the parts, so that only one library function fails at a time.
TEST_F(PlainHashTest, LibraryFailuresAreReportedAsResourceShortage)
{
    SkipWithoutTrace();
    uint8_t abc[] = {'a', 'b', 'c'};
    CountedBuffer input{3, abc};
    CountedBuffer *digest = nullptr;

    // A failing start unselects what the same call selected...
    g_OpenSsl.SHA256_Init = FailingInit;
    PlainHash hash;
    EXPECT_EQ(hash.Initialize(PLAIN_HASH_SHA256), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(hash.Algorithm, uint32_t(PLAIN_HASH_NONE));
    EXPECT_EQ(hash.HashLength, 0u);
    // ...but not an algorithm selected before.
    g_OpenSsl = g_Loaded;
    // A successful start first, so that the failing one below finds an algorithm already selected.
    ASSERT_EQ(hash.Initialize(PLAIN_HASH_SHA256), STATUS_SUCCESS);
    g_OpenSsl.SHA256_Init = FailingInit;
    EXPECT_EQ(hash.Initialize(PLAIN_HASH_SHA256), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(hash.Algorithm, uint32_t(PLAIN_HASH_SHA256));
    EXPECT_EQ(TakeTrace(), (std::vector<std::string>{"InitializeHash failed: STATUS=0xC000009A",
                                                     "InitializeHash failed: STATUS=0xC000009A"}));

    g_OpenSsl = g_Loaded;
    ASSERT_EQ(hash.Initialize(PLAIN_HASH_SHA256), STATUS_SUCCESS);
    g_OpenSsl.SHA256_Update = FailingUpdate;
    EXPECT_EQ(hash.CalculateHash(&input, &digest), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(digest, nullptr);
    // One message comes from Update and one from CalculateHash, with the same text.
    EXPECT_EQ(TakeTrace(), (std::vector<std::string>{"UpdateHash failed: STATUS=0xC000009A",
                                                     "UpdateHash failed: STATUS=0xC000009A"}));

    // The digest buffer of a failed finish is freed (the leak checker of the sanitizer build
    // would report it otherwise).
    g_OpenSsl = g_Loaded;
    ASSERT_EQ(hash.Initialize(PLAIN_HASH_SHA256), STATUS_SUCCESS);
    g_OpenSsl.SHA256_Final = FailingFinal;
    EXPECT_EQ(hash.CalculateHash(&input, &digest), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(digest, nullptr);
    // Finalize reports the failed library call, then CalculateHash reports the failed Finalize.
    EXPECT_EQ(TakeTrace(), (std::vector<std::string>{"FinishHash failed: STATUS=0xC000009A",
                                                     "Finalize failed: STATUS=0xC000009A"}));
}

TEST_F(PlainHashTest, DigestAllocationFailure)
{
    SkipWithoutTrace();
    PlainHash hash;
    ASSERT_EQ(hash.Initialize(PLAIN_HASH_SHA256), STATUS_SUCCESS);
    PoolFaults::FailTag(COUNTED_BUFFER_TAG);
    CountedBuffer *digest = nullptr;
    EXPECT_EQ(hash.Finalize(&digest), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(digest, nullptr);
    std::vector<std::string> trace = TakeTrace();
    // Searched for instead of comparing the whole trace, so other messages may appear beside it;
    // 32 is the SHA-256 digest length.
    EXPECT_NE(std::find(trace.begin(), trace.end(), "Memory allocation failed: 32"), trace.end())
        << ::testing::PrintToString(trace);
}

} // namespace
