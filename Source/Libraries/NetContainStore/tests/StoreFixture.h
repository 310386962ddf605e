// Test fixture for the rule store: the tests run in a private mount namespace with tmpfs over
// /opt (the install root) and /var/log (the trace file), so the real store path is used and the
// messages can be read back without touching the host.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mount.h>
#include <vector>

#include "FileReadBack.h"
#include "NetContainStore.h"
#include "NetContainStoreFormat.h"
#include "PrivateMounts.h"
#include "Trace.h"

using Bytes = std::vector<uint8_t>;

inline constexpr char kInstallDirectory[] = "/opt/Veldmark";
inline constexpr char kStorePath[] = "/opt/Veldmark/networkcontainstore";

// An NfreIpRulesBuffer with `count` distinguishable rules.
inline Bytes RulesBody(uint32_t count)
{
    Bytes body(NfreRulesBufferSize(count), 0);
    const uint32_t header[2] = {NFRE_RULES_BUFFER_VERSION, count};
    std::memcpy(body.data(), header, sizeof(header));
    for (size_t i = NFRE_RULES_HEADER_SIZE; i < body.size(); i++) {
        body[i] = uint8_t(i * 7 + 3);
    }
    return body;
}

template <typename T> void Put(Bytes &to, T value)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(&value);
    to.insert(to.end(), bytes, bytes + sizeof(value));
}

// A store file, valid unless a field is changed.
struct StoreImage {
    uint32_t HeaderMagic = NETCONTAIN_STORE_HEADER_MAGIC;
    uint16_t Major = NETCONTAIN_STORE_MAJOR_VERSION;
    uint16_t Minor = NETCONTAIN_STORE_MINOR_VERSION;
    int64_t BodyLength = -1; // -1: the body's size
    Bytes Body = RulesBody(2);
    uint32_t FooterMagic = NETCONTAIN_STORE_FOOTER_MAGIC;
    size_t TruncateTo = SIZE_MAX;

    Bytes Build() const
    {
        Bytes file;
        Put(file, HeaderMagic);
        Put(file, Major);
        Put(file, Minor);
        Put(file, uint32_t(BodyLength < 0 ? Body.size() : size_t(BodyLength)));
        file.insert(file.end(), Body.begin(), Body.end());
        Put(file, FooterMagic);
        if (TruncateTo < file.size()) {
            file.resize(TruncateTo);
        }
        return file;
    }
};

inline void WriteBytes(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// Names in the install directory other than the store: leftovers of a failed store.
inline std::vector<std::string> StrayFiles()
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(kInstallDirectory)) {
        if (entry.path() != kStorePath) {
            names.push_back(entry.path().filename());
        }
    }
    return names;
}

class StoreTest : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        static bool s_Mounted = false;
        if (!s_Mounted) {
            ASSERT_TRUE(PrivateMounts::MountTmpfs({"/var/log", "/opt"}));
            OpenControlLog();
            s_Mounted = true;
        }
    }

protected:
    void SetUp() override
    {
        g_TraceLevel = TRACE_WARNING;
        std::filesystem::create_directory(kInstallDirectory);
        m_LogStart = PrivateMounts::ReadFile(TRACE_CONTROL_LOG_PATH).size();
    }

    void TearDown() override
    {
        umount2(kInstallDirectory, MNT_DETACH); // a test's own small file system, if any
        std::filesystem::remove_all(kInstallDirectory);
    }

    // The trace text written since the test began.
    std::string Trace() const { return PrivateMounts::ReadFile(TRACE_CONTROL_LOG_PATH).substr(m_LogStart); }

private:
    size_t m_LogStart = 0;
};

// The result of a load; frees the body.
struct Loaded {
    STATUS Status = STATUS_SUCCESS;
    Bytes Body;
    bool BodyNull = true;
    uint32_t Length = 0xDEAD, Count = 0xDEAD, Version = 0xDEAD;
};

inline Loaded LoadStore()
{
    Loaded result;
    void *buffer = reinterpret_cast<void *>(0x1);
    result.Status = LoadNetworkContainRules(&buffer, &result.Length, &result.Count, &result.Version);
    result.BodyNull = buffer == nullptr;
    if (buffer != nullptr) {
        const auto *bytes = static_cast<const uint8_t *>(buffer);
        result.Body.assign(bytes, bytes + result.Length);
        FreePool(buffer, NETCONTAIN_STORE_POOL_TAG);
    }
    return result;
}
