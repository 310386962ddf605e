// What the cloud link's component tests share: a private network and install root, the test
// cloud, a component manager making the real socket, hash and event record classes, a stand-in
// hardware table, and a bus that answers from a small manifest and records what is thrown on it.
// The link's intervals run 100 times faster than in the field.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Communications.h"
#include "EventStandIns.h"
#include "IErrorManager.h"
#include "StandInBus.h"
#include "TestCloudServer.h"
#include "TestComponentManager.h"
#include "TestNetworkPolicy.h"
#include "TraceLogCapture.h"

struct ReleaseObject {
    void operator()(IObject *object) const { object->Release(); }
};
template <class T> using Held = std::unique_ptr<T, ReleaseObject>;

inline constexpr uint32_t COMMS_TEST_TIME_SCALE = 100;

// Field and event ids of the test manifest.
enum CommsTestId : uint32_t {
    F_NAME = 15,
    F_COUNT = 3,
    E_PLAIN = 0x30000010,        // F_NAME, F_COUNT
    E_ALLOW_PORT = 0x3000028F,   // type 655
    E_RELEASE_PORT = 0x30000290, // type 656
    E_UNLISTED = 0x30000099,
};

// The error log as the link writes it: every line, formatted.
class RecordingErrorLog : public Implements<IErrorManager> {
public:
    RecordingErrorLog() : ObjectBase(nullptr) {}
    std::vector<std::string> Lines();
    size_t Count(const std::string &line);

    uint32_t ReportError(uint32_t, STATUS, uint32_t, uint32_t, uint64_t, uint64_t, uint64_t) override
    {
        return 0;
    }
    void LogError(uint32_t, uint32_t, const char *, ...) override {}
    void LogErrorV(uint32_t level, uint32_t facility, const char *format, va_list arguments) override;
    STATUS SetConfiguration(const void *, size_t) override { return STATUS_NOT_IMPLEMENTED; }

protected:
    ~RecordingErrorLog() override = default;

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Lines;
};

class CommsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // The instance for the test's owner (null), made through the component manager.
    Held<Communications> Create();
    // A version-5 block naming the cloud (host v4.cloud.test) with its pin.
    std::vector<uint8_t> ConfigFor(TestCloud::Server &cloud);
    void Configure(Communications *comms, TestCloud::Server &cloud);
    // Made, configured for the cloud, handed ConfigurationLoaded and started; null on failure.
    Held<Communications> StartedLink(TestCloud::Server &cloud);
    // Hands the link a ConfigurationLoaded event with fields 49, 127, 128, 129 = 5, 6, 7, 8.
    void LoadConfiguration(Communications *comms);
    // Routes an event to the link as the bus would (route value given).
    STATUS Route(Communications *comms, uint32_t eventId, std::vector<FieldPair> fields, uint32_t route = 0);
    size_t Logged(const std::string &message) { return m_Trace->Count(message); }
    // Polls until the condition holds or the time is up.
    static bool WaitUntil(const std::function<bool()> &condition,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

    static bool s_Isolated;
    std::unique_ptr<TraceLogCapture> m_Trace;
    Held<TestComponentManager> m_Manager;
    // The bus the link finds as the active one: a small manifest, throws kept.
    Held<StandInBus> m_Bus;
    Held<TestNetworkPolicy> m_Policy;
    Held<RecordingErrorLog> m_ErrorLog;
    std::vector<std::vector<uint8_t>> m_Keep; // digests and names the blocks point at
};

// A scalar field's value (0 when the field is not set).
template <class T> T FieldOf(IEvent *event, uint32_t fieldId)
{
    T value{};
    if (const void *field = event->GetFieldPointer(fieldId); field != nullptr) {
        std::memcpy(&value, field, sizeof(value));
    }
    return value;
}
