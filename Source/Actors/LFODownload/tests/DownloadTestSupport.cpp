/*
 * Gives a test an emptied install root, an open settings store, a download server on loopback and
 * a bus that trusts the server's certificate. SetUp builds them in that order, and TearDown drops
 * the bus before the server, then compares the live object count with the one taken at the start.
 * A test usually calls ServeFile, passes the returned bytes to RequestFor, and reads the result
 * back through the install file helpers. The suite-wide steps come first, because the private root
 * and the SSL library serve all the tests of the suite.
 */
#include "DownloadTestSupport.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "DynamicLibraries.h"
#include "ObjectLifetime.h"
#include "PrivateInstallRoot.h"
#include "ReleaseColumn.h"
#include "SimpleStore.h"

namespace {
std::string InstallPath(const std::string &relative)
{
    return std::string("/opt/Veldmark/") + relative;
}
} // namespace

void DownloadTest::SetUpTestSuite()
{
    TraceLogTest::SetUpTestSuite();
    ASSERT_TRUE(PrivateMounts::EnterPrivateInstallRoot());
    ASSERT_EQ(DlopenLibSSL(), STATUS_SUCCESS);
}

void DownloadTest::TearDownTestSuite()
{
    CloseDynamicLibraries();
}

void DownloadTest::SetUp()
{
    TraceLogTest::SetUp();
    PrivateMounts::ClearPrivateInstallRoot();
    ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
    // Long enough for a server under a sanitizer and a loaded machine, short for the stall case.
    SetDownloadTimes(DownloadTimes{1500, 1500, 100});
    // Counted after the store is open, and compared in TearDown before it closes, so whatever the
    // store holds is in both counts.
    m_LiveAtStart = GetLiveObjectCount();
    m_Server = std::make_unique<DownloadServer::Server>(
        "127.0.0.1", 0, "", ByRelease<const TestCloud::TestCertificates *>(nullptr, &m_Pinned));
    ASSERT_TRUE(m_Server->Listening());
    StartBus();
}

void DownloadTest::StartBus()
{
    // make_unique would build the new bus before the assignment destroys the old one, so the old
    // one is dropped first.
    m_Bus.reset();
    m_Bus = std::make_unique<DownloadBus>();
    ASSERT_TRUE(m_Bus->Built()) << TraceLog();
    m_Bus->Trust(m_Pinned.GetPin());
}

void DownloadTest::TearDown()
{
    m_Bus.reset();
    m_Server.reset();
    SetDownloadTimes(DownloadTimes{});
    EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart) << "an object outlived its test";
    CloseSimpleStore();
    TraceLogTest::TearDown();
}

ChannelFiles::Bytes DownloadTest::ServeFile(const std::string &name, size_t size, uint8_t seed)
{
    ChannelFiles::Bytes content(size);
    for (size_t i = 0; i < size; i++) {
        // i * 7 alone repeats after 256 bytes; i >> 9 shifts the pattern by one every 512 bytes,
        // so misplaced blocks show. With seed 1, byte 0 is 1, byte 1 is 8 and byte 512 is 2.
        content[i] = uint8_t(i * 7 + seed + (i >> 9));
    }
    m_Server->Serve(name, std::string(content.begin(), content.end()));
    return content;
}

DownloadRequest DownloadTest::RequestFor(const std::string &name, const ChannelFiles::Bytes &content)
{
    DownloadRequest request;
    request.Name = name;
    request.Target = name;
    request.Hash = ChannelFiles::Sha256(content);
    request.Port = m_Server->Port();
    return request;
}

std::string DownloadTest::ReadInstallFile(const std::string &relative)
{
    // A missing file reads as an empty string, just like an empty one; InstallFileExists tells
    // them apart.
    std::ifstream file(InstallPath(relative), std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

bool DownloadTest::InstallFileExists(const std::string &relative)
{
    struct stat info {};
    // lstat does not follow a link, so a dangling symbolic link counts as existing.
    return lstat(InstallPath(relative).c_str(), &info) == 0;
}

void DownloadTest::WriteInstallFile(const std::string &relative, const ChannelFiles::Bytes &bytes)
{
    std::ofstream(InstallPath(relative), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}
