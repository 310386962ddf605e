#include "ActorFixture.h"

#include <cstdio>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "ConfigurationLoadedEvent.h"
#include "ObjectLifetime.h"
#include "PopulateEvent.h"
#include "PrivateInstallRoot.h"
#include "PrivateMounts.h"
#include "SimpleStore.h"

namespace {

// ConfigurationLoaded and Other declare the same six fields, so a test can change the event id
// alone; only the first has a route. The report fields that tests expect to be absent at times,
// such as 221, 222 and 1619, carry flags 1 here.
Json ActorSource()
{
    return Json::parse(R"json({
  "header": {"baseId": "0x03EF0001", "buildId": 1, "platformId": 8},
  "classes": {"Actor": "0x040003EE", "Filter": "0x020003E9"},
  "modules": [{"name": "tavrin-sensor", "kind": 1, "classes": ["Actor", "Filter"]}],
  "receivers": [{"name": "actor", "class": "Actor"}],
  "filters": [{"name": "pass", "class": "Filter"}],
  "fields": [
    {"id": 1, "type": "0x0001"}, {"id": 15, "type": "0xA006"}, {"id": 49, "type": "0x0008"},
    {"id": 55, "type": "0xA006"}, {"id": 56, "type": "0xA006"}, {"id": 127, "type": "0x0008"},
    {"id": 128, "type": "0x0008"}, {"id": 129, "type": "0x0008"}, {"id": 148, "type": "0xA006"},
    {"id": 178, "type": "0x0008"}, {"id": 179, "type": "0x0008"}, {"id": 220, "type": "0xA006"},
    {"id": 221, "type": "0xA006"}, {"id": 222, "type": "0xD01F"}, {"id": 421, "type": "0x0008"},
    {"id": 422, "type": "0x0001"}, {"id": 423, "type": "0xA006"}, {"id": 424, "type": "0xA006"},
    {"id": 425, "type": "0xA006"}, {"id": 426, "type": "0xA006"}, {"id": 427, "type": "0xA006"},
    {"id": 428, "type": "0xA006"}, {"id": 429, "type": "0xA006"}, {"id": 430, "type": "0xA006"},
    {"id": 576, "type": "0xD01F"}, {"id": 577, "type": "0x0002"}, {"id": 891, "type": "0x0002"},
    {"id": 908, "type": "0x000C"}, {"id": 1177, "type": "0x000C"}, {"id": 1404, "type": "0x0008"},
    {"id": 1405, "type": "0xA006"}, {"id": 1406, "type": "0xA006"}, {"id": 1407, "type": "0x0002"},
    {"id": 1447, "type": "0x000B"}, {"id": 1448, "type": "0x000B"}, {"id": 1449, "type": "0x000B"},
    {"id": 1450, "type": "0x000B"}, {"id": 1619, "type": "0xA006"}
  ],
  "events": [
    {"id": "0x308000AA", "name": "ConfigurationLoaded",
     "fields": [{"id": 1, "flags": 1}, {"id": 49, "flags": 1}, {"id": 15, "flags": 1}, {"id": 127, "flags": 1},
                {"id": 128, "flags": 1}, {"id": 129, "flags": 1}]},
    {"id": "0x3080038D", "name": "Other",
     "fields": [{"id": 1, "flags": 1}, {"id": 49, "flags": 1}, {"id": 15, "flags": 1}, {"id": 127, "flags": 1},
                {"id": 128, "flags": 1}, {"id": 129, "flags": 1}]},
    {"id": "0x3200014E", "fields": [{"id": 220}, {"id": 178}, {"id": 179}, {"id": 221, "flags": 1},
                                    {"id": 222, "flags": 1}, {"id": 148, "flags": 1}, {"id": 55}]},
    {"id": "0x338000AC", "name": "AgentOnline", "fields": [{"id": 1}, {"id": 49}, {"id": 127}, {"id": 128},
     {"id": 129}, {"id": 15}, {"id": 55}, {"id": 56, "flags": 1}, {"id": 421}, {"id": 422},
     {"id": 423, "flags": 1}, {"id": 424, "flags": 1}, {"id": 425, "flags": 1}, {"id": 426, "flags": 1},
     {"id": 427, "flags": 1}, {"id": 428, "flags": 1}, {"id": 429, "flags": 1}, {"id": 430, "flags": 1},
     {"id": 1405, "flags": 1}, {"id": 1406, "flags": 1}, {"id": 576}, {"id": 577}, {"id": 891},
     {"id": 908, "flags": 1}, {"id": 1177}, {"id": 1404}, {"id": 1407}, {"id": 1448, "flags": 1},
     {"id": 1447, "flags": 1}, {"id": 1450, "flags": 1}, {"id": 1449, "flags": 1}, {"id": 1619, "flags": 1}]}
  ],
  "routes": {"ConfigurationLoaded": [{"filter": "pass", "pass": [{"sync": "actor"}]}]}
})json");
}

// Bind-mounted over /proc/cmdline, so text written here is what a reader of the boot arguments
// gets. It must be rewritten in place: a removed and recreated file would be a new inode, while
// the mount would keep showing the old one. Tests spell this path out, so a change has to be made
// there too.
constexpr char kCmdlineSource[] = "/etc/tavrin-test-cmdline";
bool g_Ready = false;

} // namespace

void StandInHardware::SetBytes(uint32_t key, const void *value, size_t size)
{
    const auto *bytes = static_cast<const uint8_t *>(value);
    // The bytes are copied and the earlier value goes together with its size: a 4-byte Set over an
    // 8-byte value makes later 8-byte queries mismatch.
    m_Values[key].assign(bytes, bytes + size);
}

void StandInHardware::SetString(uint32_t key, const std::u16string &text)
{
    m_Texts[key] = text;
    // The descriptor has to point into the map's own copy, not at the argument. Map nodes stay put
    // when other keys are added, so the pointer holds until this key is set again, which rebuilds
    // the descriptor.
    std::u16string &kept = m_Texts[key];
    // Counts bytes without the terminator, so a text of two characters gives 4.
    auto bytes = USHORT(kept.size() * sizeof(char16_t));
    m_Strings[key] = UNICODE_STRING{bytes, bytes, kept.data()};
}

STATUS StandInHardware::GetProperty(uint32_t key, const void **value, uint64_t *size)
{
    *value = nullptr;
    // Failures are looked up before values, so Fail overrides a key that already has an answer.
    if (auto failure = m_Failures.find(key); failure != m_Failures.end()) {
        return failure->second;
    }
    uint64_t stored = 0;
    if (auto text = m_Strings.find(key); text != m_Strings.end()) {
        *value = &text->second;
        // A string answer is the UNICODE_STRING itself, so the caller passes the size of that
        // structure and not of the text.
        stored = sizeof(UNICODE_STRING);
    } else if (auto bytes = m_Values.find(key); bytes != m_Values.end()) {
        *value = bytes->second.data();
        stored = bytes->second.size();
    } else {
        return STATUS_QV_UNKNOWN_HARDWARE_PROPERTY;
    }
    // The size must match exactly; a larger buffer size is refused too. On a mismatch the caller
    // gets the stored size back.
    if (*size != stored) {
        *size = stored;
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    return STATUS_SUCCESS;
}

STATUS StandInHardware::GetProperties(uint32_t count, HardwarePropertyItem *items)
{
    STATUS result = STATUS_QV_UNKNOWN_HARDWARE_PROPERTY;
    for (uint32_t i = 0; i < count; i++) {
        items[i].Status = GetProperty(items[i].Key, items[i].Value, &items[i].Size);
        // The result is success only when every item succeeded, otherwise the last failure:
        // success, A, success, B gives B. A failure does not end the loop, and each item keeps its
        // own status.
        if (i == 0 || QV_FAILED(items[i].Status) || QV_SUCCESS(result)) {
            result = items[i].Status;
        }
    }
    return result;
}

void ActorTest::SetUpTestSuite()
{
    TraceLogTest::SetUpTestSuite();
    // The checks short-circuit, so no mount is tried without root. /etc must be private before the
    // first WriteHostFile, or the host's own files would be changed.
    if (getuid() != 0 || !PrivateMounts::EnterPrivateInstallRoot() ||
        !PrivateMounts::MountTmpfsOnce({"/etc"})) {
        return;
    }
    // A host name of the test's own, and boot arguments the test writes.
    if (unshare(CLONE_NEWUTS) != 0 || sethostname(kHostName, sizeof(kHostName) - 1) != 0) {
        return;
    }
    // The source has to exist before it can be bind-mounted.
    WriteHostFile(kCmdlineSource, "");
    g_Ready = mount(kCmdlineSource, "/proc/cmdline", nullptr, MS_BIND, nullptr) == 0;
}

ActorTest::ActorTest() : m_Bus(ActorSource()) {}

void ActorTest::WriteHostFile(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void ActorTest::SetUp()
{
    TraceLogTest::SetUp();
    if (!g_Ready) {
        GTEST_SKIP() << "needs root for private mount and host-name namespaces";
    }
    // A release file left by an earlier test would otherwise be found and reported in this one.
    for (const char *path : OS_RELEASE_FILES) {
        std::remove(path);
    }
    WriteHostFile(kCmdlineSource, "");
    // Comes before the store is opened, so values stored by an earlier test are gone.
    PrivateMounts::ClearPrivateInstallRoot();
    ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
    // Taken before the manager, hardware and actor exist; TearDown expects the same number once
    // they are released.
    m_LiveAtStart = GetLiveObjectCount();
    m_Manager = new TestComponentManager();
    m_Manager->Register(CLSID_PopulateEvent, PopulateEventFactory);
    m_Hardware = new StandInHardware();
    // The factory hands out this one object, so facts a test sets on m_Hardware later still reach
    // the actor.
    m_Manager->Register(CLSID_HardwareInfoManager, TestComponentManager::Existing(m_Hardware));
    m_Bus.KeepThrows();
    IObject *object = nullptr;
    ASSERT_EQ(PlainFactory<ConfigurationLoadedActor>(nullptr, &object), STATUS_SUCCESS);
    ASSERT_EQ(QueryInterfaceAs(object, &m_Actor), STATUS_SUCCESS);
    object->Release();
}

void ActorTest::TearDown()
{
    // Null when SetUp skipped; nothing was created or opened then.
    if (m_Actor != nullptr) {
        m_Actor->Release();
        m_Bus.ReleaseThrown();
        m_Hardware->Release();
        m_Manager->Release();
        EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart) << "an object outlived its test";
        CloseSimpleStore();
    }
    TraceLogTest::TearDown();
}

std::vector<IEvent *> ActorTest::Deliver(uint32_t leaveOut, uint32_t eventId)
{
    // The field list holds pointers to these locals, so they must live until DeliverEvent returns.
    Timestamp loadTime = kLoadTime;
    uint32_t formatVersion = kFormatVersion, baseId = kBaseId, buildId = kBuildId, platformId = kPlatformId;
    std::u16string location = kLocation;
    UNICODE_STRING locationText = Text(location);
    // A null value means the field is absent. The default leaveOut of 0 equals none of the ids
    // below, so all six fields are sent.
    auto only = [leaveOut](uint32_t fieldId, const void *value) {
        return fieldId == leaveOut ? nullptr : value;
    };
    const auto fields =
        EventFields(FIELD_ID_TIME_STAMP, only(FIELD_ID_TIME_STAMP, &loadTime), FIELD_ID_CONFIGURATION_VERSION,
                    only(FIELD_ID_CONFIGURATION_VERSION, &formatVersion), FIELD_ID_CONFIGURATION_LOCATION,
                    only(FIELD_ID_CONFIGURATION_LOCATION, &locationText), FIELD_ID_CONFIGURATION_BASE_ID,
                    only(FIELD_ID_CONFIGURATION_BASE_ID, &baseId), FIELD_ID_CONFIGURATION_BUILD_ID,
                    only(FIELD_ID_CONFIGURATION_BUILD_ID, &buildId), FIELD_ID_CONFIGURATION_PLATFORM_ID,
                    only(FIELD_ID_CONFIGURATION_PLATFORM_ID, &platformId));
    return DeliverEvent(m_Bus, m_Actor, PopulatedEvent(&m_Bus, eventId, fields.data()));
}
