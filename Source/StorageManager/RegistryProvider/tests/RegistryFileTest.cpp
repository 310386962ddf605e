// Registry.bin: what a flush writes, what a load rebuilds, and what a damaged file leaves.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "QvFile.h"
#include "RegistryOperations.h"
#include "RegistryTestSupport.h"
#include "Rtl.h"

namespace {

using RegistryFile = RegistryTest;

// The bytes of each node kind, as the file holds them.
std::string StoreBytes(uint32_t id)
{
    // The tag is followed by the 16 GUID bytes as they lie in memory, 17 bytes in all.
    GUID guid = RegistryGuid(id);
    return std::string(1, '\1') + std::string(reinterpret_cast<const char *>(&guid), sizeof(guid));
}
std::string CollectionBytes(uint32_t id)
{
    // A collection differs from a store in its tag alone.
    std::string bytes = StoreBytes(id);
    bytes[0] = '\2';
    return bytes;
}
std::string NameBytes(const std::u16string &name)
{
    // The length counts bytes, not characters: "r1" gives 4, 0, then 'r', 0, '1', 0. The strings
    // are built with explicit sizes because these zeros would end them otherwise.
    uint16_t length = uint16_t(name.size() * 2);
    return std::string(reinterpret_cast<const char *>(&length), 2) +
           std::string(reinterpret_cast<const char *>(name.data()), length);
}
std::string RecordBytes(const std::u16string &name)
{
    return "\3" + NameBytes(name);
}
std::string AttributeBytes(const std::u16string &name, const std::string &data)
{
    // Unlike the name's, the data length takes four bytes: "xyz" is stored as 3, 0, 0, 0 and the
    // three characters.
    uint32_t length = uint32_t(data.size());
    return "\4" + NameBytes(name) + std::string(reinterpret_cast<const char *>(&length), 4) + data;
}

// Reads the flags first so that only the immutable one changes. Each step runs only if those
// before it worked, and the file is closed either way. Setting this flag takes root rights and a
// file system that supports it.
bool SetImmutable(const std::string &path, bool immutable)
{
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    bool done = file >= 0 && ioctl(file, FS_IOC_GETFLAGS, &flags) == 0;
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ioctl(file, FS_IOC_SETFLAGS, &flags) == 0;
    if (file >= 0) {
        close(file);
    }
    return done;
}

void WriteRegistryFile(const std::string &bytes)
{
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before a load starts.
    std::ofstream(kRegistryPath, std::ios::binary) << bytes;
}

STATUS LoadDefault()
{
    return OpenDefaultRegistryStore();
}

// Covers the smallest round: no file, an empty one after the load, and the full path of store,
// collection, record and attribute in it after one record is closed, without an explicit flush.
TEST_F(RegistryFile, MissingFileIsCreatedEmptyAndWrittenOnClose)
{
    ASSERT_EQ(LoadDefault(), STATUS_SUCCESS);
    EXPECT_EQ(PrivateMounts::ReadFile(kRegistryPath), "") << "created empty";
    EXPECT_EQ(DumpRegistry(), "");
    STM_HANDLE record = Record(Collection(Store(1), 0x10), u"r1");
    ASSERT_EQ(Write(record, u"a", "xyz"), STATUS_SUCCESS);
    ASSERT_EQ(m_Stm->CloseRecord(record), STATUS_SUCCESS);
    EXPECT_EQ(PrivateMounts::ReadFile(kRegistryPath),
              StoreBytes(1) + CollectionBytes(0x10) + RecordBytes(u"r1") + AttributeBytes(u"a", "xyz"));
}

// A store whose collections are non-volatile, volatile, non-volatile; a volatile record; an
// attribute of length 0; a second store. The file holds exactly the non-volatile parts, depth
// first in creation order, and a fresh process rebuilds the same tree from it.
TEST_F(RegistryFile, FlushWritesTheNonVolatileTreeAndAFreshProcessReadsItBack)
{
    ASSERT_EQ(LoadDefault(), STATUS_SUCCESS);
    STM_HANDLE store = Store(1);
    STM_HANDLE first = Collection(store, 0x10);
    STM_HANDLE skipped = Collection(store, 0x11, 1);
    STM_HANDLE third = Collection(store, 0x12);
    STM_HANDLE kept = Record(first, u"kept");
    // The size is given because the data starts with a zero byte.
    ASSERT_EQ(Write(kept, u"a", std::string("\0\1\2", 3)), STATUS_SUCCESS);
    ASSERT_EQ(Write(kept, u"empty", ""), STATUS_SUCCESS);
    // The attribute is not volatile itself; it has to stay out of the file because its record is.
    // The next line checks the same for a record beneath a volatile collection.
    ASSERT_EQ(Write(Record(first, u"gone", 1), u"a", "v"), STATUS_SUCCESS);
    ASSERT_EQ(Write(Record(skipped, u"never"), u"a", "v"), STATUS_SUCCESS);
    ASSERT_EQ(Write(Record(third, u"t"), u"b", "bb"), STATUS_SUCCESS);
    Collection(Store(2), 0x20);
    // Flushing through the first store has to write the second one as well.
    ASSERT_EQ(m_Stm->FlushStore(store), STATUS_SUCCESS);

    const std::string expected = StoreBytes(1) + CollectionBytes(0x10) + RecordBytes(u"kept") +
                                 AttributeBytes(u"a", std::string("\0\1\2", 3)) +
                                 AttributeBytes(u"empty", "") + CollectionBytes(0x12) + RecordBytes(u"t") +
                                 AttributeBytes(u"b", "bb") + StoreBytes(2) + CollectionBytes(0x20);
    EXPECT_EQ(PrivateMounts::ReadFile(kRegistryPath), expected);
    const std::string inMemory = DumpRegistry();
    EXPECT_NE(inMemory.find("R gone volatile"), std::string::npos) << "volatile parts stay in memory";
    // Must come before the fork: the child inherits this process's memory, and a load fails while
    // a registry is loaded.
    CloseRegistryStore();

    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    pid_t child = fork();
    if (child == 0) {
        std::string dump = LoadAndDump();
        (void)!write(pipeEnds[1], dump.data(), dump.size());
        // Leaves at once, so the child does not go on to run the rest of the test or the parent's
        // exit handlers.
        _exit(0);
    }
    // While the parent held this end open, the read loop below would never see the end of the
    // pipe.
    close(pipeEnds[1]);
    std::string reloaded;
    char chunk[512];
    ssize_t got;
    while ((got = read(pipeEnds[0], chunk, sizeof(chunk))) > 0) {
        reloaded.append(chunk, size_t(got));
    }
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Neither the volatile collection 11 nor the record "gone" comes back, and the attribute of
    // length 0 returns with no data. "bb" shows as 6262, its bytes in hex.
    EXPECT_EQ(reloaded, "S 1\n"
                        "  C 10\n"
                        "    R kept\n"
                        "      A a=000102\n"
                        "      A empty=\n"
                        "  C 12\n"
                        "    R t\n"
                        "      A b=6262\n"
                        "S 2\n"
                        "  C 20\n");
}

// One file image and the dump expected after loading it.
struct DamagedCase {
    const char *Name;
    std::string Bytes;
    std::string Tree;
};

TEST_F(RegistryFile, DamagedFilesLoadWhatComesBeforeTheDamage)
{
    // Most cases put something after this whole tree, so the expected dump shows that damage costs
    // nothing that came before it. The attribute's "1" shows as 31.
    const std::string good =
        StoreBytes(1) + CollectionBytes(0x10) + RecordBytes(u"r") + AttributeBytes(u"a", "1");
    const std::string goodTree = "S 1\n  C 10\n    R r\n      A a=31\n";
    // The cuts fall inside a node: the store keeps 9 of its 17 bytes, the record 5 of the 22 name
    // bytes it announces, the attribute 3 of its 5 data bytes. The odd name has all 3 bytes it
    // announces, so only the oddness can stop the load. Tags that are fine in themselves also end
    // it when their parent is missing. The longest name is 0x7FFF characters or 65534 bytes, the
    // largest even number the 16-bit length can hold.
    const DamagedCase cases[] = {
        {"empty file", "", ""},
        {"first node not a store", CollectionBytes(0x10) + good, ""},
        {"second store with tag 5", good + "\5" + StoreBytes(2).substr(1), goodTree},
        {"store cut short", good + StoreBytes(2).substr(0, 9), goodTree},
        {"record name cut short", good + RecordBytes(u"longer name").substr(0, 8), goodTree},
        {"attribute data past the end", good + AttributeBytes(u"b", "12345").substr(0, 12), goodTree},
        {"odd name length", good + std::string("\3\3\0abc", 6), goodTree},
        {"record without a collection", StoreBytes(1) + RecordBytes(u"r"), "S 1\n"},
        {"attribute without a record", StoreBytes(1) + CollectionBytes(0x10) + AttributeBytes(u"a", "1"),
         "S 1\n  C 10\n"},
        {"stores and records met twice merge",
         good + StoreBytes(1) + CollectionBytes(0x10) + RecordBytes(u"r") + AttributeBytes(u"a", "2"),
         "S 1\n  C 10\n    R r\n      A a=32\n"},
        {"a collection after a record belongs to the store", good + CollectionBytes(0x11),
         goodTree + "  C 11\n"},
        {"the longest name there can be", good + RecordBytes(std::u16string(0x7FFF, u'n')),
         goodTree + "    R " + std::string(0x7FFF, 'n') + "\n"},
    };
    for (const DamagedCase &c : cases) {
        WriteRegistryFile(c.Bytes);
        // The load succeeds for damaged files too, so only the dump tells the cases apart.
        ASSERT_EQ(LoadDefault(), STATUS_SUCCESS) << c.Name;
        EXPECT_EQ(DumpRegistry(), c.Tree) << c.Name;
        // Lets the next case load. Closing also writes the file, which does no harm as each case
        // starts by replacing the contents.
        CloseRegistryStore();
    }
}

TEST_F(RegistryFile, AFailedFlushReportsItAndKeepsTheLastWholeFile)
{
    ASSERT_EQ(LoadDefault(), STATUS_SUCCESS);
    STM_HANDLE collection = Collection(Store(1), 0x10);
    // Closing writes the file but leaves the node in the tree, so the handle can be used again
    // below.
    ASSERT_EQ(m_Stm->CloseCollection(collection), STATUS_SUCCESS);
    const std::string before = PrivateMounts::ReadFile(kRegistryPath);
    ASSERT_EQ(before, StoreBytes(1) + CollectionBytes(0x10));

    // A directory where the new copy would be written makes every attempt fail.
    ASSERT_EQ(mkdir((kRegistryPath + ".tmp").c_str(), 0700), 0);
    // This record exists in memory only, so a file that changed in spite of the failure would show
    // it.
    Record(collection, u"unsaved");
    EXPECT_LT(m_Stm->FlushStore(collection), 0);
    EXPECT_TRUE(Logged("Failed flush store: STATUS=0xC0000001"));
    EXPECT_EQ(PrivateMounts::ReadFile(kRegistryPath), before);

    // With the obstacle gone the same handle flushes again, and the record added before the
    // failure has to appear.
    ASSERT_EQ(rmdir((kRegistryPath + ".tmp").c_str()), 0);
    EXPECT_EQ(m_Stm->FlushStore(collection), STATUS_SUCCESS) << "the tree was kept for the next flush";
    EXPECT_EQ(PrivateMounts::ReadFile(kRegistryPath), before + RecordBytes(u"unsaved"));
}

// The rename over Registry.bin fails after the new copy was written: the old file stays whole and
// the copy does not stay behind.
TEST_F(RegistryFile, AFailedRenameKeepsTheOldFileAndRemovesTheNewCopy)
{
    ASSERT_EQ(LoadDefault(), STATUS_SUCCESS);
    STM_HANDLE collection = Collection(Store(1), 0x10);
    ASSERT_EQ(m_Stm->FlushStore(collection), STATUS_SUCCESS);
    const std::string before = PrivateMounts::ReadFile(kRegistryPath);
    // An immutable file cannot be replaced (nor deleted) even by root.
    ASSERT_TRUE(SetImmutable(kRegistryPath, true));
    Record(collection, u"unsaved");
    STATUS status = m_Stm->FlushStore(collection);
    // Cleared before the status is checked, so that a failed expectation cannot leave behind a
    // file that later tests are unable to replace.
    ASSERT_TRUE(SetImmutable(kRegistryPath, false));
    EXPECT_LT(status, 0);
    EXPECT_TRUE(Logged("Failed flush store: STATUS=0xC0000001"));
    EXPECT_EQ(PrivateMounts::ReadFile(kRegistryPath), before);
    // The copy had been written by the time the rename failed, so the flush itself has to remove
    // it.
    EXPECT_EQ(access((kRegistryPath + ".tmp").c_str(), F_OK), -1) << "the new copy was left behind";
}

// The new copy cannot be put on the disk: it never replaces the old file.
TEST_F(RegistryFile, ACopyThatCannotReachTheDiskNeverReplacesTheFile)
{
    ASSERT_EQ(LoadDefault(), STATUS_SUCCESS);
    STM_HANDLE collection = Collection(Store(1), 0x10);
    ASSERT_EQ(m_Stm->FlushStore(collection), STATUS_SUCCESS);
    const std::string before = PrivateMounts::ReadFile(kRegistryPath);
    Record(collection, u"unsaved");
    FileSyncFaults::FailNext(3);
    STATUS status = m_Stm->FlushStore(collection);
    // Ends the faults before anything is checked, because the second flush below has to succeed.
    FileSyncFaults::FailNext(0);
    EXPECT_LT(status, 0);
    EXPECT_TRUE(Logged("Failed flush store: STATUS=0xC0000001"));
    EXPECT_EQ(PrivateMounts::ReadFile(kRegistryPath), before);
    EXPECT_EQ(access((kRegistryPath + ".tmp").c_str(), F_OK), -1);
    // The failure lost nothing in memory: the next flush brings the record into the file.
    EXPECT_EQ(m_Stm->FlushStore(collection), STATUS_SUCCESS);
    EXPECT_EQ(PrivateMounts::ReadFile(kRegistryPath), before + RecordBytes(u"unsaved"));
}

// An administrator's choice of owner and permissions survives the flushes that replace the file.
TEST_F(RegistryFile, TheNewFileKeepsTheOldOnesOwnerAndMode)
{
    ASSERT_EQ(LoadDefault(), STATUS_SUCCESS);
    STM_HANDLE collection = Collection(Store(1), 0x10);
    ASSERT_EQ(m_Stm->FlushStore(collection), STATUS_SUCCESS);
    // Giving the file to another user takes root rights. The ids and the mode are set by hand so
    // that a new file with the process's own would differ from them.
    ASSERT_EQ(chown(kRegistryPath.c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(kRegistryPath.c_str(), 0604), 0);
    Record(collection, u"more");
    ASSERT_EQ(m_Stm->FlushStore(collection), STATUS_SUCCESS);
    struct stat info {};
    ASSERT_EQ(stat(kRegistryPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 1234u);
    EXPECT_EQ(info.st_gid, 5678u);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(info.st_mode & 07777, 0604u);
    // Finds the new record's name in UTF-16, which proves that the file was written again after
    // the change of owner and mode; otherwise the checks above would pass on the old file.
    EXPECT_NE(PrivateMounts::ReadFile(kRegistryPath).find(std::string("m\0o\0r\0e\0", 8)), std::string::npos);
}

TEST_F(RegistryFile, DeletedFirstStoreLeavesTheOthersInTheFile)
{
    ASSERT_EQ(LoadDefault(), STATUS_SUCCESS);
    STM_HANDLE first = Store(1);
    Collection(first, 0x10);
    Collection(Store(2), 0x20);
    Collection(Store(3), 0x30);
    // Removes the head of the list of stores, together with the collection beneath it.
    ASSERT_EQ(RegistryDelete(first), STATUS_SUCCESS);
    // A delete does not write the file, so a flush has to follow. Store 2 exists already and is
    // only looked up here, so the order of the stores stays as it was.
    ASSERT_EQ(m_Stm->FlushStore(Store(2)), STATUS_SUCCESS);
    EXPECT_EQ(PrivateMounts::ReadFile(kRegistryPath),
              StoreBytes(2) + CollectionBytes(0x20) + StoreBytes(3) + CollectionBytes(0x30));
}

} // namespace
