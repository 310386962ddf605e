/*
 * Runs the file, directory, id and string list wrappers against the real file system and compares
 * their statuses, outputs and what is left on disk. Tests on the fixture work in a fresh temporary
 * directory that is removed afterwards; Wide supplies counted strings, while ReadAll and WriteAll
 * reach files without the code under test. Two tests change process-wide state, a sync failure
 * count and a pool fault, and have to use it up or reset it. Another lowers the file size limit
 * for a single write.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HostIds.h"
#include "Pool.h"
#include "QvDirectory.h"
#include "QvFile.h"
#include "StrHelp.h"
#include "StringList.h"

namespace {

// A counted view of 8-bit text as UTF-16, owning its buffer.
class Wide {
public:
    explicit Wide(const std::string &text) : m_Text(text.begin(), text.end())
    {
        // Both lengths are equal and leave no room for a terminator, so the wrappers have to go by
        // Length.
        m_String = {USHORT(m_Text.size() * 2), USHORT(m_Text.size() * 2), m_Text.data()};
    }
    // Lets a test write &Wide(text) on a temporary, which the built-in operator would not allow.
    // The pointer holds until the end of the full expression, long enough for the call it is
    // passed to.
    PCUNICODE_STRING operator&() const { return &m_String; }

private:
    std::u16string m_Text;
    // Points into m_Text, so a copied Wide would still refer to the buffer of the object it came
    // from.
    UNICODE_STRING m_String{};
};

std::string ReadAll(const std::string &path)
{
    // A missing file reads as empty text, so a check for "" would not prove that the file exists.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string &path, const std::string &text)
{
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next step.
    std::ofstream(path, std::ios::binary) << text;
}

class FileWrappersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array.
        char pattern[] = "/tmp/qvfiles.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_Dir = pattern;
    }
    void TearDown() override { ASSERT_EQ(std::system(("rm -rf " + m_Dir).c_str()), 0); }
    std::string Path(const std::string &name) const { return m_Dir + "/" + name; }

    std::string m_Dir;
};

TEST_F(FileWrappersTest, OpenChecksAccessAndFlags)
{
    struct Case {
        uint32_t access;
        uint32_t flags;
        STATUS expected;
    };
    // Access outside 1 to 3 and the flag bits 0x20 and 0x400 fail validation, and truncating needs
    // write access. The two rows for an absent file expect the same status, as
    // QV_FILE_MAY_BE_ABSENT changes only the logging. The last row shows that the reserved bits
    // are accepted.
    const Case cases[] = {
        {0, QV_FILE_CREATE, STATUS_INVALID_PARAMETER},
        {4, QV_FILE_CREATE, STATUS_INVALID_PARAMETER},
        {QV_FILE_WRITE, QV_FILE_CREATE | 0x20, STATUS_INVALID_PARAMETER},
        {QV_FILE_WRITE, QV_FILE_CREATE | 0x400, STATUS_INVALID_PARAMETER},
        {QV_FILE_READ, QV_FILE_TRUNCATE, STATUS_ACCESS_DENIED},
        {QV_FILE_READ, QV_FILE_MAY_BE_ABSENT, STATUS_OBJECT_NAME_NOT_FOUND},
        {QV_FILE_READ, 0, STATUS_OBJECT_NAME_NOT_FOUND},
        {QV_FILE_WRITE, QV_FILE_CREATE | QV_FILE_RESERVED_8 | QV_FILE_RESERVED_10, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.access << " " << std::hex << c.flags);
        // A row that succeeds creates the file, so it is removed first to keep the rows
        // independent of their order.
        unlink(Path("f").c_str());
        // Starts as neither a result nor the invalid value, so a failing row proves that the
        // handle is reset.
        QV_FILE_HANDLE handle = 123;
        EXPECT_EQ(QvOpenFileAnsi(Path("f").c_str(), c.access, c.flags, &handle), c.expected);
        if (QV_SUCCESS(c.expected)) {
            EXPECT_GE(handle, 0);
            QvCloseFile(handle);
        } else {
            EXPECT_EQ(handle, QV_INVALID_FILE_HANDLE);
        }
    }
    // A directory cannot be opened for writing: any other error than absence.
    QV_FILE_HANDLE handle = 0;
    EXPECT_EQ(QvOpenFileAnsi(m_Dir.c_str(), QV_FILE_WRITE, 0, &handle), STATUS_UNSUCCESSFUL);
}

TEST_F(FileWrappersTest, CreateTruncateAppendReadAndWrite)
{
    const std::string path = Path("data");
    WriteAll(path, "old contents");
    QV_FILE_HANDLE handle = -1;
    // The old text is longer than the new one: without truncation the file would end up as
    // "helloontents".
    ASSERT_EQ(QvOpenFile(&Wide(path), QV_FILE_WRITE, QV_FILE_CREATE | QV_FILE_TRUNCATE, &handle),
              STATUS_SUCCESS);
    uint32_t written = 0;
    ASSERT_EQ(QvWriteFile(handle, "hello", 5, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 5u);
    // No descriptor of the agent reaches a program it execs.
    EXPECT_EQ(fcntl(handle, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ASSERT_EQ(QvCloseFile(handle), STATUS_SUCCESS);
    EXPECT_EQ(ReadAll(path), "hello");
    struct stat info {};
    ASSERT_EQ(stat(Path("data").c_str(), &info), 0);

    // The position starts at 5, behind "hello", so the next write extends the file to 11 bytes.
    ASSERT_EQ(QvOpenFile(&Wide(path), QV_FILE_READ_WRITE, QV_FILE_SEEK_END, &handle), STATUS_SUCCESS);
    uint64_t offset = 0, size = 0;
    ASSERT_EQ(QvGetFilePointer(handle, &offset), STATUS_SUCCESS);
    EXPECT_EQ(offset, 5u);
    ASSERT_EQ(QvWriteFile(handle, " world", 6, &written), STATUS_SUCCESS);
    // Moves away from the end, so that the size query has a position to restore; offset 6 is the
    // "w".
    ASSERT_EQ(QvSetFilePointer(handle, 6, QV_FILE_BEGIN), STATUS_SUCCESS);
    ASSERT_EQ(QvGetFileSize(handle, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 11u);
    ASSERT_EQ(QvGetFilePointer(handle, &offset), STATUS_SUCCESS);
    EXPECT_EQ(offset, 6u) << "the size query keeps the position";
    char buffer[16] = {};
    uint32_t got = 0;
    // 16 bytes are asked for and 5 remain: a short read succeeds, and the one after it reports the
    // end with 0.
    ASSERT_EQ(QvReadFile(handle, buffer, sizeof(buffer), &got), STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer, got), "world");
    ASSERT_EQ(QvReadFile(handle, buffer, sizeof(buffer), &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 0u);
    // 5 back from the end of 11 bytes is offset 6.
    ASSERT_EQ(QvSetFilePointer(handle, -5, QV_FILE_END), STATUS_SUCCESS);
    ASSERT_EQ(QvGetFilePointer(handle, &offset), STATUS_SUCCESS);
    EXPECT_EQ(offset, 6u);
    // Origin 3 is stopped by the wrapper's own check, while the negative target below is refused
    // by lseek.
    EXPECT_EQ(QvSetFilePointer(handle, 0, 3), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(QvSetFilePointer(handle, -100, QV_FILE_BEGIN), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(QvCloseFile(handle), STATUS_SUCCESS);
    EXPECT_EQ(ReadAll(path), "hello world");

    // The descriptor is closed by now. Nothing may leave a new one open in between, or the number
    // could be valid again.
    EXPECT_EQ(QvCloseFile(handle), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(QvReadFile(handle, buffer, 1, &got), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(QvGetFileSize(handle, &size), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(size, 0u);
}

// A write that stops half way (here at a 10-byte file size limit) fails with nothing counted.
TEST_F(FileWrappersTest, FailedWriteCountsNothingWritten)
{
    const std::string path = Path("limited");
    QV_FILE_HANDLE handle = -1;
    ASSERT_EQ(QvOpenFileAnsi(path.c_str(), QV_FILE_WRITE, QV_FILE_CREATE, &handle), STATUS_SUCCESS);
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    // Only the soft limit is lowered, so the process may raise it again afterwards.
    limited.rlim_cur = 10;
    // A write past the limit raises SIGXFSZ, which ends the process by default; when it is
    // ignored, write fails with EFBIG instead.
    auto savedSignal = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    uint32_t written = 99;
    // The first write call takes 10 of the 20 bytes and the second fails, so the count goes from
    // 10 back to 0.
    STATUS status = QvWriteFile(handle, "0123456789abcdefghij", 20, &written);
    // The limit and the signal action hold for the whole process, so both are restored before the
    // results are checked.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedSignal);
    QvCloseFile(handle);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(ReadAll(path), "0123456789") << "the first call wrote up to the limit";
}

TEST_F(FileWrappersTest, SyncReportsFailuresAndTakesInjectedOnes)
{
    QV_FILE_HANDLE handle = -1;
    ASSERT_EQ(QvOpenFileAnsi(Path("synced").c_str(), QV_FILE_WRITE, QV_FILE_CREATE, &handle), STATUS_SUCCESS);
    EXPECT_EQ(QvSyncFile(handle), STATUS_SUCCESS);
    // Both injected failures are used up by the next two calls, which leaves none for the tests
    // that follow.
    FileSyncFaults::FailNext(2);
    EXPECT_EQ(QvSyncFile(handle), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(QvSyncFile(handle), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(QvSyncFile(handle), STATUS_SUCCESS) << "only as many as asked for";
    QvCloseFile(handle);
    EXPECT_EQ(QvSyncFile(handle), STATUS_UNSUCCESSFUL) << "a closed descriptor";
}

TEST_F(FileWrappersTest, RenameAndDelete)
{
    WriteAll(Path("a"), "A");
    WriteAll(Path("b"), "B");
    // The destination exists and replace is false, so both files must keep their contents.
    EXPECT_EQ(RenameFile(&Wide(Path("a")), &Wide(Path("b")), false), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ReadAll(Path("a")), "A");
    EXPECT_EQ(ReadAll(Path("b")), "B");
    EXPECT_EQ(RenameFile(&Wide(Path("a")), &Wide(Path("c")), false), STATUS_SUCCESS);
    EXPECT_EQ(ReadAll(Path("c")), "A");
    EXPECT_EQ(RenameFile(&Wide(Path("c")), &Wide(Path("b")), true), STATUS_SUCCESS);
    EXPECT_EQ(ReadAll(Path("b")), "A");
    // A rename moves the file, so the source name is gone once the destination has been replaced.
    EXPECT_EQ(access(Path("c").c_str(), F_OK), -1);
    EXPECT_EQ(RenameFile(&Wide(Path("missing")), &Wide(Path("d")), true), STATUS_UNSUCCESSFUL);

    EXPECT_EQ(QvDeleteFile(&Wide(Path("b"))), STATUS_SUCCESS);
    EXPECT_EQ(access(Path("b").c_str(), F_OK), -1);
    EXPECT_EQ(QvDeleteFile(&Wide(Path("b"))), STATUS_UNSUCCESSFUL);
}

TEST_F(FileWrappersTest, CreateDirectoryPathMakesOneLevel)
{
    ASSERT_EQ(mkdir(Path("a").c_str(), 0700), 0);
    // Cutting off "c" leaves "a/b", whose parent exists; "c" itself must not appear.
    EXPECT_EQ(CreateDirectoryPath(&Wide(Path("a/b/c")), true), STATUS_SUCCESS);
    struct stat info {};
    ASSERT_EQ(stat(Path("a/b").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // umask returns the mask in force until now, the one mkdir ran under, so the check holds for
    // whatever mask the test started with: 022 gives 0750. The mask is 022 from here on.
    EXPECT_EQ(info.st_mode & 0777, 0770u & ~umask(022));
    EXPECT_NE(stat(Path("a/b/c").c_str(), &info), 0);
    EXPECT_EQ(CreateDirectoryPath(&Wide(Path("a/b")), false), STATUS_SUCCESS) << "exists already";
    EXPECT_EQ(CreateDirectoryPath(&Wide(Path("x/y/z")), true), STATUS_UNSUCCESSFUL) << "parent missing";
    // Neither "name" nor "/name" has anything left once its last component is cut.
    EXPECT_EQ(CreateDirectoryPath(&Wide("name"), true), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CreateDirectoryPath(&Wide("/name"), true), STATUS_INVALID_PARAMETER);
    // mkdir reports EEXIST here too, but a plain file in the way is not success.
    WriteAll(Path("file"), "");
    EXPECT_EQ(CreateDirectoryPath(&Wide(Path("file")), false), STATUS_UNSUCCESSFUL);
}

TEST_F(FileWrappersTest, DirectoryWalkSkipsDotEntries)
{
    WriteAll(Path("one"), "");
    WriteAll(Path("two"), "");
    ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
    QV_DIRECTORY_HANDLE stream = nullptr;
    ASSERT_EQ(QvOpenDirectory(&Wide(m_Dir), &stream), STATUS_SUCCESS);
    // readdir promises no order, so the names are compared as a set.
    std::set<std::string> names;
    PUNICODE_STRING name = nullptr;
    STATUS status;
    while ((status = QvReadNextDirectoryEntry(stream, &name)) == STATUS_SUCCESS) {
        names.insert(std::string(name->Buffer, name->Buffer + name->Length / 2));
        // Each name is a block of its own and has to be freed before the next call overwrites the
        // pointer.
        FreeAllocatedString(name);
    }
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(names, (std::set<std::string>{"one", "two", "sub"}));
    EXPECT_EQ(QvReadNextDirectoryEntry(stream, nullptr), STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(QvCloseDirectory(stream), STATUS_SUCCESS);

    EXPECT_EQ(QvReadNextDirectoryEntry(nullptr, &name), STATUS_INVALID_PARAMETER_1);
    EXPECT_EQ(QvCloseDirectory(nullptr), STATUS_INVALID_PARAMETER_1);
    EXPECT_EQ(QvOpenDirectory(nullptr, &stream), STATUS_INVALID_PARAMETER_1);
    EXPECT_EQ(QvOpenDirectory(&Wide(Path("missing")), &stream), STATUS_INVALID_HANDLE);
    EXPECT_EQ(stream, nullptr);
}

TEST_F(FileWrappersTest, FileTimesCountFrom1601)
{
    WriteAll(Path("t"), "");
    const timespec times[2] = {{1, 500},
                               {0, 0}}; // access 1970-01-01 00:00:01.0000005, modification the epoch
    ASSERT_EQ(utimensat(AT_FDCWD, Path("t").c_str(), times, 0), 0);
    Timestamp accessed = 0, modified = 0, changed = 0;
    ASSERT_EQ(QvGetFileTimes(&Wide(Path("t")), &accessed, &modified, &changed), STATUS_SUCCESS);
    EXPECT_EQ(modified, 116444736000000000LL);
    // 1 s is 10,000,000 units of 100 ns, and 500 ns are 5 more.
    EXPECT_EQ(accessed, 116444736000000000LL + 10000000 + 5);
    // The kernel sets the change time itself and utimensat cannot choose it, so the test only
    // bounds it between 1970 and now.
    EXPECT_GT(changed, 116444736000000000LL);
    EXPECT_LE(changed, QvCurrentTime());
    EXPECT_EQ(QvGetFileTimes(&Wide(Path("t")), nullptr, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(QvGetFileTimes(&Wide(Path("none")), nullptr, &modified, nullptr), STATUS_UNSUCCESSFUL);
}

TEST_F(FileWrappersTest, UuidFilesGiveTheSameGuidInEitherCase)
{
    // One file ends in a newline and the other does not; both must parse, since only the first 36
    // characters count.
    WriteAll(Path("lower"), "0123abcd-4567-89ef-0123-456789abcdef\n");
    WriteAll(Path("upper"), "0123ABCD-4567-89EF-0123-456789ABCDEF");
    WriteAll(Path("short"), "0123abcd-4567-89ef");
    GUID lower{}, upper{}, other{};
    ASSERT_EQ(FileUuidToGuid(Path("lower").c_str(), &lower), STATUS_SUCCESS);
    ASSERT_EQ(FileUuidToGuid(Path("upper").c_str(), &upper), STATUS_SUCCESS);
    EXPECT_TRUE(lower == upper);
    // The first three groups are read as numbers in text order. Data4 takes the last eight bytes
    // as written, from 01 to ef.
    EXPECT_EQ(lower.Data1, 0x0123abcdu);
    EXPECT_EQ(lower.Data2, 0x4567);
    EXPECT_EQ(lower.Data3, 0x89ef);
    EXPECT_EQ(lower.Data4[0], 0x01);
    EXPECT_EQ(lower.Data4[7], 0xef);
    EXPECT_EQ(FileUuidToGuid(Path("missing").c_str(), &other), STATUS_NOT_FOUND);
    // Any negative status will do here, as the test does not fix which error a short text gives.
    EXPECT_LT(FileUuidToGuid(Path("short").c_str(), &other), 0);
    EXPECT_EQ(CStringToGuid("{0123abcd-4567-89ef-0123-456789abcdef}", &other), STATUS_SUCCESS);
    EXPECT_TRUE(other == lower);
    EXPECT_LT(CStringToGuid("0123abcd-4567-89ef-0123-456789abcdef", &other), 0);
}

TEST(HostIdsTest, RandomUuidsDiffer)
{
    uint8_t first[16] = {}, second[16] = {};
    ASSERT_EQ(QvCreateUuid(first), STATUS_SUCCESS);
    ASSERT_EQ(QvCreateUuid(second), STATUS_SUCCESS);
    // Two random 16-byte values are equal with a chance of 1 in 2^128, so a match means the source
    // is not random.
    EXPECT_NE(std::string(first, first + 16), std::string(second, second + 16));
}

TEST(StringListTest, AddContainsAndFree)
{
    UNICODE_STRING_LIST list;
    InitializeListHead(&list);
    // The temporary is gone after this statement, so the lookups below succeed only because the
    // node holds a copy.
    ASSERT_EQ(UnicodeStringListAdd(&list, &Wide("Registry.bin")), STATUS_SUCCESS);
    // An empty string is an entry like any other and is found again below.
    ASSERT_EQ(UnicodeStringListAdd(&list, &Wide("")), STATUS_SUCCESS);
    EXPECT_TRUE(UnicodeStringListContains(&list, &Wide("Registry.bin"), false));
    EXPECT_FALSE(UnicodeStringListContains(&list, &Wide("registry.BIN"), false));
    EXPECT_TRUE(UnicodeStringListContains(&list, &Wide("registry.BIN"), true));
    EXPECT_TRUE(UnicodeStringListContains(&list, &Wide(""), false));
    // A prefix of an entry does not match, even without regard to case.
    EXPECT_FALSE(UnicodeStringListContains(&list, &Wide("Registry"), true));
    // The tag must match the one the list allocates its nodes with, or the fault would not reach
    // the add below.
    PoolFaults::FailTag(PoolTag("QVsl"));
    EXPECT_EQ(UnicodeStringListAdd(&list, &Wide("other")), STATUS_INSUFFICIENT_RESOURCES);
    PoolFaults::Reset();
    // A failed add must leave the list as it was.
    EXPECT_FALSE(UnicodeStringListContains(&list, &Wide("other"), true));
    UnicodeStringListFree(&list);
    EXPECT_TRUE(IsListEmpty(&list));
    // The freed list is an empty one, so it can still be searched.
    EXPECT_FALSE(UnicodeStringListContains(&list, &Wide("Registry.bin"), true));
}

} // namespace
