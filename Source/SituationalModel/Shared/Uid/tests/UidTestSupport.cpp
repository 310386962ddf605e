#include "UidTestSupport.h"

#include <algorithm>
#include <string>

#include "EventManifestTypes.h"
#include "HostServices.h"
#include "IEvent.h"
#include "IEventBus.h"
#include "PrivateInstallRoot.h"
#include "SimpleStore.h"

namespace UidTesting {
namespace {

std::mutex g_EventsLock;
std::vector<ThrownEvent> g_Events;

// Answers the field classes of the embedded configuration; records what is queued.
class StandInBus : public Implements<IEventBus> {
public:
    StandInBus() : ObjectBase(nullptr)
    {
        m_Fields[FIELD_UPID].IdClass = 2;
        m_Fields[FIELD_PARENT_UPID].IdClass = 2;
        m_Fields[FIELD_UTID].IdClass = 3;
        m_Fields[FIELD_TREEID].IdClass = 4;
        m_Fields[FIELD_PATTERN_ID].IdClass = 5;
        m_Fields[FIELD_PLAIN].IdClass = 1;
    }

    STATUS QVThrow(IEvent *) override { return STATUS_NOT_IMPLEMENTED; }
    STATUS ThrowImmediate(IEvent *) override { return STATUS_NOT_IMPLEMENTED; }
    STATUS QVAsyncEventThrow(IEvent *event, uint32_t queueIndex) override
    {
        auto *field2 = static_cast<const uint64_t *>(event->GetFieldPointer(FIELD_ID_UPID));
        {
            std::lock_guard<std::mutex> hold(g_EventsLock);
            g_Events.push_back({event->GetEventId(), field2 != nullptr ? *field2 : 0, queueIndex});
        }
        event->Release();
        return STATUS_SUCCESS;
    }
    uint8_t IsThrowInProgress() override { return 0; }
    STATUS IsEventNeeded(uint32_t) override { return STATUS_NOT_IMPLEMENTED; }
    STATUS GetEventTypeData(uint32_t, uint16_t *, const EventFieldEntry **) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    const FIELD_DATA *GetFieldData(uint32_t fieldId) override
    {
        auto found = m_Fields.find(fieldId);
        return found != m_Fields.end() ? &found->second : nullptr;
    }
    STATUS GetEventTypeAttributes(uint32_t, uint8_t *, uint8_t *) override { return STATUS_NOT_IMPLEMENTED; }
    uint32_t GetBaseFieldTypeSize(uint16_t) override { return 0; }
    STATUS GetFieldSizeByFieldId(uint32_t, uint32_t *) override { return STATUS_NOT_IMPLEMENTED; }
    STATUS GetFieldTypeByFieldId(uint32_t, uint16_t *) override { return STATUS_NOT_IMPLEMENTED; }
    uint8_t IsOptionalField(IEvent *, uint32_t) override { return 0; }
    STATUS ReservedOperation1() override { return STATUS_NOT_IMPLEMENTED; }
    STATUS ReservedOperation2() override { return STATUS_NOT_IMPLEMENTED; }

private:
    std::map<uint32_t, FIELD_DATA> m_Fields;
};

StandInBus *g_Bus = nullptr;

STATUS BusService(ComponentContext *, uint32_t interfaceId, void **object)
{
    return g_Bus->QueryInterface(interfaceId, object);
}

uint64_t FixedTimeStampCounter()
{
    return 0xFFF00000ULL | TSC_LOW_BITS;
}

UNICODE_STRING Name(const char16_t *key)
{
    auto bytes = USHORT(std::char_traits<char16_t>::length(key) * 2);
    return {bytes, bytes, const_cast<char16_t *>(key)};
}

} // namespace

std::vector<ThrownEvent> ThrownEvents()
{
    std::lock_guard<std::mutex> hold(g_EventsLock);
    return g_Events;
}

void TableSource::Set(uint32_t eventId, uint16_t fieldId, uint16_t flags)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    m_Flags[{eventId, fieldId}] = flags;
}

STATUS TableSource::GetFieldDisposition(uint16_t fieldId, uint32_t eventId, uint16_t *flags)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    ++m_Calls;
    auto found = m_Flags.find({eventId, fieldId});
    *flags = found != m_Flags.end() ? found->second : 0;
    return found != m_Flags.end() ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

uint64_t TableSource::Calls()
{
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_Calls;
}

void UidTest::SetUp()
{
    TraceLogTest::SetUp();
    if (!PrivateMounts::EnterPrivateInstallRoot()) {
        GTEST_SKIP() << "needs root for a private mount namespace";
    }
    PrivateMounts::ClearPrivateInstallRoot();
    ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
    {
        std::lock_guard<std::mutex> hold(g_EventsLock);
        g_Events.clear();
    }
    g_Bus = new StandInBus();
    InstallEventBusService(BusService);
    SetTimeStampCounterSource(FixedTimeStampCounter);
}

void UidTest::TearDown()
{
    ReleaseService();
    for (UidDispositionSource *source : m_Attached) {
        UidDetachModel(source);
    }
    m_Attached.clear();
    if (g_Bus != nullptr) {
        InstallEventBusService(nullptr);
        g_Bus->Release();
        g_Bus = nullptr;
    }
    SetTimeStampCounterSource(nullptr);
    CloseSimpleStore();
    TraceLogTest::TearDown();
}

void UidTest::Attach(UidDispositionSource *source)
{
    ASSERT_EQ(UidAttachModel(source), STATUS_SUCCESS);
    m_Attached.push_back(source);
}

void UidTest::Detach(UidDispositionSource *source)
{
    UidDetachModel(source);
    m_Attached.erase(std::remove(m_Attached.begin(), m_Attached.end(), source), m_Attached.end());
}

void UidTest::StartService()
{
    Attach(&m_Source);
    UidCommitDispositions(&m_Source);
}

void UidTest::ReleaseService()
{
    if (m_Service != nullptr) {
        m_Service->Release();
        m_Service = nullptr;
    }
}

void UidTest::Restart()
{
    ReleaseService();
    for (UidDispositionSource *source : m_Attached) {
        UidDetachModel(source);
    }
    m_Attached.clear();
    CloseSimpleStore();
    ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
}

UidState *UidTest::Service()
{
    if (m_Service == nullptr) {
        IObject *object = nullptr;
        EXPECT_EQ(UidFactory(nullptr, &object), STATUS_SUCCESS);
        if (object != nullptr) {
            EXPECT_EQ(QueryInterfaceAs(object, &m_Service), STATUS_SUCCESS);
            object->Release();
        }
    }
    return m_Service;
}

uint64_t UidTest::StoredWatermark(const char16_t *key)
{
    UNICODE_STRING name = Name(key);
    uint64_t value = 0;
    uint32_t length = sizeof(value);
    if (GetSimpleStoreValue(&name, &value, &length) != STATUS_SUCCESS || length != sizeof(value)) {
        return 0;
    }
    return value;
}

void UidTest::StoreValue(const char16_t *key, const void *data, uint32_t length)
{
    UNICODE_STRING name = Name(key);
    ASSERT_EQ(SetSimpleStoreValue(&name, data, length), STATUS_SUCCESS);
}

} // namespace UidTesting
