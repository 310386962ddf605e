// The whole policy stack over the containment module in user space: a real policy manager,
// filtering implementation and rule proxy writing to the rule engine, with stand-ins for the
// channel processor (it records registrations), the event record and the bus (they record the
// completion events). The suite runs against each release's build; where the releases differ a
// test takes its expectation from this build's column (ThisRelease).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ChannelFiles.h"
#include "EngineRuleFile.h"
#include "HostServices.h"
#include "IEvent.h"
#include "NetworkPolicyManager.h"
#include "PolicyRequests.h"
#include "PrivateInstallRoot.h"
#include "ReleaseVersion.h"
#include "StandInBus.h"
#include "StandInChannelRegistry.h"
#include "TestComponentManager.h"
#include "ValidateIpWhitelistChannelFileData.h"

namespace policy_test {

inline constexpr bool kEarlierRelease = std::string_view(RELEASE_NUMBER_TEXT) == "8103";

// The expectation of this build's release.
template <class T> T ThisRelease(T current, T earlier)
{
    return kEarlierRelease ? earlier : current;
}

struct Completion {
    uint32_t EventId;
    std::string RequestId;
    uint32_t Status;
};

// What the manager throws: each completion with its request id and status.
struct Thrown {
    std::mutex Mutex;
    std::vector<Completion> Events;
};
inline Thrown g_Thrown;

// An event record that keeps only what FastPopulate gets; also the request events the tests send.
class RecordingEvent : public Implements<IPopulateEvent, IEvent> {
public:
    explicit RecordingEvent(uint32_t eventId = 0, std::string requestId = "")
        : ObjectBase(nullptr), m_Id(eventId)
    {
        m_Request.assign(requestId.begin(), requestId.end());
    }
    STATUS FastPopulate(uint32_t eventId, IEventBus *, IEvent **event, const FieldPair *fields) override
    {
        m_Id = eventId;
        for (; fields->FieldId != 0; fields++) {
            if (fields->FieldId == 600 && fields->Value != nullptr) {
                const auto *request = static_cast<const std::vector<uint8_t> *>(fields->Value);
                m_Request = *request;
            } else if (fields->FieldId == 4) {
                std::memcpy(&m_Status, fields->Value, 4);
            }
        }
        AddRef();
        *event = this;
        return STATUS_SUCCESS;
    }
    uint32_t GetEventId() override { return m_Id; }
    // Field 600 as this stand-in shapes it.
    const void *GetFieldPointer(uint32_t fieldId) override { return fieldId == 600 ? &m_Request : nullptr; }
    Completion Record() const { return {m_Id, std::string(m_Request.begin(), m_Request.end()), m_Status}; }

    STATUS SetEventType(uint32_t, IEventBus *) override { return STATUS_NOT_IMPLEMENTED; }
    STATUS SetHookEventType(uint32_t, IEventBus *, UidState *) override { return STATUS_NOT_IMPLEMENTED; }
    STATUS SetHookEventTypeWithContext(uint32_t, IEventBus *, UidState *, uint64_t, uint64_t) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STATUS SetFields(const FieldPair *) override { return STATUS_NOT_IMPLEMENTED; }
    STATUS SetFieldsList(const FieldPair *) override { return STATUS_NOT_IMPLEMENTED; }
    STATUS FastPopulateList(uint32_t, IEventBus *, IEvent **, const FieldPair *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STATUS FastPopulateHookEvent(uint32_t, IEventBus *, UidState *, IEvent **, const FieldPair *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STATUS FastPopulateHookEventWithContext(uint32_t, IEventBus *, UidState *, uint64_t, uint64_t, IEvent **,
                                            const FieldPair *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STATUS SetFieldData(uint32_t, const void *) override { return STATUS_NOT_IMPLEMENTED; }
    STATUS SetFieldDataRaw(uint32_t, const void *, uint32_t) override { return STATUS_NOT_IMPLEMENTED; }
    STATUS EventCompleted(IEvent **) override { return STATUS_NOT_IMPLEMENTED; }
    STATUS Marshal() override { return STATUS_SUCCESS; }
    bool IsPopulated() override { return true; }

private:
    uint32_t m_Id;
    std::vector<uint8_t> m_Request;
    uint32_t m_Status = 0xFFFFFFFF;
};

// A bus that records the completions thrown on it and keeps nothing.
inline StandInBus *NewRecordingBus()
{
    auto *bus = new StandInBus();
    bus->SetOutcome(StandInBus::ThrowOutcome::Drop);
    bus->DuringThrow = [](IEvent *event) {
        std::lock_guard<std::mutex> lock(g_Thrown.Mutex);
        g_Thrown.Events.push_back(dynamic_cast<RecordingEvent *>(event)->Record());
    };
    return bus;
}

using ChannelFiles::WhitelistFile;

// The bus the host services give: the test's recording bus.
inline StandInBus *g_Bus = nullptr;

class PolicyStackTest : public PrivateMounts::PrivateInstallRootTest {
protected:
    void SetUp() override
    {
        PrivateInstallRootTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(g_Thrown.Mutex);
            g_Thrown.Events.clear();
        }
        m_Components = new TestComponentManager();
        m_Components->Register(CLSID_ChannelProcessor, TestComponentManager::Existing(m_Registry));
        m_Components->Register(CLSID_PopulateEvent, [](ComponentContext *, IObject **object) {
            auto *made = new RecordingEvent();
            *object = static_cast<IPopulateEvent *>(made);
            return made != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        });
        m_Components->Register(CLSID_NetworkPolicyManager, [this](ComponentContext *, IObject **object) {
            return m_Manager->QueryInterface(IID_IObject, reinterpret_cast<void **>(object));
        });
        g_Bus = m_Bus;
        InstallEventBusService([](ComponentContext *, uint32_t, void **object) {
            g_Bus->AddRef();
            *object = static_cast<IEventBus *>(g_Bus);
            return STATUS_SUCCESS;
        });
        ASSERT_EQ(MakeManager(&m_Manager), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        InstallEventBusService(nullptr);
        PoolFaults::Reset();
        if (m_Manager != nullptr) {
            m_Manager->Release();
        }
        if (m_Components != nullptr) {
            m_Components->Release();
        }
        m_Registry->Release();
        m_Bus->Release();
    }

    static STATUS MakeManager(NetworkPolicyManager **manager)
    {
        IObject *object = nullptr;
        STATUS status = InitializingFactory<NetworkPolicyManager>(nullptr, &object);
        *manager = QV_SUCCESS(status) ? dynamic_cast<NetworkPolicyManager *>(object) : nullptr;
        return status;
    }

    // Sends an event the manager acts on, as the bus would.
    STATUS Send(uint32_t eventId, const std::string &requestId = "req-1")
    {
        auto *request = new RecordingEvent(eventId, requestId);
        if (request == nullptr) { // an injected allocation failure
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        DispatchContext dispatch{m_Bus, nullptr};
        STATUS status = DeliverRequest(m_Manager, &dispatch, request);
        request->Release();
        return status;
    }

    STATUS SetWhitelist(const std::vector<std::pair<std::string, uint8_t>> &networks, bool upToDate = true)
    {
        auto file = WhitelistFile(networks);
        STATUS status = m_Manager->ProcessingChannelFile(m_Bus, WHITELIST_CHANNEL, file.data(), file.size());
        if (QV_SUCCESS(status) && upToDate) {
            status = m_Manager->ChannelUpToDate(m_Bus, WHITELIST_CHANNEL, 1);
        }
        return status;
    }

    static std::vector<Completion> Completions()
    {
        std::lock_guard<std::mutex> lock(g_Thrown.Mutex);
        return g_Thrown.Events;
    }

    // TCP both ways between the host's address and a peer: true when either way is dropped.
    bool TcpBlocked(const std::string &host, uint16_t hostPort, const std::string &peer, uint16_t peerPort)
    {
        return m_Kernel.Dropped(false, 6, host, hostPort, peer, peerPort) ||
               m_Kernel.Dropped(true, 6, host, hostPort, peer, peerPort);
    }

    EngineRuleFile m_Kernel;
    StandInChannelRegistry *m_Registry = new StandInChannelRegistry();
    StandInBus *m_Bus = NewRecordingBus();
    TestComponentManager *m_Components = nullptr;
    NetworkPolicyManager *m_Manager = nullptr;
};

} // namespace policy_test
