// The loader's test bed: a private install root holding the archive and the rule store, a fake
// /proc and /lib/modules tree under /opt, and a host that records the kernel calls and answers
// them as a test sets. Fake switch files hold the state a module would read back; what the
// loader writes lands behind the bytes it read, so a test sees both.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KernelModuleArchiveBuilder.h"
#include "KernelModuleHost.h"
#include "KernelModuleLoader.h"
#include "PrivateInstallRoot.h"
#include "SimpleStore.h"
#include "TraceLogCapture.h"

namespace LoaderTest {

namespace Kma = KernelModuleArchiveBuilder;
using Kma::Bytes;

inline constexpr char kRelease[] = "6.1.0-58-amd64";
inline constexpr char kVersion[] = "#1 SMP PREEMPT_DYNAMIC Debian 6.1.194-1";
inline constexpr char kFakeRoot[] = "/opt/kmroot/";
// The first byte of each test image names its module in the call record.
inline constexpr uint8_t kSeed[3] = {'P', 'S', 'C'};
inline const char *const kModuleOfSeed[3] = {KM_PINNED_MODULE, KM_SERVICEABLE_MODULE, KM_CONTAINMENT_MODULE};

inline void WriteFile(const std::string &path, const void *data, size_t size)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char *>(data), std::streamsize(size));
}

inline void WriteFile(const std::string &path, const std::string &text)
{
    WriteFile(path, text.data(), text.size());
}

inline std::optional<std::string> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string ProcFile(const std::string &relative)
{
    return std::string(kFakeRoot) + "proc/" + relative;
}

// The record of a switch write; a trailing NUL shows as "\\0".
inline std::string WriteCall(const std::string &file, const std::string &written)
{
    std::string text = "write " + file + " " + written.c_str();
    return written.back() == '\0' ? text + "\\0" : text;
}

inline const std::string kPinnedSwitch = ProcFile(std::string(KM_PINNED_MODULE) + "/enable");
inline const std::string kContainedSwitch =
    ProcFile(std::string(KM_CONTAINMENT_MODULE) + "/networkcontained");
inline const std::string kRulesFile = ProcFile(std::string(KM_CONTAINMENT_MODULE) + "/rules");

// A kernel as the loader sees it: inserting a module creates its /proc files, removing it
// deletes them, inserting a loaded module gives EEXIST and removing an absent one ENOENT. The
// switches are regular files: Sync() turns what the loader wrote behind the state byte into
// the new state and records the write among the calls, so the record shows the order of calls
// and switch writes.
class RecordingHost : public KernelModuleHost {
public:
    int Uname(struct utsname *name) override
    {
        if (UnameError != 0) {
            return UnameError;
        }
        std::memset(name, 0, sizeof(*name));
        std::memcpy(name->release, Release.data(), std::min(Release.size(), sizeof(name->release)));
        std::strncpy(name->version, kVersion, sizeof(name->version) - 1);
        return 0;
    }
    int InitModule(const void *image, size_t size, const char *parameters) override
    {
        Sync();
        const auto *bytes = static_cast<const uint8_t *>(image);
        std::string module = "?";
        for (size_t i = 0; i < 3; i++) {
            if (size > 0 && bytes[0] == kSeed[i]) {
                module = kModuleOfSeed[i];
            }
        }
        Calls.push_back("init " + module + (parameters != nullptr && *parameters == 0 ? "" : " params"));
        auto error = InitErrors.find(module);
        if (error != InitErrors.end()) {
            return error->second;
        }
        if (Loaded.count(module) != 0) {
            return EEXIST;
        }
        Inserted[module] = Bytes(bytes, bytes + size);
        Load(module);
        return 0;
    }
    int DeleteModule(const char *name, unsigned int flags) override
    {
        Sync();
        Calls.push_back(std::string("delete ") + name + (flags == 0 ? "" : " flags"));
        auto error = DeleteErrors.find(name);
        if (error != DeleteErrors.end()) {
            return error->second;
        }
        if (Loaded.erase(name) == 0) {
            return ENOENT;
        }
        std::filesystem::remove_all(ProcFile(name));
        return 0;
    }
    const char *ProcRoot() const override { return m_Proc.c_str(); }
    const char *LibModulesRoot() const override { return m_Lib.c_str(); }

    // A module loaded before the test; its switch (if any) reads `state`.
    void Load(const std::string &module, char state = '0')
    {
        Loaded.insert(module);
        if (module == KM_PINNED_MODULE) {
            WriteFile(kPinnedSwitch, std::string(1, state));
        } else if (module == KM_CONTAINMENT_MODULE) {
            WriteFile(kContainedSwitch, std::string(1, state));
            WriteFile(kRulesFile, "");
        }
    }

    // Applies and records the switch writes made since the last call, module by module in name
    // order: "write <module>/<file> <bytes>".
    void Sync()
    {
        std::set<std::filesystem::path> switches;
        for (const auto &module : std::filesystem::directory_iterator(std::string(kFakeRoot) + "proc")) {
            for (const char *name : {"enable", "networkcontained"}) {
                if (std::filesystem::exists(module.path() / name)) {
                    switches.insert(module.path() / name);
                }
            }
        }
        for (const auto &path : switches) {
            std::optional<std::string> content = ReadFile(path);
            if (!content || content->size() <= 1) {
                continue;
            }
            const std::string written = content->substr(1);
            Calls.push_back(
                WriteCall(path.parent_path().filename().string() + "/" + path.filename().string(), written));
            // A pinned switch reads 3 once bound, a containment switch what was written.
            char state = written[0];
            if (path.filename() == "enable") {
                state = state == '0' ? '0' : '3';
            }
            WriteFile(path, std::string(1, state));
        }
    }

    std::string Release = kRelease;
    int UnameError = 0;
    std::set<std::string> Loaded;
    std::map<std::string, int> InitErrors;
    std::map<std::string, int> DeleteErrors;
    std::vector<std::string> Calls;
    std::map<std::string, Bytes> Inserted;

private:
    std::string m_Proc = std::string(kFakeRoot) + "proc/";
    std::string m_Lib = std::string(kFakeRoot) + "lib/modules/";
};

// A valid archive for kRelease: three images with version magic and one fix-up each.
inline Kma::Archive ValidArchive()
{
    Kma::Archive archive;
    for (size_t i = 0; i < 3; i++) {
        archive.Images.push_back(
            Kma::MakeImage(512, kSeed[i], "QVVERMAGIC6.1.0-7-amd64 SMP preempt mod_unload modversions "));
        archive.Fixups.push_back({uint32_t(128 + 8 * i), 0xA0000000u + uint32_t(i)});
    }
    Kma::Release release;
    release.Name = kRelease;
    release.FixupBegin = {0, 1, 2};
    release.FixupEnd = {1, 2, 3};
    archive.Releases.push_back(release);
    return archive;
}

class LoaderFixture : public PrivateMounts::PrivateInstallRootTest {
protected:
    void SetUp() override
    {
        PrivateInstallRootTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        std::filesystem::remove_all(kFakeRoot);
        std::filesystem::create_directories(std::string(kFakeRoot) + "lib/modules/" + kRelease + "/extra");
        std::filesystem::create_directories(std::string(kFakeRoot) + "proc");
        m_Trace.emplace(TRACE_DEBUG);
        ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
        SetKernelModuleHost(&m_Host);
    }
    void TearDown() override
    {
        SetKernelModuleHost(nullptr);
        CloseSimpleStore();
        m_Trace.reset();
    }

    // A kernel with no module loaded and a new call record.
    void ResetKernel()
    {
        std::filesystem::remove_all(std::string(kFakeRoot) + "proc");
        std::filesystem::create_directories(std::string(kFakeRoot) + "proc");
        m_Host = RecordingHost();
    }

    static void InstallArchive(const Kma::Archive &archive)
    {
        const Bytes bytes = archive.Build();
        WriteFile("/opt/Veldmark/KernelModuleArchive", bytes.data(), bytes.size());
    }

    // Whether a logged line holds this text (lines of messages that end in a newline are
    // matched by their text).
    bool Logged(const std::string &text) const { return m_Trace->Text().find(text) != std::string::npos; }

    RecordingHost m_Host;
    std::optional<TraceLogCapture> m_Trace;
};

} // namespace LoaderTest
