/*
 * Gives each update test an emptied private install root, cleared switch state and a SIGTERM that
 * stays pending instead of killing the process, and builds the records and files the tests feed
 * in. SIGTERM is blocked once for the suite; SetUp then names the test's own thread as the main
 * thread and drains leftovers, so TookSigterm can later collect the signal synchronously.
 * ReleaseRecords and WriteNewFiles both take their names from kNewFiles, so the records point at
 * files a test can create.
 */
#include "UpdateFixture.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include "AgentGlobals.h"
#include "PrivateInstallRoot.h"
#include "UpdateSwitch.h"
#include "UpdateTestSupport.h"

void UpdateFixture::SetUpTestSuite()
{
    TraceLogTest::SetUpTestSuite();
    // Before the bus starts a thread, so every thread keeps it blocked.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UpdateFixture::SetUp()
{
    TraceLogTest::SetUp();
    ASSERT_TRUE(PrivateMounts::EnterPrivateInstallRoot());
    PrivateMounts::ClearPrivateInstallRoot();
    UpdateSwitchState::Clear();
    g_MainThreadId = gettid();
    // A SIGTERM still pending from an earlier test would otherwise count as this test's restart
    // signal.
    while (TookSigterm(0)) {
    }
}

void UpdateFixture::TearDown()
{
    UpdateSwitchState::Clear();
    TraceLogTest::TearDown();
}

bool UpdateFixture::TookSigterm(int seconds)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    // Zero seconds makes this a poll that returns at once. A timeout or an interrupted wait gives
    // -1, which reads as false.
    const timespec wait{seconds, 0};
    return sigtimedwait(&set, nullptr, &wait) == SIGTERM;
}

std::vector<Manifests::FileEntry> UpdateFixture::ReleaseRecords()
{
    const uint32_t types[] = {216, 725, 778, 347};
    std::vector<Manifests::FileEntry> records;
    for (int n = 0; n < 4; n++) {
        Manifests::FileEntry entry;
        // The completion event's id is the type within a fixed base: 216 is 0xD8, so the agent's
        // record gets 0x308000D8, the value of EVENT_AGENT_DONE.
        entry.EventId = 0x30800000 | types[n];
        entry.Port = uint16_t(9000 + n);
        entry.Data[Manifests::kServer] = "downloads.example";
        entry.Data[Manifests::kPath] = std::string("/9404/") + UpdateTree::kNames[n];
        entry.Data[Manifests::kTarget] = kNewFiles[n];
        entry.Data[Manifests::kField70] = "seventy-" + std::to_string(n);
        entry.Data[Manifests::kSha256] = std::string(32, char('a' + n));
        entry.Data[Manifests::kField68] = "sixty-eight-" + std::to_string(n);
        entry.Data[Manifests::kField69] = "";
        entry.Data[Manifests::kOptional] = "never sent";
        records.push_back(entry);
        if (n == 1) {
            Manifests::FileEntry other = entry;
            other.Flags = 0x7;
            other.Data[Manifests::kTarget] = "for-another-agent";
            records.push_back(other);
        }
    }
    return records;
}

void UpdateFixture::WriteNewFiles()
{
    for (const char *name : kNewFiles) {
        UpdateTree::WriteFile(name, std::string("new ") + name);
    }
}

void UpdateFixture::WriteManifest(const std::string &name, const Manifests::Bytes &bytes)
{
    UpdateTree::WriteFile(name, std::string(bytes.begin(), bytes.end()));
}
