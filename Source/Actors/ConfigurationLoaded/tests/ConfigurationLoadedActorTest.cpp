/*
 * Drives the actor from end to end and checks the two events it throws, first the agent report and
 * then the operating system report, field by field. Each fixture test arranges hardware facts,
 * release files, boot arguments or stored tags, calls Deliver, and compares the thrown fields or
 * the trace log. Expected values come from the fixture's constants, from distinct made-up hardware
 * answers, or from asking the running system directly. The bus keeps thrown events, so a test that
 * delivers repeatedly releases them in between. The release text parser is tested separately,
 * without the fixture.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include "ActorFixture.h"
#include "BootId.h"
#include "ConfigurationLoadedEvent.h"
#include "ReleaseColumn.h"
#include "ReleaseVersion.h"
#include "Rtl.h"
#include "SimpleStore.h"

namespace {

// The version text each release reports, by the release number this suite is built for.
std::u16string AgentVersionOfThisBuild()
{
    // Release is a string_view so that the comparison below is by content and not by pointer.
    struct Row {
        std::string_view Release;
        const char16_t *Version;
    };
    constexpr Row rows[] = {{"9403", u"5.29.9403.0"}, {"8103", u"5.17.8103.0"}};
    for (const Row &row : rows) {
        if (row.Release == RELEASE_NUMBER_TEXT) {
            return row.Version;
        }
    }
    // A release number without a row gives this text, so the version checks fail with a readable
    // reason until a row is added.
    return u"(a release without a row)";
}

// A machine that answers everything.
void FullHardware(StandInHardware *hardware)
{
    // Each key gets its own text, "s" and the letter at that distance from 'A': key 9 gives "sJ"
    // and key 23 gives "sX". Fields filled from the wrong key therefore show up as a wrong letter.
    const uint32_t keys[] = {9, 8, 7, 5, 6, 3, 4, 2, 22, 23};
    for (uint32_t key : keys) {
        hardware->SetString(key, u"s" + std::u16string(1, char16_t(u'A' + key)));
    }
    hardware->Set<uint8_t>(HW_PROPERTY_CHASSIS_TYPE, 3);
    hardware->Set<uint64_t>(HW_PROPERTY_CPU_FEATURES, 0x0123456789ABCDEF);
    hardware->Set<int32_t>(HW_PROPERTY_CPU_SIGNATURE, 0x000906EA);
    hardware->Set<uint64_t>(HW_PROPERTY_MICROCODE_SIGNATURE, 0x1122334455667788);
    hardware->Set<int32_t>(HW_PROPERTY_CPU_VENDOR, CPU_VENDOR_AMD);
    // Four 16-bit words, lowest first: 1, 2, 3, 4. They are expected in fields 1448, 1447, 1450
    // and 1449, in that order, so the field ids do not follow the word order.
    hardware->Set<uint64_t>(HW_PROPERTY_UNSUPPORTED_QUERY, 0x0004000300020001);
}

// A field that was left out has a null pointer, which differs from a field that is present with
// the value 0.
bool Has(IEvent *event, uint32_t fieldId)
{
    return event->GetFieldPointer(fieldId) != nullptr;
}

// Cuts each UTF-16 unit to one char, which is right for ASCII text only; the host names, paths and
// kernel texts compared here are expected to be that.
std::string Narrow(const std::u16string &text)
{
    return std::string(text.begin(), text.end());
}

TEST_F(ActorTest, ReportsTheAgentAndThenTheOperatingSystem)
{
    // Everything the actor reads has to be in place before Deliver, which runs it to the end.
    FullHardware(m_Hardware);
    WriteHostFile("/etc/os-release", "NAME=\"Test Linux\"\nVERSION_ID=\"12\"\n");
    WriteHostFile("/etc/debian_version", "12.8\n");
    WriteHostFile("/etc/tavrin-test-cmdline", "BOOT_IMAGE=/vmlinuz root=/dev/vda1 quiet\n");
    const char tags[] = "rack-7,web";
    UNICODE_STRING name = RtlConstantString(u"GroupTags");
    // Stored without the terminator, as 10 bytes; the report is expected to carry them as the
    // UTF-16 text "rack-7,web".
    ASSERT_EQ(SetSimpleStoreValue(&name, tags, sizeof(tags) - 1), STATUS_SUCCESS);

    auto thrown = Deliver();
    // Checked with ASSERT because the lines below index both events.
    ASSERT_EQ(thrown.size(), 2u);
    IEvent *online = thrown[0];
    ASSERT_EQ(online->GetEventId(), EVENT_ID_AGENT_ONLINE);
    EXPECT_EQ(ScalarOf<Timestamp>(online->GetFieldPointer(1)), kLoadTime);
    EXPECT_EQ(ScalarOf<uint32_t>(online->GetFieldPointer(49)), kFormatVersion);
    EXPECT_EQ(ScalarOf<uint32_t>(online->GetFieldPointer(127)), kBaseId);
    EXPECT_EQ(ScalarOf<uint32_t>(online->GetFieldPointer(128)), kBuildId);
    EXPECT_EQ(ScalarOf<uint32_t>(online->GetFieldPointer(129)), kPlatformId);
    EXPECT_EQ(TextOf(online->GetFieldPointer(15)), kLocation);
    EXPECT_EQ(TextOf(online->GetFieldPointer(55)), AgentVersionOfThisBuild());
    EXPECT_EQ(Narrow(TextOf(online->GetFieldPointer(56))), kHostName);
    EXPECT_EQ(ScalarOf<uint32_t>(online->GetFieldPointer(421)), 0u);
    // /etc is private and empty: local time is UTC.
    EXPECT_EQ(ScalarOf<Timestamp>(online->GetFieldPointer(422)), kLoadTime);
    // Pairs each report field with the hardware key whose text it must carry. Field 423 takes key
    // 9, for instance, so "sJ" is expected there.
    const struct {
        uint32_t FieldId;
        uint32_t Key;
    } strings[] = {{423, 9}, {424, 8}, {425, 7}, {426, 5},   {427, 6},
                   {428, 3}, {429, 4}, {430, 2}, {1405, 22}, {1406, 23}};
    for (const auto &string : strings) {
        EXPECT_EQ(TextOf(online->GetFieldPointer(string.FieldId)),
                  u"s" + std::u16string(1, char16_t(u'A' + string.Key)))
            << string.FieldId;
    }
    uint8_t bootId[CLOUD_ID_SIZE];
    GetBootId(bootId);
    EXPECT_EQ(BytesOf(online->GetFieldPointer(576)), std::vector<uint8_t>(bootId, bootId + sizeof(bootId)));
    struct sysinfo info;
    ASSERT_EQ(sysinfo(&info), 0);
    // Now minus uptime gives the boot time. Both are whole seconds and are read at another moment
    // than the actor's, so the comparison allows 2 seconds either way.
    const int64_t bootTime = int64_t(time(nullptr)) - int64_t(info.uptime);
    EXPECT_NEAR(double(ScalarOf<int64_t>(online->GetFieldPointer(577))), double(bootTime), 2.0);
    EXPECT_EQ(ScalarOf<uint64_t>(online->GetFieldPointer(891)), 0x0123456789ABCDEFu);
    EXPECT_EQ(ScalarOf<uint8_t>(online->GetFieldPointer(908)), 3u);
    // The vendor set as CPU_VENDOR_AMD is expected as 1 in this one-byte field.
    EXPECT_EQ(ScalarOf<uint8_t>(online->GetFieldPointer(1177)), 1u);
    EXPECT_EQ(ScalarOf<uint32_t>(online->GetFieldPointer(1404)), 0x000906EAu);
    EXPECT_EQ(ScalarOf<uint64_t>(online->GetFieldPointer(1407)), 0x1122334455667788u);
    EXPECT_EQ(ScalarOf<uint16_t>(online->GetFieldPointer(1448)), 1u);
    EXPECT_EQ(ScalarOf<uint16_t>(online->GetFieldPointer(1447)), 2u);
    EXPECT_EQ(ScalarOf<uint16_t>(online->GetFieldPointer(1450)), 3u);
    EXPECT_EQ(ScalarOf<uint16_t>(online->GetFieldPointer(1449)), 4u);
    // 8103 does not read the grouping tags.
    if (EARLIER_RELEASE_BUILD) {
        EXPECT_FALSE(Has(online, 1619));
    } else {
        EXPECT_EQ(TextOf(online->GetFieldPointer(1619)), u"rack-7,web");
    }

    IEvent *os = thrown[1];
    ASSERT_EQ(os->GetEventId(), EVENT_ID_OS_VERSION_INFO);
    struct utsname system;
    ASSERT_EQ(uname(&system), 0);
    // The host name is the one the fixture set in its private namespace; the other parts are those
    // of the running kernel, joined by single spaces.
    EXPECT_EQ(Narrow(TextOf(os->GetFieldPointer(220))), std::string(system.sysname) + " " + kHostName + " " +
                                                            system.release + " " + system.version + " " +
                                                            system.machine);
    uint32_t major = 0, minor = 0;
    // The expected numbers are parsed here independently, so the test needs a kernel whose release
    // begins with two numbers, as 6.1 does.
    ASSERT_EQ(std::sscanf(system.release, "%u.%u", &major, &minor), 2);
    EXPECT_EQ(ScalarOf<uint32_t>(os->GetFieldPointer(178)), major);
    EXPECT_EQ(ScalarOf<uint32_t>(os->GetFieldPointer(179)), minor);
    // The first release file that opens; no other is read.
    EXPECT_EQ(TextOf(os->GetFieldPointer(221)), u"/etc/os-release");
    const std::string release = "NAME=\"Test Linux\"\nVERSION_ID=\"12\"\n";
    // The release file is carried as raw bytes, with its quotes and final newline.
    EXPECT_EQ(BytesOf(os->GetFieldPointer(222)), std::vector<uint8_t>(release.begin(), release.end()));
    // The newline that ended the written boot arguments is not part of the reported text.
    EXPECT_EQ(TextOf(os->GetFieldPointer(148)), u"BOOT_IMAGE=/vmlinuz root=/dev/vda1 quiet");
    EXPECT_EQ(TextOf(os->GetFieldPointer(55)), AgentVersionOfThisBuild());
}

TEST_F(ActorTest, HardwareThatCannotTellGivesTheStandInValues)
{
    // No hardware fact at all: every key fails.
    for (uint32_t key = 1; key < HW_PROPERTY_COUNT; key++) {
        m_Hardware->Fail(key, STATUS_QV_UNKNOWN_HARDWARE_PROPERTY);
    }
    auto thrown = Deliver();
    ASSERT_EQ(thrown.size(), 2u);
    IEvent *online = thrown[0];
    for (uint32_t fieldId : {423u, 424u, 425u, 426u, 427u, 428u, 429u, 430u, 1405u, 1406u, 908u, 1447u, 1448u,
                             1449u, 1450u, 1619u}) {
        EXPECT_FALSE(Has(online, fieldId)) << fieldId;
    }
    EXPECT_EQ(ScalarOf<uint64_t>(online->GetFieldPointer(891)), 0xCAFEBABEDEADBEEFu);
    EXPECT_EQ(ScalarOf<uint32_t>(online->GetFieldPointer(1404)), 0xFFFFFFFFu);
    EXPECT_EQ(ScalarOf<uint64_t>(online->GetFieldPointer(1407)), 0xDEADBEEFBAADCAFEu);
    EXPECT_EQ(ScalarOf<uint8_t>(online->GetFieldPointer(1177)), 0xFFu);
    // 0xE0040012 is the status that Fail was given for each key, so the log must pass on the
    // service's own status.
    for (const char *message :
         {"Failed to get SMBIOS Strings: STATUS=0xE0040012", "Failed to get Chassis Type: STATUS=0xE0040012",
          "Failed to get CPU Features: STATUS=0xE0040012", "Failed to get CPU signature: STATUS=0xE0040012",
          "Failed to get microcode signature: STATUS=0xE0040012",
          "Failed to get CPU Vendor: STATUS=0xE0040012"}) {
        EXPECT_TRUE(Logged(message));
    }
}

TEST_F(ActorTest, PartialHardwareAnswers)
{
    FullHardware(m_Hardware);
    // A value of another size counts as unavailable; the query words go when the second is 0xFFFF.
    m_Hardware->Set<uint32_t>(HW_PROPERTY_CPU_FEATURES, 5);
    // The lowest word is 1 and the second is 0xFFFF. Field 1448 would carry the 1, yet it must be
    // absent, since the second word decides for it.
    m_Hardware->Set<uint64_t>(HW_PROPERTY_UNSUPPORTED_QUERY, 0x00000000FFFF0001);
    // Overrides the text FullHardware stored. Only field 1406 may go: its neighbour 1405 must
    // survive one failed string.
    m_Hardware->Fail(HW_PROPERTY_SYSTEM_SKU, STATUS_NOT_FOUND);
    auto thrown = Deliver();
    ASSERT_EQ(thrown.size(), 2u);
    EXPECT_EQ(ScalarOf<uint64_t>(thrown[0]->GetFieldPointer(891)), 0xCAFEBABEDEADBEEFu);
    EXPECT_TRUE(Logged("Failed to get CPU Features: STATUS=0xC0000004"));
    EXPECT_FALSE(Has(thrown[0], 1448));
    EXPECT_FALSE(Has(thrown[0], 1406));
    EXPECT_TRUE(Has(thrown[0], 1405));
}

// Leaves out one of the six fields at a time and expects no event and exactly one log line naming
// that field.
TEST_F(ActorTest, AMissingConfigurationFieldStopsWithItsLine)
{
    const struct {
        uint32_t FieldId;
        const char *Message;
    } rows[] = {
        {FIELD_ID_TIME_STAMP, "Could not retrieve timestamp from ConfigurationLoaded event"},
        {FIELD_ID_CONFIGURATION_VERSION,
         "Could not retrieve ConfigurationVersion from ConfigurationLoaded event"},
        {FIELD_ID_CONFIGURATION_BASE_ID, "Couldn't get config base ID from ConfigurationLoaded event"},
        {FIELD_ID_CONFIGURATION_BUILD_ID, "Couldn't get config build ID from ConfigurationLoaded event"},
        {FIELD_ID_CONFIGURATION_PLATFORM_ID, "Couldn't get base platform ID from ConfigurationLoaded event"},
        {FIELD_ID_CONFIGURATION_LOCATION, "Could not retrieve TargetFileName from ConfigurationLoaded event"},
    };
    for (const auto &row : rows) {
        // The whole log is compared below, so the previous row's line has to be gone.
        ClearTraceLog();
        EXPECT_TRUE(Deliver(row.FieldId).empty()) << row.Message;
        EXPECT_EQ(TraceLog(), std::string(row.Message) + "\n");
    }
}

TEST_F(ActorTest, NoHardwareServiceNoReport)
{
    // Registering the class again replaces the fixture's factory with one that fails. The fixture
    // still owns m_Hardware and releases it in TearDown.
    m_Manager->Register(CLSID_HardwareInfoManager,
                        [](ComponentContext *, IObject **) { return STATUS_INSUFFICIENT_RESOURCES; });
    EXPECT_TRUE(Deliver().empty());
    EXPECT_TRUE(Logged("Could not create IHardwareProperty: STATUS=0xC000009A"));
}

TEST_F(ActorTest, ReleaseFilesAndBootArguments)
{
    FullHardware(m_Hardware);
    // Each row gives the files present and the one that must be chosen. Two rows name the winner
    // second, so the order in which files are written cannot decide: redhat-release wins over
    // lsb-release, and centos-release over SuSE-release.
    const struct {
        const char *Files[2];
        const char *Expected; // null: fields 221 and 222 left out
    } rows[] = {
        {{"/etc/debian_version", nullptr}, "/etc/debian_version"},
        {{"/etc/lsb-release", "/etc/redhat-release"}, "/etc/redhat-release"},
        {{"/etc/SuSE-release", "/etc/centos-release"}, "/etc/centos-release"},
        {{nullptr, nullptr}, nullptr},
    };
    for (const auto &row : rows) {
        // A file from the previous row could win over the ones this row writes.
        for (const char *path : OS_RELEASE_FILES) {
            std::remove(path);
        }
        for (const char *file : row.Files) {
            if (file != nullptr) {
                WriteHostFile(file, std::string("from ") + file);
            }
        }
        // Without this the events of earlier rows would be counted again and the size would not be
        // 2.
        m_Bus.ReleaseThrown();
        auto thrown = Deliver();
        ASSERT_EQ(thrown.size(), 2u);
        if (row.Expected == nullptr) {
            EXPECT_FALSE(Has(thrown[1], 221));
            EXPECT_FALSE(Has(thrown[1], 222));
            // Both events are still thrown when no release file exists; only the path and content
            // fields are missing.
            continue;
        }
        EXPECT_EQ(Narrow(TextOf(thrown[1]->GetFieldPointer(221))), row.Expected);
        const std::string content = std::string("from ") + row.Expected;
        EXPECT_EQ(BytesOf(thrown[1]->GetFieldPointer(222)),
                  std::vector<uint8_t>(content.begin(), content.end()));
    }

    // A long release file is cut at 4096 bytes; boot arguments without a final newline stay whole.
    WriteHostFile("/etc/os-release", std::string(5000, 'x'));
    WriteHostFile("/etc/tavrin-test-cmdline", "console=ttyS0");
    m_Bus.ReleaseThrown();
    auto thrown = Deliver();
    ASSERT_EQ(thrown.size(), 2u);
    // 5000 bytes were written and the first 4096 are kept; the file is reported in part and not
    // dropped.
    EXPECT_EQ(BytesOf(thrown[1]->GetFieldPointer(222)).size(), OS_RELEASE_FILE_MAX);
    EXPECT_EQ(TextOf(thrown[1]->GetFieldPointer(148)), u"console=ttyS0");
}

TEST_F(ActorTest, OtherEventsAreRefused)
{
    // Other carries the same six fields and 0 leaves none out, so the event id alone can be the
    // reason for the refusal.
    EXPECT_TRUE(Deliver(0, 0x3080038D).empty());
    EXPECT_TRUE(Logged("Invalid event to ConfigurationLoadedActor: 3080038d"));
}

TEST(ReleaseVersion, MajorAndMinorOfTheReleaseText)
{
    // Both numbers must be there: "4" and "5.x" give 0 and 0, not 4 or 5 with a zero minor. Text
    // after the minor is ignored, so "6.12.118+deb12-amd64" gives 6 and 12.
    const struct {
        const char *Release;
        uint32_t Major, Minor;
    } rows[] = {
        {"6.1.0-58-amd64", 6, 1}, {"6.12.118+deb12-amd64", 6, 12}, {"4", 0, 0}, {"", 0, 0}, {"5.x", 0, 0},
    };
    for (const auto &row : rows) {
        // Starting at 99 shows that an expected 0 was written by the function and not left over.
        uint32_t major = 99, minor = 99;
        GetReleaseVersion(row.Release, &major, &minor);
        EXPECT_EQ(major, row.Major) << row.Release;
        EXPECT_EQ(minor, row.Minor) << row.Release;
    }
}

} // namespace
