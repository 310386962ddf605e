/*
 * Builds the surroundings a link needs for one test and takes them down again. The bus and error
 * log services are plain functions, so they reach the current test's objects through two
 * file-level pointers that own nothing; SetUp fills a pointer before installing its function, and
 * TearDown uninstalls the function before the object goes. The helpers lead a test along the order
 * the link needs: create it, hand it a configuration block, route ConfigurationLoaded to it, start
 * it. The link's threads may log while a test reads the lines, so the recorder works under a
 * mutex.
 */
#include "CommsFixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "DynamicLibraries.h"
#include "HashAlgorithm.h"
#include "HostServices.h"
#include "IHardwareProperty.h"
#include "PopulateEvent.h"
#include "PrivateInstallRoot.h"
#include "PrivateNetwork.h"
#include "Rtl.h"
#include "SSLSocket.h"
#include "SimpleStore.h"

namespace {
StandInBus *g_ActiveBus = nullptr;
RecordingErrorLog *g_ErrorLog = nullptr;

void *ErrorLogService(uint32_t interfaceId)
{
    // The pointer goes out without an added reference; while no log is set, the cast of the null
    // pointer stays null.
    return interfaceId == IID_IErrorManager ? static_cast<IErrorManager *>(g_ErrorLog) : nullptr;
}

STATUS ActiveBus(ComponentContext *, uint32_t interfaceId, void **object)
{
    if (g_ActiveBus == nullptr) {
        *object = nullptr;
        return STATUS_QV_NO_ACTIVE_BUS;
    }
    return g_ActiveBus->QueryInterface(interfaceId, object);
}

// Rising values make the first and last bytes, 0x10 and 0x1F, easy to recognise in the connect
// packet.
const uint8_t SYSTEM_UUID[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};

class HardwareTable : public Implements<IHardwareProperty> {
public:
    explicit HardwareTable(ComponentContext *owner) : ObjectBase(owner) {}
    // Hands out a pointer to static storage, so the value outlives the table and the caller has
    // nothing to free.
    STATUS GetProperty(uint32_t key, const void **value, uint64_t *size) override
    {
        if (key != HW_PROPERTY_SYSTEM_UUID) {
            return STATUS_QV_UNKNOWN_HARDWARE_PROPERTY;
        }
        *value = SYSTEM_UUID;
        *size = sizeof(SYSTEM_UUID);
        return STATUS_SUCCESS;
    }
    STATUS GetProperties(uint32_t, HardwarePropertyItem *) override { return STATUS_NOT_IMPLEMENTED; }
};

void Put16(std::vector<uint8_t> &block, size_t offset, uint16_t value)
{
    std::memcpy(block.data() + offset, &value, sizeof(value));
}

void Put32(std::vector<uint8_t> &block, size_t offset, uint32_t value)
{
    std::memcpy(block.data() + offset, &value, sizeof(value));
}

void PutPointer(std::vector<uint8_t> &block, size_t offset, const void *pointer)
{
    // Pointers take 8 bytes in the block. They are copied bytewise because offsets such as 14 and
    // 26 are not aligned for a 64-bit write.
    uint64_t value = reinterpret_cast<uintptr_t>(pointer);
    std::memcpy(block.data() + offset, &value, sizeof(value));
}
} // namespace

void RecordingErrorLog::LogErrorV(uint32_t, uint32_t, const char *format, va_list arguments)
{
    // A line longer than 511 characters is cut. Formatting comes before the lock, so other threads
    // wait just for the append.
    char line[512];
    vsnprintf(line, sizeof(line), format, arguments);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Lines.emplace_back(line);
}

std::vector<std::string> RecordingErrorLog::Lines()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Lines;
}

// Compares whole lines, so the expected text must carry the formatted numbers too.
size_t RecordingErrorLog::Count(const std::string &line)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return size_t(std::count(m_Lines.begin(), m_Lines.end(), line));
}

bool CommsTest::s_Isolated = false;

void CommsTest::SetUpTestSuite()
{
    // The mounts are left alone when the network step fails; either failure makes SetUp skip the
    // tests.
    s_Isolated = PrivateNetwork::EnterPrivateNetwork() && PrivateMounts::EnterPrivateInstallRoot();
    ASSERT_EQ(DlopenLibSSL(), STATUS_SUCCESS);
    SetCommsTimeScale(COMMS_TEST_TIME_SCALE);
}

void CommsTest::TearDownTestSuite()
{
    SetCommsTimeScale(1);
    CloseDynamicLibraries();
}

void CommsTest::SetUp()
{
    if (!s_Isolated) {
        GTEST_SKIP() << "needs root for private network and mount namespaces";
    }
    PrivateMounts::ClearPrivateInstallRoot();
    ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
    uint32_t disabled = 1;
    UNICODE_STRING proxyOff = RtlConstantString(u"DP");
    ASSERT_EQ(SetSimpleStoreValue(&proxyOff, &disabled, sizeof(disabled)), STATUS_SUCCESS);
    m_Trace = std::make_unique<TraceLogCapture>(TRACE_DEBUG);

    m_Bus = Held<StandInBus>(new StandInBus());
    m_Bus->AddField(1, 1, WIRE_FIXED64);
    m_Bus->AddField(F_COUNT, 3, WIRE_VARINT);
    m_Bus->AddField(F_NAME, 0xA006, WIRE_LENGTH_DELIMITED);
    // LoadConfiguration fills 49, 127, 128 and 129; the tests expect to find 49 and 129 again in
    // the link's connected report.
    for (uint32_t id : {49u, 127u, 128u, 129u, 479u, 480u}) {
        m_Bus->AddField(id, 3, WIRE_VARINT);
    }
    m_Bus->AddField(477, 1, WIRE_FIXED64);
    m_Bus->AddField(478, 1, WIRE_FIXED64);
    m_Bus->AddField(601, 12, WIRE_VARINT);
    m_Bus->AddField(600, 0xC00F, WIRE_LENGTH_DELIMITED);
    // Marking the fields optional lets a test populate an event with a few of them, such as
    // E_PLAIN with F_COUNT alone.
    auto optional = [](std::vector<uint16_t> ids) {
        std::vector<EventFieldEntry> entries;
        for (uint16_t id : ids) {
            entries.push_back(FieldEntry(id, id, EVENT_FIELD_OPTIONAL));
        }
        return entries;
    };
    // E_UNLISTED is left out of this manifest on purpose: the test of cloud events uses it as the
    // event that cannot be decoded.
    m_Bus->AddEventType(E_PLAIN, optional({F_NAME, F_COUNT, 600}));
    m_Bus->AddEventType(E_ALLOW_PORT, optional({F_COUNT}));
    m_Bus->AddEventType(E_RELEASE_PORT, optional({F_COUNT}));
    m_Bus->AddEventType(EVENT_ID_CONFIGURATION_LOADED, optional({1, 49, 127, 128, 129}));
    m_Bus->AddEventType(EVENT_ID_CLOUD_DISCONNECTED, optional({49, 127, 128, 129}));
    m_Bus->AddEventType(EVENT_ID_CLOUD_CONNECTED, optional({49, 127, 128, 129, 477, 478, 479, 480, 601}));
    m_Bus->AddEventType(0x3080028E, optional({600, 1}));
    m_Bus->KeepThrows();
    g_ActiveBus = m_Bus.get();
    InstallEventBusService(ActiveBus);

    m_ErrorLog = Held<RecordingErrorLog>(new RecordingErrorLog());
    g_ErrorLog = m_ErrorLog.get();
    InstallErrorManagerService(ErrorLogService);
    m_Policy = Held<TestNetworkPolicy>(new TestNetworkPolicy());
    m_Policy->Install();
    m_Manager = Held<TestComponentManager>(new TestComponentManager());
    m_Manager->Register(CLSID_Communications, PerContextFactory<Communications>);
    m_Manager->Register(CLSID_SSLSocket, InitializingFactory<SSLSocket>);
    m_Manager->Register(CLSID_HashAlgorithm, PlainFactory<HashAlgorithm>);
    m_Manager->Register(CLSID_PopulateEvent, PopulateEventFactory);
    m_Manager->Register(CLSID_HardwareInfoManager, PlainFactory<HardwareTable>);
}

void CommsTest::TearDown()
{
    // GoogleTest runs TearDown even after SetUp has skipped, and in that case nothing was
    // installed.
    if (!s_Isolated) {
        return;
    }
    // Links made by a test are locals of its body and are already released here. The manager goes
    // before the services that its classes use.
    m_Manager.reset();
    TestNetworkPolicy::Uninstall();
    m_Policy.reset();
    InstallErrorManagerService(nullptr);
    g_ErrorLog = nullptr;
    m_ErrorLog.reset();
    InstallEventBusService(nullptr);
    g_ActiveBus = nullptr;
    m_Bus.reset();
    m_Trace.reset();
    CloseSimpleStore();
}

Held<Communications> CommsTest::Create()
{
    void *object = nullptr;
    STATUS status = HostServices::CreateInstance(nullptr, CLSID_Communications, IID_IActor, &object);
    EXPECT_EQ(status, STATUS_SUCCESS);
    // The void pointer holds an IActor view, so it must become IActor first; a direct cast to
    // Communications would skip the pointer adjustment between the two.
    return Held<Communications>(static_cast<Communications *>(static_cast<IActor *>(object)));
}

std::vector<uint8_t> CommsTest::ConfigFor(TestCloud::Server &cloud)
{
    TestCloud::Pin pin = cloud.GetPin();
    // The block stores raw pointers into m_Keep. Later additions may move the inner vectors, but a
    // moved vector keeps its heap storage, so digest and name stay valid as long as the fixture
    // lives.
    m_Keep.emplace_back(pin.Digest.begin(), pin.Digest.end());
    const uint8_t *digest = m_Keep.back().data();
    std::u16string host = u"v4.cloud.test";
    m_Keep.emplace_back(reinterpret_cast<const uint8_t *>(host.data()),
                        reinterpret_cast<const uint8_t *>(host.data() + host.size()));
    const uint8_t *name = m_Keep.back().data();
    m_Keep.emplace_back(COMMS_PIN_ENTRY_SIZE);
    std::vector<uint8_t> &entry = m_Keep.back();
    Put16(entry, 0, pin.DerLength);
    Put16(entry, 2, pin.ChainLength);
    Put16(entry, 4, uint16_t(pin.Digest.size()));
    PutPointer(entry, 6, digest);

    // Zero-filled, so the flags at offset 4 stay 0 and the block counts as a full one with an
    // endpoint.
    std::vector<uint8_t> block(COMMS_CONFIG_FULL_SIZE);
    Put32(block, 0, COMMS_CONFIG_VERSION);
    Put32(block, 8, 0x1234);
    // The length is in bytes: 13 UTF-16 characters give 26.
    Put16(block, 12, uint16_t(host.size() * 2));
    PutPointer(block, 14, name);
    Put16(block, 22, cloud.Port());
    Put16(block, 24, 1);
    PutPointer(block, 26, entry.data());
    return block;
}

void CommsTest::Configure(Communications *comms, TestCloud::Server &cloud)
{
    std::vector<uint8_t> block = ConfigFor(cloud);
    ASSERT_EQ(comms->SetConfiguration(block.data(), block.size()), STATUS_SUCCESS);
}

Held<Communications> CommsTest::StartedLink(TestCloud::Server &cloud)
{
    Held<Communications> comms = Create();
    Configure(comms.get(), cloud);
    LoadConfiguration(comms.get());
    // A failed ASSERT in Configure or LoadConfiguration leaves just that helper, so the failure
    // has to be looked up here before the link is started.
    if (::testing::Test::HasFatalFailure() || comms->RequestStart() != STATUS_SUCCESS) {
        return nullptr;
    }
    return comms;
}

void CommsTest::LoadConfiguration(Communications *comms)
{
    uint64_t time = 1;
    uint32_t values[] = {5, 6, 7, 8};
    ASSERT_EQ(Route(comms, EVENT_ID_CONFIGURATION_LOADED,
                    {{1, &time}, {49, &values[0]}, {127, &values[1]}, {128, &values[2]}, {129, &values[3]}}),
              STATUS_SUCCESS);
}

STATUS CommsTest::Route(Communications *comms, uint32_t eventId, std::vector<FieldPair> fields,
                        uint32_t route)
{
    IEvent *event = nullptr;
    // The list ends with a null pair. It is added to the by-value copy, so the caller's fields
    // stay as they were.
    fields.push_back({0, nullptr});
    void *found = nullptr;
    STATUS status = HostServices::CreateInstance(nullptr, CLSID_PopulateEvent, IID_IPopulateEvent, &found);
    if (QV_FAILED(status)) {
        return status;
    }
    auto *populate = static_cast<IPopulateEvent *>(found);
    status = populate->FastPopulate(eventId, m_Bus.get(), &event, fields.data());
    // Released before the status is looked at, so the failure path does not leak it.
    populate->Release();
    if (QV_FAILED(status)) {
        return status;
    }
    uint8_t scratch[DISPATCH_SCRATCH_SIZE] = {};
    DispatchContext dispatch{m_Bus.get(), scratch};
    status = comms->ProcessEvent(&dispatch, event, route);
    event->Release();
    return status;
}

bool CommsTest::WaitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so it gets one more chance after the last sleep.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
