/*
 * Checks which files CleanUpVeldmarkFiles deletes and how GetAgentFlags reads a stored value. The
 * clean-up tests create real files with chosen ages, run the deletion and compare the names that
 * are left. The flag test opens the store first, then writes values of different lengths and
 * checks the status, the returned flags and g_AgentFlags.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "AgentFlags.h"
#include "CleanUpFiles.h"
#include "PrivateInstallRoot.h"
#include "Rtl.h"
#include "SimpleStore.h"

namespace {

constexpr const char *kRoot = "/opt/Veldmark/";

class InstallDirectoryTest : public PrivateMounts::PrivateInstallRootTest {
protected:
    void TearDown() override { CloseSimpleStore(); }

    // A file whose modification time lies ageSeconds in the past (negative: in the future).
    static void MakeFile(const std::string &name, long ageSeconds)
    {
        std::string path = kRoot + name;
        // The temporary stream closes at the end of this statement, so no later write can move the
        // time set below.
        std::ofstream(path) << "x";
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const timespec times[2] = {now, {now.tv_sec - ageSeconds, now.tv_nsec}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    static std::set<std::string> Remaining()
    {
        // Probes a fixed list, so a file under another name would go unnoticed; add new test names
        // here.
        std::set<std::string> names;
        for (const char *name : {"download-1", "DOWNLOAD-2", "download-new", "download-keep",
                                 "download-future", "Registry.bin", "download-dir"}) {
            if (access((std::string(kRoot) + name).c_str(), F_OK) == 0) {
                names.insert(name);
            }
        }
        return names;
    }
};

TEST_F(InstallDirectoryTest, CleanUpDeletesOldFilesByPrefixAndExclusion)
{
    MakeFile("download-1", 3600);
    MakeFile("DOWNLOAD-2", 3600);
    MakeFile("download-new", 10);
    MakeFile("download-keep", 3600);
    MakeFile("download-future", -3600);
    MakeFile("Registry.bin", 3600);
    UNICODE_STRING_LIST exclusions;
    InitializeListHead(&exclusions);
    // Differs from the file name in case, as DOWNLOAD-2 does from the prefix: both comparisons
    // must ignore case.
    UNICODE_STRING keep = RtlConstantString(u"Download-Keep");
    ASSERT_EQ(UnicodeStringListAdd(&exclusions, &keep), STATUS_SUCCESS);
    UNICODE_STRING prefix = RtlConstantString(u"download-");
    // With a limit of 60 seconds the 10-second-old file stays, while download-1 and DOWNLOAD-2 at
    // 3600 go.
    EXPECT_EQ(CleanUpVeldmarkFiles(&prefix, &exclusions, 60), STATUS_SUCCESS);
    EXPECT_EQ(Remaining(),
              (std::set<std::string>{"download-new", "download-keep", "download-future", "Registry.bin"}));

    // Without a prefix or list and with age 0 everything goes; a future time counts as age 0.
    EXPECT_EQ(CleanUpVeldmarkFiles(nullptr, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(Remaining(), std::set<std::string>{});
    UnicodeStringListFree(&exclusions);
}

TEST_F(InstallDirectoryTest, CleanUpGoesOnAfterAFailedDelete)
{
    // The directory is the entry whose delete fails; both files must still go.
    ASSERT_EQ(mkdir("/opt/Veldmark/download-dir", 0700), 0);
    MakeFile("download-1", 100);
    MakeFile("DOWNLOAD-2", 100);
    EXPECT_EQ(CleanUpVeldmarkFiles(nullptr, nullptr, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Remaining(), std::set<std::string>{"download-dir"});
}

TEST_F(InstallDirectoryTest, AgentFlagsKeepTheLowHalfOfAFourByteValue)
{
    ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
    UNICODE_STRING name = RtlConstantString(u"AFLAGS");
    // A nonzero start value shows that the call writes 0 even when nothing is stored.
    uint32_t flags = 99;
    EXPECT_EQ(GetAgentFlags(&flags), STATUS_NOT_FOUND);
    EXPECT_EQ(flags, 0u);

    // Read as little-endian this is 0x00038003, whose low 16 bits are 0x8003.
    const uint8_t word[4] = {0x03, 0x80, 0x03, 0x00};
    ASSERT_EQ(SetSimpleStoreValue(&name, word, sizeof(word)), STATUS_SUCCESS);
    EXPECT_EQ(GetAgentFlags(&flags), STATUS_SUCCESS);
    EXPECT_EQ(flags, 0x8003u);
    EXPECT_EQ(g_AgentFlags.load(), 0x8003u);

    // A two-byte value still succeeds but yields 0, not 0x8003.
    ASSERT_EQ(SetSimpleStoreValue(&name, word, 2), STATUS_SUCCESS);
    EXPECT_EQ(GetAgentFlags(&flags), STATUS_SUCCESS);
    EXPECT_EQ(flags, 0u);
    const uint8_t longer[5] = {1, 0, 0, 0, 0};
    ASSERT_EQ(SetSimpleStoreValue(&name, longer, sizeof(longer)), STATUS_SUCCESS);
    EXPECT_EQ(GetAgentFlags(&flags), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(g_AgentFlags.load(), 0u);
}

} // namespace
