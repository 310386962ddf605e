// The fixture of the update tests: an empty private install root, the trace log, SIGTERM blocked
// so the switch's signal to the main thread (this test's thread) can be taken and looked at, and
// no update left over from an earlier test.
#pragma once

#include <string>
#include <vector>

#include "Manifests.h"
#include "TraceLogTest.h"

class UpdateFixture : public TraceLogTest {
public:
    static void SetUpTestSuite();

protected:
    void SetUp() override;
    void TearDown() override;

    // Whether a SIGTERM for this thread arrived within the seconds.
    static bool TookSigterm(int seconds);
    // The four update files as a manifest's records (agent, control tool, archive, supervisor, with
    // a record not meant for this agent after the control tool), and the files themselves.
    static std::vector<Manifests::FileEntry> ReleaseRecords();
    static void WriteNewFiles();
    static void WriteManifest(const std::string &name, const Manifests::Bytes &bytes);
};

inline const char *const kNewFiles[] = {"tavrin-sensor-9404", "tavrinctl-9404", "KernelModuleArchive-9404",
                                        "tavrind-9404"};
