// The actor's test ground: a stand-in bus over a manifest with the actor's events that keeps what
// is thrown, a component manager making real event records and a stand-in hardware service, the
// settings store in a private install root, and a private /etc, host name and /proc/cmdline.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ConfigurationLoadedActor.h"
#include "EventTestSupport.h"
#include "IHardwareProperty.h"
#include "TestComponentManager.h"

// Hardware facts from a table; a key can be made to fail.
class StandInHardware : public Implements<IHardwareProperty> {
public:
    StandInHardware() : ObjectBase(nullptr) {}

    void SetBytes(uint32_t key, const void *value, size_t size);
    template <class T> void Set(uint32_t key, T value) { SetBytes(key, &value, sizeof(value)); }
    void SetString(uint32_t key, const std::u16string &text);
    void Fail(uint32_t key, STATUS status) { m_Failures[key] = status; }

    STATUS GetProperty(uint32_t key, const void **value, uint64_t *size) override;
    STATUS GetProperties(uint32_t count, HardwarePropertyItem *items) override;

private:
    ~StandInHardware() override = default;

    std::map<uint32_t, std::vector<uint8_t>> m_Values;
    std::map<uint32_t, std::u16string> m_Texts;
    std::map<uint32_t, UNICODE_STRING> m_Strings;
    std::map<uint32_t, STATUS> m_Failures;
};

class ActorTest : public TraceLogTest {
public:
    static void SetUpTestSuite();

protected:
    ActorTest();
    void SetUp() override;
    void TearDown() override;

    static void WriteHostFile(const std::string &path, const std::string &content);

    // ConfigurationLoaded with the fields the test gives (all by default) through the actor; the
    // events it threw.
    std::vector<IEvent *> Deliver(uint32_t leaveOut = 0, uint32_t eventId = 0x308000AA);

    StandInBus m_Bus;
    TestComponentManager *m_Manager = nullptr;
    StandInHardware *m_Hardware = nullptr;
    IActor *m_Actor = nullptr;

    // The values the default ConfigurationLoaded carries.
    static constexpr Timestamp kLoadTime = 133500000000000000;
    static constexpr uint32_t kFormatVersion = 7;
    static constexpr uint32_t kBaseId = 0x03EF0001;
    static constexpr uint32_t kBuildId = 9403;
    static constexpr uint32_t kPlatformId = 8;
    static constexpr char16_t kLocation[] = u"/opt/Veldmark/config.bin";
    static constexpr char kHostName[] = "tavrin-unit-host";

private:
    int32_t m_LiveAtStart = 0;
};
