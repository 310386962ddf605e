// What the channel tests share: a private install root with an open Registry.bin and the
// callback registry, OpenSSL loaded for the digests, a trace log per test, channel files written
// into the install root under their names, and the check that no object outlives a test.
#pragma once

#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "ChannelFiles.h"
#include "DynamicLibraries.h"
#include "ObjectLifetime.h"
#include "PrivateInstallRoot.h"
#include "QvCallbacks.h"
#include "RegistryProvider.h"
#include "TraceLogTest.h"

using ChannelFiles::Bytes;

// A UTF-16 copy of ASCII text as a counted string.
class Text {
public:
    explicit Text(const std::string &text) : m_Text(text.begin(), text.end()) {}
    const UNICODE_STRING *Get()
    {
        m_String = UNICODE_STRING{USHORT(m_Text.size() * 2), USHORT(m_Text.size() * 2), m_Text.data()};
        return &m_String;
    }

private:
    std::u16string m_Text;
    UNICODE_STRING m_String{};
};

class ChannelTest : public TraceLogTest {
public:
    static void SetUpTestSuite()
    {
        TraceLogTest::SetUpTestSuite();
        ASSERT_TRUE(PrivateMounts::EnterPrivateInstallRoot());
        ASSERT_EQ(DlopenLibSSL(), STATUS_SUCCESS);
    }
    static void TearDownTestSuite() { CloseDynamicLibraries(); }

protected:
    void SetUp() override
    {
        TraceLogTest::SetUp();
        PrivateMounts::ClearPrivateInstallRoot();
        ASSERT_EQ(OpenDefaultRegistryStore(), STATUS_SUCCESS);
        ASSERT_EQ(InitializeCallbacks(), STATUS_SUCCESS);
        m_LiveAtStart = GetLiveObjectCount();
    }
    void TearDown() override
    {
        EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart) << "an object outlived its test";
        UninitializeCallbacks();
        CloseRegistryStore();
        TraceLogTest::TearDown();
    }

    static std::string PathOf(const std::string &name) { return std::string("/opt/Veldmark/") + name; }

    // Writes the bytes under the name (by default the canonical name of their header).
    static std::string Store(const Bytes &file, std::string name = "")
    {
        if (name.empty()) {
            ChannelFiles::Header header;
            std::memcpy(&header.Channel, file.data() + 6, 4);
            std::memcpy(&header.Start, file.data() + 12, 4);
            std::memcpy(&header.End, file.data() + 16, 4);
            name = ChannelFiles::FileName(header);
        }
        FILE *out = std::fopen(PathOf(name).c_str(), "wb");
        EXPECT_NE(out, nullptr) << name;
        if (out != nullptr) {
            EXPECT_EQ(std::fwrite(file.data(), 1, file.size(), out), file.size());
            std::fclose(out);
        }
        return name;
    }

    static bool Exists(const std::string &name)
    {
        struct stat info {};
        return stat(PathOf(name).c_str(), &info) == 0;
    }

    // Backdates the file's modification time by the seconds given.
    static void Age(const std::string &name, time_t seconds)
    {
        const time_t then = std::time(nullptr) - seconds;
        utimbuf times{then, then};
        ASSERT_EQ(utime(PathOf(name).c_str(), &times), 0) << name;
    }

    int32_t m_LiveAtStart = 0;
};
