// A store that cannot be completed (full disk, unusable directory) must leave the previous store
// in place and no partial file behind.
#include <sys/mount.h>

#include "StoreFixture.h"

namespace {

constexpr size_t kPage = 4096;

class FailedStore : public StoreTest {
protected:
    // Puts the install directory on a three-page file system holding `previous` as the store
    // and leaving `freePages` pages for the next one.
    void FillDisk(const Bytes &previous, size_t freePages)
    {
        ASSERT_EQ(mount("tmpfs", kInstallDirectory, "tmpfs", 0, "size=12k"), 0);
        ASSERT_EQ(StoreNetworkContainRules(previous.data(), uint32_t(previous.size())), STATUS_SUCCESS);
        WriteBytes(std::string(kInstallDirectory) + "/filler", Bytes((2 - freePages) * kPage, 0));
    }

    static std::vector<std::string> StrayFilesBut(const char *name)
    {
        std::vector<std::string> names;
        for (const std::string &file : StrayFiles()) {
            if (file != name) {
                names.push_back(file);
            }
        }
        return names;
    }
};

struct FullDisk {
    const char *Name;
    size_t FreePages;
    size_t BodySize;
    const char *Message;
};

class FullDiskTable : public FailedStore, public ::testing::WithParamInterface<FullDisk> {};

TEST_P(FullDiskTable, KeepsThePreviousStore)
{
    const FullDisk &row = GetParam();
    Bytes previous = RulesBody(1);
    FillDisk(previous, row.FreePages);
    Bytes body(row.BodySize, 0x42);

    STATUS status = StoreNetworkContainRules(body.data(), uint32_t(body.size()));
    EXPECT_TRUE(QV_FAILED(status));
    std::string trace = Trace();
    EXPECT_NE(trace.find(row.Message), std::string::npos) << trace;
    EXPECT_TRUE(StrayFilesBut("filler").empty());
    Loaded loaded = LoadStore();
    ASSERT_EQ(loaded.Status, STATUS_SUCCESS) << Trace();
    EXPECT_EQ(loaded.Body, previous);
}

// The header takes the first byte of a new page; a body of 4084 bytes fills the page exactly, so
// only the footer finds no room.
INSTANTIATE_TEST_SUITE_P(Store, FullDiskTable,
                         ::testing::Values(FullDisk{"header", 0, 104, "Failed to write header to store"},
                                           FullDisk{"buffer", 1, 2 * kPage, "Failed to store Buffer"},
                                           FullDisk{"footer", 1, kPage - 12,
                                                    "Failed to write footer to store"}),
                         [](const auto &info) { return std::string(info.param.Name); });

TEST_F(FailedStore, UnusableTargetKeepsNoTemporaryFile)
{
    std::filesystem::create_directories(std::string(kStorePath) + "/occupied");
    Bytes body = RulesBody(1);
    EXPECT_TRUE(QV_FAILED(StoreNetworkContainRules(body.data(), uint32_t(body.size()))));
    EXPECT_NE(Trace().find("Failed to replace store"), std::string::npos) << Trace();
    EXPECT_TRUE(StrayFiles().empty());
}

TEST_F(FailedStore, MissingDirectoryFailsWithoutCreatingIt)
{
    std::filesystem::remove_all(kInstallDirectory);
    Bytes body = RulesBody(1);
    EXPECT_TRUE(QV_FAILED(StoreNetworkContainRules(body.data(), uint32_t(body.size()))));
    EXPECT_FALSE(std::filesystem::exists(kInstallDirectory));
    std::filesystem::create_directory(kInstallDirectory);
}

} // namespace
