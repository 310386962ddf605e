// The load and removal sequences over a recording kernel: which modules are removed and
// inserted in which order around the switch writes, for a fresh, a running, a contained and an
// uncontained host with stored rules, and the kernel's refusals.
#include <gtest/gtest.h>

#include <functional>

#include "KernelModulesTable.h"
#include "LoaderFixture.h"
#include "NetContainStore.h"
#include "nfre_rule.h"

namespace LoaderTest {
namespace {

using Calls = std::vector<std::string>;

// Each test puts the fake kernel into a starting state, calls the loader and compares the whole
// list of recorded calls, so an extra, missing or moved step fails. Kernel calls reach
// RecordingHost directly, while switch writes are only bytes in fake /proc files until Sync turns
// them into records. Sync runs before each insert or delete is recorded, which puts a write ahead
// of the call that follows it. Writes after the last kernel call need one more Sync from the test.
const std::string kInitPinned = std::string("init ") + KM_PINNED_MODULE;
const std::string kInitServiceable = std::string("init ") + KM_SERVICEABLE_MODULE;
const std::string kInitContainment = std::string("init ") + KM_CONTAINMENT_MODULE;
const std::string kDeleteServiceable = std::string("delete ") + KM_SERVICEABLE_MODULE;
const std::string kDeleteContainment = std::string("delete ") + KM_CONTAINMENT_MODULE;
const std::string kEnable = std::string(KM_PINNED_MODULE) + "/enable";
// The length 2 takes in the literal's terminator: the enable switch is written as two bytes, while
// the containment switch below gets the single byte 1.
const std::string kEnable1 = WriteCall(kEnable, std::string("1", 2));
const std::string kEnable0 = WriteCall(kEnable, std::string("0", 2));
const std::string kContain1 = WriteCall(std::string(KM_CONTAINMENT_MODULE) + "/networkcontained", "1");

class LoadSequenceTest : public LoaderFixture {
protected:
    void SetUp() override
    {
        LoaderFixture::SetUp();
        // A skip in the base SetUp does not stop this one, and the archive must not be written
        // when the private install root was not set up.
        if (!IsSkipped()) {
            InstallArchive(ValidArchive());
        }
    }

    // A host where a previous start left the modules running (serviceable bound) with the
    // containment switch reading `contained`.
    void RunningModules(char contained)
    {
        // Load bypasses the call record, so the expected lists hold only what the loader did. The
        // 3 is what an enable switch reads once bound.
        m_Host.Load(KM_PINNED_MODULE, '3');
        m_Host.Load(KM_SERVICEABLE_MODULE);
        m_Host.Load(KM_CONTAINMENT_MODULE, contained);
    }

    Calls LoadAndRecord(STATUS expected = STATUS_SUCCESS)
    {
        EXPECT_EQ(LoadModules(), expected) << m_Trace->Text();
        // The closing switch writes follow the last insert, so no later kernel call would record
        // them.
        m_Host.Sync();
        return m_Host.Calls;
    }

    // Stores a rule set of `count` rules; returns the stored buffer.
    static Bytes StoreRules(uint32_t count)
    {
        Bytes rules(NfreRulesBufferSize(count), 0);
        const uint32_t header[2] = {NFRE_RULES_BUFFER_VERSION, count};
        std::memcpy(rules.data(), header, sizeof(header));
        // Patterned bytes behind the header let a comparison of the whole buffer notice shifted or
        // lost rule data.
        for (size_t i = NFRE_RULES_HEADER_SIZE; i < rules.size(); i++) {
            rules[i] = uint8_t(i * 5 + 1);
        }
        EXPECT_EQ(StoreNetworkContainRules(rules.data(), uint32_t(rules.size())), STATUS_SUCCESS);
        return rules;
    }
};

TEST_F(LoadSequenceTest, FreshHostGetsAllThreeModulesEnabled)
{
    // The serviceable module is deleted even when absent; the host answers ENOENT and the load
    // goes on.
    EXPECT_EQ(LoadAndRecord(),
              (Calls{kDeleteServiceable, kInitPinned, kInitContainment, kInitServiceable, kEnable1}));
    EXPECT_EQ(ReadFile(kPinnedSwitch), "3");
    EXPECT_EQ(ReadFile(kContainedSwitch), "0");
}

TEST_F(LoadSequenceTest, RunningHostGetsNewServiceableAndContainmentModules)
{
    RunningModules('0');
    // The pinned switch is turned off before anything is removed. Containment reads 0, so that
    // module may be replaced too.
    EXPECT_EQ(LoadAndRecord(), (Calls{kEnable0, kDeleteContainment, kDeleteServiceable, kInitPinned,
                                      kInitContainment, kInitServiceable, kEnable1}));
    EXPECT_EQ(m_Trace->Count("Waiting for pinned module rundown"), 1u);
    // The pinned module stayed: its insert met the loaded one.
    EXPECT_EQ(m_Host.Inserted.count(KM_PINNED_MODULE), 0u);
    EXPECT_EQ(m_Host.Inserted.count(KM_SERVICEABLE_MODULE), 1u);
}

TEST_F(LoadSequenceTest, ContainedHostKeepsItsContainmentModuleAndRules)
{
    RunningModules('1');
    WriteFile(kRulesFile, "rules of the running module");
    StoreRules(3);
    // Containment reads 1, so its module is not deleted and its insert meets EEXIST, which the
    // loader accepts. A real insert would have emptied the rules file.
    EXPECT_EQ(LoadAndRecord(), (Calls{kEnable0, kDeleteServiceable, kInitPinned, kInitContainment,
                                      kInitServiceable, kEnable1}));
    EXPECT_EQ(ReadFile(kRulesFile), "rules of the running module");
    EXPECT_EQ(ReadFile(kContainedSwitch), "1");
}

TEST_F(LoadSequenceTest, UncontainedHostWithStoredRulesComesUpContained)
{
    RunningModules('0');
    const Bytes stored = StoreRules(2);
    // Both final switch writes come after the last insert, so one Sync records them in path order;
    // their order here does not tell which was written first.
    EXPECT_EQ(LoadAndRecord(), (Calls{kEnable0, kDeleteContainment, kDeleteServiceable, kInitPinned,
                                      kInitContainment, kInitServiceable, kEnable1, kContain1}));
    // The module gets the stored buffer as it was stored, version word included.
    EXPECT_EQ(ReadFile(kRulesFile), std::string(stored.begin(), stored.end()));
    EXPECT_EQ(ReadFile(kContainedSwitch), "1");
}

TEST_F(LoadSequenceTest, EmptyStoreLeavesTheHostUncontained)
{
    // A stored set with a count of zero counts as no containment: neither the rules file nor the
    // switch is written.
    StoreRules(0);
    EXPECT_EQ(LoadAndRecord(),
              (Calls{kDeleteServiceable, kInitPinned, kInitContainment, kInitServiceable, kEnable1}));
    EXPECT_EQ(ReadFile(kRulesFile), "");
    EXPECT_EQ(ReadFile(kContainedSwitch), "0");
}

TEST_F(LoadSequenceTest, KernelRefusalsStopTheSequence)
{
    struct Case {
        const char *name;
        std::function<void(RecordingHost &)> setUp;
        STATUS status;
        Calls calls;
        std::string messagePrefix;
    };
    const std::vector<Case> cases = {
        {"serviceable insert refused", [](RecordingHost &h) { h.InitErrors[KM_SERVICEABLE_MODULE] = EPERM; },
         STATUS_DRIVER_UNABLE_TO_LOAD,
         Calls{kDeleteServiceable, kInitPinned, kInitContainment, kInitServiceable},
         "Couldn't insert module: ERRNO=1"},
        {"pinned insert refused", [](RecordingHost &h) { h.InitErrors[KM_PINNED_MODULE] = ENOEXEC; },
         STATUS_DRIVER_UNABLE_TO_LOAD, Calls{kDeleteServiceable, kInitPinned},
         "Couldn't insert module: ERRNO=8"},
        {"serviceable module busy",
         [](RecordingHost &h) {
             h.Load(KM_SERVICEABLE_MODULE);
             h.DeleteErrors[KM_SERVICEABLE_MODULE] = EBUSY;
         },
         STATUS_UNSUCCESSFUL, Calls{kDeleteServiceable}, std::string("Failed (ERRNO=16")},
        {"containment removal refused is not fatal",
         [](RecordingHost &h) {
             // The refused module stays loaded, so its later insert gives EEXIST and the load
             // still succeeds. No enable write comes first because the pinned module has no switch
             // file yet.
             h.Load(KM_CONTAINMENT_MODULE, '0');
             h.DeleteErrors[KM_CONTAINMENT_MODULE] = EBUSY;
         },
         STATUS_SUCCESS,
         Calls{kDeleteContainment, kDeleteServiceable, kInitPinned, kInitContainment, kInitServiceable,
               kEnable1},
         "Failed to remove network containment module STATUS=0xC0000001"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The host is assigned in place, so the pointer given to the loader stays valid. The new
        // trace keeps a message of an earlier case from satisfying this one.
        ResetKernel();
        m_Trace.emplace(TRACE_DEBUG);
        c.setUp(m_Host);
        EXPECT_EQ(LoadAndRecord(c.status), c.calls);
        EXPECT_TRUE(Logged(c.messagePrefix)) << m_Trace->Text();
    }
}

TEST_F(LoadSequenceTest, CopiesThatCannotBeWrittenDoNotStopTheLoad)
{
    // With the directory tree gone the on-disk copies fail, which is logged but does not affect
    // the inserts.
    std::filesystem::remove_all(std::string(kFakeRoot) + "lib");
    EXPECT_EQ(LoadAndRecord(),
              (Calls{kDeleteServiceable, kInitPinned, kInitContainment, kInitServiceable, kEnable1}));
    EXPECT_EQ(
        m_Trace->Count(std::string("failed to write module to disk: STATUS=0xC0000001 ") + KM_PINNED_MODULE),
        1u)
        << m_Trace->Text();
}

TEST_F(LoadSequenceTest, RemoveModulesKeepsPinnedAndContainmentWhileContained)
{
    struct Case {
        const char *name;
        char contained;
        bool allReleases;
        Calls calls;
    };
    const std::vector<Case> cases = {
        {"contained, this release", '1', false, {kEnable0, kDeleteServiceable}},
        {"uncontained, this release", '0', false, {kEnable0, kDeleteContainment, kDeleteServiceable}},
        {"contained, all releases",
         '1',
         true,
         {WriteCall("tavrin_lsm_pinned_7001/enable", std::string("0", 2)), kEnable0, kDeleteServiceable}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetKernel();
        RunningModules(c.contained);
        // Another release's pinned module, also bound.
        const std::string other = ProcFile("tavrin_lsm_pinned_7001/enable");
        // Only the switch file exists for this module. In the cases for this release a write to it
        // would show up as an extra call.
        WriteFile(other, "3");
        EXPECT_EQ(RemoveModules(c.allReleases), STATUS_SUCCESS);
        m_Host.Sync();
        EXPECT_EQ(m_Host.Calls, c.calls);
    }
}

TEST_F(LoadSequenceTest, RemoveModulesForThisReleaseNeedsItsPinnedModule)
{
    // Without a pinned switch in the fake /proc the removal fails before its first kernel call.
    EXPECT_EQ(RemoveModules(false), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Logged("Failed to unload serviceable modules symbols STATUS=0xC0000001")) << m_Trace->Text();
    EXPECT_TRUE(m_Host.Calls.empty());
}

TEST_F(LoadSequenceTest, ContainmentSwitchIsWrittenOnlyOnChange)
{
    struct Case {
        char current;
        char state;
        std::string after; // the file after the call: the state read, then what was written
        STATUS status;
    };
    // No Sync runs here, so the file keeps the raw bytes. From 0, asking for 1 leaves "01"; from
    // 3, asking for 1 writes nothing, but asking for 0 leaves "30". An invalid state leaves the
    // file untouched.
    const Case cases[] = {
        {'3', '1', "3", STATUS_SUCCESS},  {'0', '1', "01", STATUS_SUCCESS},
        {'1', '0', "10", STATUS_SUCCESS}, {'3', '0', "30", STATUS_SUCCESS},
        {'0', '0', "0", STATUS_SUCCESS},  {'0', 'x', "0", STATUS_UNSUCCESSFUL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(1, c.current) + " <- " + c.state);
        WriteFile(kContainedSwitch, std::string(1, c.current));
        EXPECT_EQ(SetNetworkContainmentState(c.state), c.status);
        EXPECT_EQ(ReadFile(kContainedSwitch), c.after);
    }
    EXPECT_TRUE(Logged("Invalid network containment state x")) << m_Trace->Text();

    // An empty file opens but yields 0 of the 1 byte expected; the removed file below fails at the
    // open. Both end in the same status, so the messages tell them apart.
    WriteFile(kContainedSwitch, "");
    EXPECT_EQ(EnableNetworkContainment(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_Trace->Count("Read failed bytesRead [0] != sizeof(readBuffer) [1]"), 1u);
    std::filesystem::remove(kContainedSwitch);
    EXPECT_EQ(DisableNetworkContainment(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_Trace->Count("Couldn't open network contained path enable procfs STATUS=0xC0000001"), 1u);
}

} // namespace
} // namespace LoaderTest
