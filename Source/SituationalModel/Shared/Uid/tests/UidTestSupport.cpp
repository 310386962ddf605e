/*
 * Builds the setting in which the service runs and takes it down again. SetUp opens an empty
 * settings store, then installs the bus and the fixed counter; a test attaches sources, and
 * Service() hands out the service for as long as one is attached. Teardown goes the other way:
 * service reference, sources, bus, store. The bus is a file-wide pointer because the installed
 * callback has no context of its own.
 */
#include "UidTestSupport.h"

#include <algorithm>
#include <string>

#include "HostServices.h"
#include "IEvent.h"
#include "PrivateInstallRoot.h"
#include "SimpleStore.h"
#include "StandInBus.h"

namespace UidTesting {
namespace {

// Answers the field classes of the embedded configuration; keeps what is queued.
StandInBus *g_Bus = nullptr;

// Uses g_Bus unchecked, so it may be installed only while the bus exists.
STATUS BusService(ComponentContext *, uint32_t interfaceId, void **object)
{
    return g_Bus->QueryInterface(interfaceId, object);
}

uint64_t FixedTimeStampCounter()
{
    return 0xFFF00000ULL | TSC_LOW_BITS;
}

// Lengths are in bytes without the terminator, so a two-character key gives 4. The result points
// into key, which must outlive it.
UNICODE_STRING Name(const char16_t *key)
{
    auto bytes = USHORT(std::char_traits<char16_t>::length(key) * 2);
    return {bytes, bytes, const_cast<char16_t *>(key)};
}

} // namespace

std::vector<ThrownEvent> ThrownEvents()
{
    std::vector<ThrownEvent> events;
    for (const StandInBus::Thrown &thrown : g_Bus->ThrownSoFar()) {
        auto *field2 = static_cast<const uint64_t *>(thrown.Event->GetFieldPointer(FIELD_ID_UPID));
        // An event without the field is reported as 0.
        events.push_back({thrown.EventId, field2 != nullptr ? *field2 : 0, thrown.Queue});
    }
    return events;
}

void TableSource::Set(uint32_t eventId, uint16_t fieldId, uint16_t flags)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    m_Flags[{eventId, fieldId}] = flags;
}

// Called from the service's threads, hence the lock. A stored 0 succeeds with no flags, which
// differs from a missing entry; both count as a call.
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
    // Cleared before the store is opened, so that nothing stored by an earlier test is read.
    PrivateMounts::ClearPrivateInstallRoot();
    ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
    g_Bus = new StandInBus();
    g_Bus->KeepThrows();
    const std::pair<uint16_t, uint16_t> classes[] = {
        {FIELD_UPID, ID_CLASS_UPID},
        {FIELD_PARENT_UPID, ID_CLASS_UPID},
        {FIELD_UTID, ID_CLASS_UTID},
        {FIELD_TREEID, ID_CLASS_TREEID},
        {FIELD_PATTERN_ID, ID_CLASS_PATTERN_ID},
        {FIELD_PLAIN, ID_CLASS_ORDINARY},
    };
    // FIELD_UNKNOWN is not in the list, so the bus has no class to give for it.
    for (const auto &[fieldId, idClass] : classes) {
        g_Bus->AddField(fieldId, 0x0002, WIRE_VARINT, idClass);
    }
    InstallEventBusService(BusService);
    SetTimeStampCounterSource(FixedTimeStampCounter);
}

// Also runs after a skipped SetUp, when there is no bus yet. The callback is removed before the
// bus is released, as it would otherwise use a dead pointer.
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
    // On failure the assertion returns before the source is recorded, so it is not detached later.
    ASSERT_EQ(UidAttachModel(source), STATUS_SUCCESS);
    m_Attached.push_back(source);
}

void UidTest::Detach(UidDispositionSource *source)
{
    UidDetachModel(source);
    // Forgetting the source keeps Restart and TearDown from detaching it again, perhaps after it
    // is destroyed.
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

// Leaves the install root alone, so stored values survive; the bus and its recorded events stay
// too.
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

// Needs an attached source on first use. The cached pointer holds its own reference, so the
// factory's is released; callers borrow the pointer and must not release it.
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
    // A missing value and one of another size both read as 0.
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
