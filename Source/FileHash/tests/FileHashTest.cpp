// The file hash component against the system's own digest tools, its one-pass feeding, and its
// refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ComponentFactory.h"
#include "DigestText.h"
#include "DynamicLibraries.h"
#include "FileHash.h"
#include "HashAlgorithm.h"
#include "ObjectLifetime.h"
#include "Rtl.h"
#include "TestComponentManager.h"
#include "TraceLogTest.h"

namespace {

// The first word the tool prints for the file.
std::string ToolDigest(const char *tool, const std::string &path)
{
    // The quotes keep the shell from splitting the path; they suffice because the tests build
    // their paths from a fixed directory pattern and plain names.
    std::string command = std::string(tool) + " '" + path + "'";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "";
    }
    char line[256] = {};
    std::string digest = std::fgets(line, sizeof(line), pipe) != nullptr ? std::string(line) : "";
    pclose(pipe);
    // The tools print the digest, spaces and then the path, so the text before the first space is
    // the digest.
    return digest.substr(0, digest.find(' '));
}

// Records the size of every piece it is fed and passes it on to a real hasher.
class PieceRecorder : public Implements<IHashAlgorithm2> {
public:
    // The vector is borrowed and has to outlive the recorder. Several recorders may share one,
    // which then shows the order in which they were fed.
    explicit PieceRecorder(std::vector<uint32_t> *pieces) : ObjectBase(nullptr), m_Pieces(pieces) {}

    STATUS Initialize(uint32_t algorithm) override { return m_Real->Initialize(algorithm); }
    STATUS GetHashLength(uint32_t *length) override { return m_Real->GetHashLength(length); }
    STATUS CalculateHash(const CountedBuffer *buffer, CountedBuffer **result) override
    {
        return m_Real->CalculateHash(buffer, result);
    }
    STATUS Update(const CountedBuffer *buffer) override
    {
        // Noted before the real hasher runs, so a piece it refuses is recorded too.
        m_Pieces->push_back(buffer->Length);
        return m_Real->Update(buffer);
    }
    STATUS Finalize(CountedBuffer **result) override { return m_Real->Finalize(result); }

private:
    ~PieceRecorder() override { m_Real->Release(); }

    // Created with one reference of its own, which the destructor gives back; otherwise the live
    // object check in TearDown would fail.
    HashAlgorithm *m_Real = new HashAlgorithm(nullptr);
    std::vector<uint32_t> *m_Pieces;
};

// Gives each test a private directory and a component manager that supplies the hashers, and
// checks afterwards that no counted object is left alive.
class FileHashTest : public TraceLogTest {
protected:
    // HashAlgorithm needs the OpenSSL functions loaded before its first use, so they are loaded
    // once for the whole suite and closed after its last test.
    static void SetUpTestSuite()
    {
        TraceLogTest::SetUpTestSuite();
        ASSERT_EQ(DlopenLibSSL(), STATUS_SUCCESS);
    }
    static void TearDownTestSuite() { CloseDynamicLibraries(); }

    void SetUp() override
    {
        TraceLogTest::SetUp();
        // mkdtemp writes the chosen name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char directory[] = "/tmp/filehash.XXXXXX";
        ASSERT_NE(mkdtemp(directory), nullptr);
        m_Directory = directory;
        // Counted before the manager exists, so the count can match again only after TearDown has
        // released the manager.
        m_LiveAtStart = GetLiveObjectCount();
        m_Manager = new TestComponentManager();
        // FileHash asks for its hashers by this class number, so a test can register another
        // factory under it to watch or replace them.
        m_Manager->Register(CLSID_HashAlgorithm, PlainFactory<HashAlgorithm>);
    }
    void TearDown() override
    {
        m_Manager->Release();
        EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart) << "an object outlived its test";
        std::system(("rm -rf '" + m_Directory + "'").c_str());
        TraceLogTest::TearDown();
    }

    // The query takes a reference of its own, so after the first one is released the returned
    // interface holds the only one. The test has to release it.
    IFileHash *NewHasher()
    {
        IObject *object = nullptr;
        EXPECT_EQ(PlainFactory<FileHash>(nullptr, &object), STATUS_SUCCESS);
        IFileHash *hasher = nullptr;
        EXPECT_EQ(QueryInterfaceAs(object, &hasher), STATUS_SUCCESS);
        object->Release();
        return hasher;
    }

    // A file of the size whose bytes follow a pattern that changes within every page.
    std::string WriteFile(const std::string &name, size_t size)
    {
        std::string path = m_Directory + "/" + name;
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; i++) {
            // Byte 0 is 1 and byte 4096 is 8: the first product is a multiple of 256 there, and
            // the page term adds 7. Neighbouring pages therefore differ, and a page fed twice or
            // out of order changes the digest.
            bytes[i] = uint8_t(i * 131 + (i >> 12) * 7 + 1);
        }
        FILE *file = std::fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        // An empty vector may have a null data pointer, so nothing is written for size 0; the file
        // is still created, as the empty file case needs.
        if (size != 0) {
            EXPECT_EQ(std::fwrite(bytes.data(), 1, size, file), size);
        }
        std::fclose(file);
        return path;
    }

    // Widens the path byte by byte, which is right for ASCII only. The lengths are in bytes, not
    // characters: a path of 20 characters has a length of 40.
    static STATUS HashByPath(IFileHash *hasher, const std::string &path, CountedBuffer **result)
    {
        std::u16string wide(path.begin(), path.end());
        UNICODE_STRING text{USHORT(wide.size() * 2), USHORT(wide.size() * 2), wide.data()};
        return hasher->CalculateFileHashByPath(&text, FILE_HASH_WHOLE_FILE, result);
    }

    // Returns an empty string when there is no digest; otherwise it frees the copy that
    // GetHashResult made once the hex text is built.
    static std::string Result(IFileHash *hasher, uint32_t algorithm)
    {
        CountedBuffer *digest = nullptr;
        if (QV_FAILED(hasher->GetHashResult(algorithm, &digest))) {
            return "";
        }
        std::string hex = Hex(digest);
        FreePool(digest, COUNTED_BUFFER_TAG);
        return hex;
    }

    std::string m_Directory;
    TestComponentManager *m_Manager = nullptr;
    int32_t m_LiveAtStart = 0;
};

TEST_F(FileHashTest, ThreeDigestsInOnePassMatchTheSystemTools)
{
    // The sizes surround the edge of a 4096-byte page: a lone byte, one byte short, exactly one
    // page and one byte over. The last, 1 MiB and a byte, takes 257 such pieces and ends in a
    // piece of 1.
    for (size_t size : {size_t(1), size_t(4095), size_t(4096), size_t(4097), size_t((1 << 20) + 1)}) {
        SCOPED_TRACE(size);
        const std::string path = WriteFile("file-" + std::to_string(size), size);
        IFileHash *hasher = NewHasher();
        ASSERT_EQ(hasher->AddHashAlgorithm(PLAIN_HASH_MD5), STATUS_SUCCESS);
        ASSERT_EQ(hasher->AddHashAlgorithm(PLAIN_HASH_SHA1), STATUS_SUCCESS);
        ASSERT_EQ(hasher->AddHashAlgorithm(PLAIN_HASH_SHA256), STATUS_SUCCESS);
        // With three algorithms the result pointer has to be null; the digests are fetched one by
        // one afterwards.
        ASSERT_EQ(HashByPath(hasher, path, nullptr), STATUS_SUCCESS) << TraceLog();
        EXPECT_EQ(Result(hasher, PLAIN_HASH_MD5), ToolDigest("md5sum", path));
        EXPECT_EQ(Result(hasher, PLAIN_HASH_SHA1), ToolDigest("sha1sum", path));
        EXPECT_EQ(Result(hasher, PLAIN_HASH_SHA256), ToolDigest("sha256sum", path));
        hasher->Release();
    }
}

TEST_F(FileHashTest, OneAlgorithmHandsOutItsDigestDirectlyAndOnAnOpenDescriptor)
{
    const std::string path = WriteFile("direct", 5000);
    IFileHash *hasher = NewHasher();
    ASSERT_EQ(hasher->AddHashAlgorithm(PLAIN_HASH_SHA256), STATUS_SUCCESS);
    ASSERT_EQ(hasher->AddHashAlgorithm(PLAIN_HASH_SHA256), STATUS_SUCCESS);
    // Adding it twice took one slot: two more algorithms still fit, a fourth does not.
    ASSERT_EQ(hasher->AddHashAlgorithm(PLAIN_HASH_MD5), STATUS_SUCCESS);
    ASSERT_EQ(hasher->AddHashAlgorithm(PLAIN_HASH_SHA1), STATUS_SUCCESS);
    // No slot holds 7 and none is empty, so the call fails before a hasher is created and before
    // the number itself could be judged.
    EXPECT_EQ(hasher->AddHashAlgorithm(7), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Logged("All hasher slots are full, should never happen!"));
    hasher->Release();

    // A fresh hasher is needed because a direct result is allowed with one algorithm only, and the
    // first one now holds three.
    hasher = NewHasher();
    ASSERT_EQ(hasher->AddHashAlgorithm(PLAIN_HASH_SHA256), STATUS_SUCCESS);
    int descriptor = open(path.c_str(), O_RDONLY);
    ASSERT_GE(descriptor, 0);
    CountedBuffer *digest = nullptr;
    // The 5000 bytes span two pieces on 4096-byte pages, 4096 and 904, so the direct digest also
    // covers a partial last piece.
    ASSERT_EQ(hasher->CalculateFileHash(descriptor, FILE_HASH_WHOLE_FILE, &digest), STATUS_SUCCESS);
    close(descriptor);
    EXPECT_EQ(Hex(digest), ToolDigest("sha256sum", path));
    FreePool(digest, COUNTED_BUFFER_TAG);
    hasher->Release();
}

TEST_F(FileHashTest, FeedsEveryAlgorithmThePageSizedPiecesInTurn)
{
    std::vector<uint32_t> pieces;
    // Each algorithm added from here on gets its own recorder, and all of them write to the one
    // vector.
    m_Manager->Register(CLSID_HashAlgorithm, [&pieces](ComponentContext *, IObject **object) {
        *object = new PieceRecorder(&pieces);
        return STATUS_SUCCESS;
    });
    const std::string path = WriteFile("pieces", 4097);
    IFileHash *hasher = NewHasher();
    ASSERT_EQ(hasher->AddHashAlgorithm(PLAIN_HASH_MD5), STATUS_SUCCESS);
    ASSERT_EQ(hasher->AddHashAlgorithm(PLAIN_HASH_SHA256), STATUS_SUCCESS);
    ASSERT_EQ(HashByPath(hasher, path, nullptr), STATUS_SUCCESS);
    const uint32_t page = uint32_t(sysconf(_SC_PAGESIZE));
    ASSERT_EQ(page, 4096u) << "the expectation below is written for 4096-byte pages";
    // Both hashers get the first page before either gets the last byte. Hashing the file once per
    // algorithm would record 4096, 1, 4096, 1 instead.
    EXPECT_EQ(pieces, (std::vector<uint32_t>{4096, 4096, 1, 1}));
    EXPECT_EQ(Result(hasher, PLAIN_HASH_SHA256), ToolDigest("sha256sum", path));
    hasher->Release();
}

// One request that CalculateFileHash turns down, with the status and the log line that identify
// the check it ended at.
struct Refusal {
    const char *Name;
    std::vector<uint32_t> Algorithms;
    size_t Size;       // of the file hashed
    uint32_t HashType; // asked for
    bool DirectResult; // with a result pointer
    STATUS Expected;
    const char *Message; // the failure's line
};

class FileHashRefusals : public FileHashTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(FileHashRefusals, StatusAndMessage)
{
    const Refusal &c = GetParam();
    const std::string path = WriteFile("refused", c.Size);
    IFileHash *hasher = NewHasher();
    for (uint32_t algorithm : c.Algorithms) {
        ASSERT_EQ(hasher->AddHashAlgorithm(algorithm), STATUS_SUCCESS);
    }
    int descriptor = open(path.c_str(), O_RDONLY);
    ASSERT_GE(descriptor, 0);
    // Starts as null because a refused call returns without writing to the result pointer; the
    // check after the call relies on that.
    CountedBuffer *digest = nullptr;
    EXPECT_EQ(hasher->CalculateFileHash(descriptor, c.HashType, c.DirectResult ? &digest : nullptr),
              c.Expected);
    close(descriptor);
    EXPECT_EQ(digest, nullptr);
    EXPECT_TRUE(Logged(c.Message)) << TraceLog();
    hasher->Release();
}

// The cases follow the order of the checks in CalculateFileHash, and each passes the checks before
// its own. The empty file passes the size limit too and fails only when mmap is given a length of
// 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileHashRefusals,
    ::testing::Values(
        Refusal{
            "hash_type_2", {PLAIN_HASH_SHA256}, 10, 2, false, STATUS_INVALID_PARAMETER, "Bad hash type: 2"},
        Refusal{"no_algorithm",
                {},
                10,
                1,
                false,
                STATUS_UNSUCCESSFUL,
                "CalculateFileHash called without adding hash algorithm"},
        Refusal{"direct_result_of_two",
                {PLAIN_HASH_MD5, PLAIN_HASH_SHA256},
                10,
                1,
                true,
                STATUS_INVALID_PARAMETER,
                "HashValue parameter not valid with multiple hash algorithms."},
        Refusal{"empty_file",
                {PLAIN_HASH_SHA256},
                0,
                1,
                false,
                STATUS_UNSUCCESSFUL,
                "Couldn't mmap file: ERRNO=22 (Invalid argument)"}),
    [](const auto &info) { return std::string(info.param.Name); });

TEST_F(FileHashTest, AFileBeyondTwoGigabytesIsRefusedBeforeItIsMapped)
{
    const std::string path = m_Directory + "/sparse";
    // Opened for writing because ftruncate needs it. Extending the file this way writes no data,
    // so the test takes almost no disk space.
    int descriptor = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(ftruncate(descriptor, off_t(0x80000000)), 0) << "a sparse file of 2 GiB + 1 byte";
    IFileHash *hasher = NewHasher();
    ASSERT_EQ(hasher->AddHashAlgorithm(PLAIN_HASH_SHA256), STATUS_SUCCESS);
    // The size 0x80000000 is one more than the limit 0x7FFFFFFF, so this is the smallest size
    // refused.
    EXPECT_EQ(hasher->CalculateFileHash(descriptor, FILE_HASH_WHOLE_FILE, nullptr), STATUS_SECTION_TOO_BIG);
    EXPECT_TRUE(Logged("File way too big to hash!"));
    close(descriptor);
    hasher->Release();
}

TEST_F(FileHashTest, ResultsOnlyForAlgorithmsThatWereAddedAndHashed)
{
    const std::string path = WriteFile("results", 100);
    IFileHash *hasher = NewHasher();
    ASSERT_EQ(hasher->AddHashAlgorithm(PLAIN_HASH_SHA1), STATUS_SUCCESS);
    CountedBuffer *digest = nullptr;
    // The slot exists but has no digest until a run has finished, so the lookup passes over it.
    EXPECT_EQ(hasher->GetHashResult(PLAIN_HASH_SHA1, &digest), STATUS_NO_MORE_ENTRIES) << "not hashed yet";
    ASSERT_EQ(HashByPath(hasher, path, nullptr), STATUS_SUCCESS);
    // The run before this filled only the SHA-1 slot; MD5 was never added, so no slot matches.
    EXPECT_EQ(hasher->GetHashResult(PLAIN_HASH_MD5, &digest), STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(digest, nullptr);
    EXPECT_TRUE(Logged("Couldn't find hash with alg id 1"));
    EXPECT_EQ(Result(hasher, PLAIN_HASH_SHA1), ToolDigest("sha1sum", path));

    UNICODE_STRING missing = RtlConstantString(u"/tmp/no/such/file");
    // The open fails before the hash type or the algorithms are looked at, so the system's error
    // reaches the log.
    EXPECT_EQ(hasher->CalculateFileHashByPath(&missing, FILE_HASH_WHOLE_FILE, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Logged("Couldn't open file: ERRNO=2 (No such file or directory)")) << TraceLog();
    void *other = nullptr;
    // The hashers are internal to the component: asking the file hasher for their interface is
    // refused rather than passed on to a slot.
    EXPECT_EQ(hasher->QueryInterface(IID_IHashAlgorithm2, &other), STATUS_NOT_SUPPORTED);
    hasher->Release();
}

} // namespace
