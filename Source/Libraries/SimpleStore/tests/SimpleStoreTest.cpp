/*
 * Tests the settings store through its public calls and compares the resulting file byte by byte
 * with images built here by hand. Tests either open the store on a missing file or first place an
 * image with WriteFileBytes, then use the short helpers Set and Get. The store is global to the
 * process, so the fixture closes it after each test. The last two tests run a second process and
 * several threads against the store to exercise its two locks.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "FileReadBack.h"
#include "Pool.h"
#include "PrivateInstallRoot.h"
#include "ReleaseColumn.h"
#include "Rtl.h"
#include "SimpleStore.h"
#include "Trace.h"

namespace {

constexpr const char *kStorePath = "/opt/Veldmark/tavrinstore";
// Written out again instead of taken from SimpleStoreLayout.h, so an accidental change of the file
// format makes these tests fail.
constexpr size_t kSize = 8192;
constexpr size_t kRecord = 282;

using Image = std::vector<uint8_t>;
using PrivateMounts::ReadFileBytes;

// Writes without the store's file lock. O_TRUNC keeps the same file, so a store that is already
// open sees the new bytes through its own descriptor.
void WriteFileBytes(const Image &bytes)
{
    int fd = open(kStorePath, O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
}

// Builds images independently of the code under test.
Image EmptyImage()
{
    Image image(kSize, 0);
    // Low byte of the little-endian version word 2; the high byte is already 0.
    image[0] = 2;
    return image;
}

// Fills record n at offset 282 * n, so record 3 starts at 846. The name length needs one byte,
// being at most 22, but a data length of 256 needs both: 0 and 1. Bytes behind the name and the
// data stay untouched.
void PutRecord(Image &image, size_t n, const std::u16string &name, const std::string &data)
{
    uint8_t *record = image.data() + kRecord * n;
    record[0] = uint8_t(name.size() * 2);
    std::memcpy(record + 2, name.data(), name.size() * 2);
    record[24] = uint8_t(data.size());
    record[25] = uint8_t(data.size() >> 8);
    std::memcpy(record + 26, data.data(), data.size());
}

// Holds the text together with the UNICODE_STRING that points into it. The overloaded & lets a
// temporary be passed as &Name(u"CU"); that pointer is good only until the end of the full
// expression.
class Name {
public:
    explicit Name(std::u16string text) : m_Text(std::move(text))
    {
        // Both lengths are in bytes, two for each character: "TRACE" gives 10.
        m_String = {USHORT(m_Text.size() * 2), USHORT(m_Text.size() * 2), m_Text.data()};
    }
    // A name of an odd byte count: the first unit's bytes and one more.
    static Name OddLength(std::u16string text)
    {
        Name name(std::move(text));
        // Two characters make 4 bytes, so "AB" becomes a name of 3 bytes.
        name.m_String.Length -= 1;
        return name;
    }
    PCUNICODE_STRING operator&() const { return &m_String; }

private:
    std::u16string m_Text;
    UNICODE_STRING m_String{};
};

STATUS Set(const std::u16string &name, const std::string &value)
{
    return SetSimpleStoreValue(&Name(name), value.data(), uint32_t(value.size()));
}

// Returns an empty string for a failure as well as for an empty value; pass status where the two
// must be told apart.
std::string Get(const std::u16string &name, STATUS *status = nullptr)
{
    // As large as the largest value allowed, so a valid value is never cut short here.
    char buffer[256];
    uint32_t length = sizeof(buffer);
    STATUS result = GetSimpleStoreValue(&Name(name), buffer, &length);
    if (status != nullptr) {
        *status = result;
    }
    return QV_SUCCESS(result) ? std::string(buffer, length) : std::string();
}

class SimpleStoreTest : public PrivateMounts::PrivateInstallRootTest {
protected:
    // Closing a store that is not open does nothing, so tests that closed it themselves or never
    // opened it need no special care.
    void TearDown() override { CloseSimpleStore(); }
};

TEST_F(SimpleStoreTest, MissingFileIsCreatedEmpty)
{
    ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
    EXPECT_EQ(ReadFileBytes(kStorePath), EmptyImage());
    struct stat info {};
    ASSERT_EQ(stat(kStorePath, &info), 0);
    // Holds under a usual umask such as 022, which takes no bit away from 0640.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// Makes the allocations of the open fail one after another and checks that each failure gives its
// own status and leaves nothing half open.
TEST_F(SimpleStoreTest, AllocationFailuresAtOpenAreStatuses)
{
    // The image buffer, the path, then the path's 8-bit copy.
    const STATUS expected[] = {STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES,
                               STATUS_NO_MEMORY};
    for (size_t nth = 1; nth <= std::size(expected); nth++) {
        SCOPED_TRACE(nth);
        PoolFaults::FailNth(nth);
        EXPECT_EQ(InitializeSimpleStore(), expected[nth - 1]);
        PoolFaults::Reset();
        // The file must not exist yet, because all three allocations come before it is opened.
        EXPECT_EQ(access(kStorePath, F_OK), -1);
        STATUS status = 0;
        Get(u"TRACE", &status);
        EXPECT_LT(status, 0) << "the store stays closed";
    }
    // With the faults gone the same call succeeds, so the failed attempts left no state that
    // blocks a new one.
    EXPECT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
}

TEST_F(SimpleStoreTest, DamagedFilesAreReplacedByAnEmptyStore)
{
    struct Case {
        const char *what;
        Image bytes;
    };
    Image version3 = EmptyImage();
    version3[0] = 3;
    Image oddName = EmptyImage();
    PutRecord(oddName, 4, u"AB", "x");
    // Changes record 4's name length from 4 to 3, within the limit but odd.
    oddName[kRecord * 4] = 3;
    Image longName = EmptyImage();
    PutRecord(longName, 28, u"AB", "x");
    // 24 is even, so only the upper limit of 22 can reject it. Using record 28 also shows that the
    // check reaches the last record.
    longName[kRecord * 28] = 24;
    Image longData = EmptyImage();
    PutRecord(longData, 1, u"CU", "x");
    longData[kRecord * 1 + 24] = 1;
    longData[kRecord * 1 + 25] = 1; // 257
    Image tooLong = EmptyImage();
    // The first 8192 bytes are a valid empty store; the size alone makes this file damaged.
    tooLong.resize(kSize + 1);
    const Case cases[] = {
        {"100 bytes", Image(100, 0)}, {"empty file", Image()},        {"version 3", version3},
        {"odd name length", oddName}, {"name of 24 bytes", longName}, {"data of 257 bytes", longData},
        {"8193 bytes", tooLong},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFileBytes(c.bytes);
        ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
        EXPECT_EQ(ReadFileBytes(kStorePath), EmptyImage());
        CloseSimpleStore();
    }
}

TEST_F(SimpleStoreTest, ValidFileIsKeptAsItIs)
{
    Image image = EmptyImage();
    PutRecord(image, 3, u"TRACE", "debug");
    // The largest name and value in the last record: 11 characters are 22 bytes, and the 256 data
    // bytes end at offset 8178, where the unused tail begins.
    PutRecord(image, 28, u"ABCDEFGHIJK", std::string(256, 'z'));
    image[8180] = 0x55; // the unused tail is not checked
    WriteFileBytes(image);
    ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
    EXPECT_EQ(ReadFileBytes(kStorePath), image);
    EXPECT_EQ(Get(u"TRACE"), "debug");
    EXPECT_EQ(Get(u"ABCDEFGHIJK"), std::string(256, 'z'));
}

TEST_F(SimpleStoreTest, ValuesRoundTripThroughTheFileLayout)
{
    ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
    ASSERT_EQ(Set(u"TRACE", "warn"), STATUS_SUCCESS);
    ASSERT_EQ(Set(u"GroupTags", std::string(256, 'g')), STATUS_SUCCESS);
    // An empty value still takes up a record: the name is set and the data length is 0, so the get
    // below succeeds instead of reporting it absent.
    ASSERT_EQ(Set(u"empty", ""), STATUS_SUCCESS);
    Image expected = EmptyImage();
    PutRecord(expected, 1, u"TRACE", "warn");
    PutRecord(expected, 2, u"GroupTags", std::string(256, 'g'));
    PutRecord(expected, 3, u"empty", "");
    EXPECT_EQ(ReadFileBytes(kStorePath), expected);
    STATUS status = 0;
    EXPECT_EQ(Get(u"empty", &status), "");
    EXPECT_EQ(status, STATUS_SUCCESS);
}

TEST_F(SimpleStoreTest, NamesAreCheckedAndCompareCaseSensitively)
{
    ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
    // Twelve characters are 24 bytes, one character more than a name may have.
    const std::u16string twelve = u"ABCDEFGHIJKL";
    EXPECT_EQ(Set(twelve, "x"), STATUS_INVALID_PARAMETER_1);
    EXPECT_EQ(Set(u"ABCDEFGHIJK", "x"), STATUS_SUCCESS);
    uint32_t length = 4;
    char buffer[4];
    EXPECT_EQ(GetSimpleStoreValue(&Name::OddLength(u"AB"), buffer, &length), STATUS_INVALID_PARAMETER_1);
    EXPECT_EQ(SetSimpleStoreValue(&Name::OddLength(u"AB"), "x", 1), STATUS_INVALID_PARAMETER_1);
    EXPECT_EQ(GetSimpleStoreValue(&Name(twelve), buffer, &length), STATUS_INVALID_PARAMETER_1);

    ASSERT_EQ(Set(u"TRACE", "err"), STATUS_SUCCESS);
    STATUS status = 0;
    Get(u"trace", &status);
    EXPECT_EQ(status, STATUS_NOT_FOUND);
    // A prefix of a stored name must not match it, even though its bytes agree as far as they go.
    Get(u"TRAC", &status);
    EXPECT_EQ(status, STATUS_NOT_FOUND);
}

TEST_F(SimpleStoreTest, ValuesAboveTheirLimitAreRefused)
{
    ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
    // One byte above the limit is refused and exactly 256 is accepted, which pins down the
    // boundary.
    EXPECT_EQ(Set(u"APH", std::string(257, 'h')), STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(Set(u"APH", std::string(256, 'h')), STATUS_SUCCESS);
    EXPECT_EQ(ReadFileBytes(kStorePath).size(), kSize);
}

TEST_F(SimpleStoreTest, The29thNameFindsNoRecord)
{
    ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
    for (int i = 0; i < 28; i++) {
        // Builds 28 different two-character names, "Ka" first, by counting up the second
        // character, so every record is taken.
        ASSERT_EQ(Set(u"K" + std::u16string(1, char16_t(u'a' + i)), "v"), STATUS_SUCCESS) << i;
    }
    // Taken before the refused set, to show that the refusal leaves the file unchanged.
    Image before = ReadFileBytes(kStorePath);
    // 8103 answers that no record was found.
    EXPECT_EQ(Set(u"Overflow", "v"), ByRelease(STATUS_INSUFFICIENT_RESOURCES, STATUS_NOT_FOUND));
    EXPECT_EQ(ReadFileBytes(kStorePath), before);
    // Replacing an existing value still works in a full store.
    EXPECT_EQ(Set(u"Ka", "w"), STATUS_SUCCESS);
    EXPECT_EQ(Get(u"Ka"), "w");
}

TEST_F(SimpleStoreTest, ShortBufferGetsAPartialCopyAndTheFullLength)
{
    ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
    const std::string cid = "0123456789abcdef";
    ASSERT_EQ(Set(u"CU", cid), STATUS_SUCCESS);
    // Zeroed so that the comparison below also proves nothing was written behind the 8 bytes
    // allowed.
    char buffer[16] = {};
    uint32_t length = 8;
    EXPECT_EQ(GetSimpleStoreValue(&Name(u"CU"), buffer, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(std::string(buffer, 16), cid.substr(0, 8) + std::string(8, '\0'));

    // Asks for the size only: a null buffer is fine with length 0, and the length still comes back
    // as 16.
    length = 0;
    EXPECT_EQ(GetSimpleStoreValue(&Name(u"CU"), nullptr, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 16u);
}

TEST_F(SimpleStoreTest, SettingAnExistingNameReusesItsRecord)
{
    ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
    ASSERT_EQ(Set(u"A", "first"), STATUS_SUCCESS);
    ASSERT_EQ(Set(u"B", "second"), STATUS_SUCCESS);
    // Frees the record in front of "B", which would lure a search that stops at the first free
    // record into storing "B" a second time.
    ASSERT_EQ(DeleteSimpleStoreValue(&Name(u"A")), STATUS_SUCCESS);
    ASSERT_EQ(Set(u"B", "2"), STATUS_SUCCESS);
    // Record 1 stays free; record 2 holds the new length and keeps the old bytes behind it.
    Image expected = EmptyImage();
    // Starts from the old value and changes only its length and first byte, so the data area reads
    // "2econd" with a length of 1.
    PutRecord(expected, 2, u"B", "second");
    expected[kRecord * 2 + 24] = 1;
    expected[kRecord * 2 + 26] = '2';
    EXPECT_EQ(ReadFileBytes(kStorePath), expected);
    EXPECT_EQ(Get(u"B"), "2");
    // A new name takes the first free record.
    ASSERT_EQ(Set(u"C", "third"), STATUS_SUCCESS);
    // The delete had zeroed record 1 completely, so nothing of "first" is left behind "third".
    PutRecord(expected, 1, u"C", "third");
    EXPECT_EQ(ReadFileBytes(kStorePath), expected);
}

// The store does not create duplicates by itself, so the file is prepared with "NP" in records 2
// and 9.
TEST_F(SimpleStoreTest, DeleteClearsEveryRecordOfTheName)
{
    Image image = EmptyImage();
    PutRecord(image, 2, u"NP", "12345678");
    PutRecord(image, 5, u"NT", "x");
    PutRecord(image, 9, u"NP", "87654321");
    WriteFileBytes(image);
    ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
    // Of two records with the same name, a get returns the one with the lower number.
    EXPECT_EQ(Get(u"NP"), "12345678");
    EXPECT_EQ(DeleteSimpleStoreValue(&Name(u"NP")), STATUS_SUCCESS);
    Image expected = EmptyImage();
    PutRecord(expected, 5, u"NT", "x");
    EXPECT_EQ(ReadFileBytes(kStorePath), expected);
    EXPECT_EQ(DeleteSimpleStoreValue(&Name(u"NP")), STATUS_NOT_FOUND);
    // Deleting under an invalid name reports success without touching the file, unlike a valid but
    // absent name, which gives STATUS_NOT_FOUND.
    EXPECT_EQ(DeleteSimpleStoreValue(&Name(u"ABCDEFGHIJKL")), STATUS_SUCCESS);
    EXPECT_EQ(DeleteSimpleStoreValue(&Name::OddLength(u"NT")), STATUS_SUCCESS);
    EXPECT_EQ(Get(u"NT"), "x");
}

TEST_F(SimpleStoreTest, EveryOperationRereadsTheFile)
{
    ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
    ASSERT_EQ(Set(u"DP", "a"), STATUS_SUCCESS);
    // Another program changes the file between two calls.
    Image image = EmptyImage();
    // Record 7 instead of record 1, where the store had put "DP", so an answer taken from the old
    // image would be noticed.
    PutRecord(image, 7, u"DP", "b");
    WriteFileBytes(image);
    EXPECT_EQ(Get(u"DP"), "b");
    ASSERT_EQ(Set(u"APP", "8080"), STATUS_SUCCESS);
    // The new name goes into record 1, free in the changed file, and "DP" stays in record 7. A set
    // based on the old image would have undone the other program's change.
    PutRecord(image, 1, u"APP", "8080");
    EXPECT_EQ(ReadFileBytes(kStorePath), image);
}

TEST_F(SimpleStoreTest, FileDamagedWhileOpenFailsOperationsAndIsLeftAlone)
{
    ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
    Image damaged = EmptyImage();
    damaged[0] = 7;
    WriteFileBytes(damaged);
    STATUS status = 0;
    Get(u"TRACE", &status);
    EXPECT_EQ(status, STATUS_DATA_ERROR);
    // Set and delete have to fail before writing; only opening the store may replace a damaged
    // file.
    EXPECT_EQ(Set(u"TRACE", "err"), STATUS_DATA_ERROR);
    EXPECT_EQ(DeleteSimpleStoreValue(&Name(u"TRACE")), STATUS_DATA_ERROR);
    EXPECT_EQ(ReadFileBytes(kStorePath), damaged);

    // Too short to be read as a whole image, so the read fails before validation and the status
    // differs from the one above.
    WriteFileBytes(Image(10, 0));
    Get(u"TRACE", &status);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
}

// The store is never opened here, so there is neither a descriptor nor a buffer; both calls must
// return a failure instead of crashing.
TEST_F(SimpleStoreTest, OperationsOnAClosedStoreFail)
{
    STATUS status = 0;
    Get(u"TRACE", &status);
    EXPECT_LT(status, 0);
    EXPECT_LT(Set(u"TRACE", "err"), 0);
}

TEST_F(SimpleStoreTest, TraceLevelComesFromTheStore)
{
    ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
    ASSERT_EQ(Set(u"TRACE", "debug"), STATUS_SUCCESS);
    // Storing the value does not change the level by itself in this test; the update call fetches
    // it from the store.
    LogLevelUpdate();
    EXPECT_EQ(g_TraceLevel.load(), uint32_t(TRACE_DEBUG));
    ASSERT_EQ(Set(u"TRACE", "warn"), STATUS_SUCCESS);
    LogLevelUpdate();
    EXPECT_EQ(g_TraceLevel.load(), uint32_t(TRACE_WARNING));
    CloseSimpleStore();
    LogLevelUpdate();
    // Closing withdrew the store as the source of the level, so the update finds none and falls
    // back to TRACE_NONE.
    EXPECT_EQ(g_TraceLevel.load(), uint32_t(TRACE_NONE));
    // The level is global to the process, so it is set again for the tests that follow.
    g_TraceLevel.store(TRACE_ERROR);
}

// A writer in another process replaces a 256-byte value over and over; every read sees one of
// the two values whole, never a mix, because the file lock orders the two.
TEST_F(SimpleStoreTest, ReaderInAnotherProcessNeverSeesAHalfWrittenValue)
{
    ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
    const std::string first(256, 'a'), second(256, 'b');
    ASSERT_EQ(Set(u"GroupTags", first), STATUS_SUCCESS);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // Its own open file, so the two processes' locks are distinct.
        CloseSimpleStore();
        // The exit codes tell a failed open (2) from a failed set (3). _exit ends the child at
        // once, so it does not run on into the test framework inherited from the parent.
        if (QV_FAILED(InitializeSimpleStore())) {
            _exit(2);
        }
        for (int i = 0; i < 300; i++) {
            // Starts with the 'b' value and then alternates, so each write replaces all 256 bytes.
            if (QV_FAILED(Set(u"GroupTags", i % 2 ? first : second))) {
                _exit(3);
            }
        }
        _exit(0);
    }
    int mixed = 0;
    for (int i = 0; i < 300; i++) {
        std::string value = Get(u"GroupTags");
        // Adds 1 for each read that is neither value; a failed read counts too, since Get then
        // returns an empty string.
        mixed += value != first && value != second;
    }
    int status = 0;
    // Waits only after the reads, so that they can overlap with the writes.
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(mixed, 0);
}

// Threads of one process share the open file and its buffer: the process lock must keep each
// operation whole, so every thread reads back exactly what it wrote last.
TEST_F(SimpleStoreTest, ThreadsOfOneProcessDoNotInterleave)
{
    ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
    constexpr int kThreads = 4;
    constexpr int kRounds = 100;
    std::array<int, kThreads> mismatches{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // Takes t by value because the loop goes on changing it while the threads run. Each thread
        // counts in its own element of mismatches, so the counters need no lock.
        threads.emplace_back([t, &mismatches] {
            const std::u16string key = u"T" + std::u16string(1, char16_t(u'0' + t));
            for (int round = 0; round < kRounds; round++) {
                // Lengths run from 1 to 256 and change each round: thread 0 uses 1, 8, 15 and so
                // on, and in round 37 wraps to 1 + 259 % 256 = 4.
                std::string value(size_t(1 + (round * 7 + t) % 256), char('a' + t));
                // Marks the value with its round, so a get that returned an earlier round's value
                // would not pass.
                value[0] = char(round);
                if (QV_FAILED(Set(key, value)) || Get(key) != value) {
                    mismatches[size_t(t)]++;
                }
            }
        });
    }
    // All threads must have ended before their counters are read.
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, (std::array<int, kThreads>{}));
    EXPECT_EQ(ReadFileBytes(kStorePath).size(), kSize);
}

} // namespace
