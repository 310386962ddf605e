/*
 * Runs the download actor on a real event bus, inside a module whose class table swaps in test
 * factories for sockets and the certificate check. Requests and the connected report are thrown
 * onto the bus, the routes hand them to the actor, and the completion events that follow reach
 * CompletionLog, which stores them for WaitForCompletions and Completions to copy out. Log,
 * trusted pin and socket refusal are globals under one mutex, reset by each constructor, so only
 * one DownloadBus can be used at a time. Trust and RefuseSockets act through the factories and so
 * have to come before the object they affect is created.
 */
#include "DownloadBus.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "ComponentFactory.h"
#include "EventBus.h"
#include "EventTestSupport.h"
#include "FileHash.h"
#include "HashAlgorithm.h"
#include "LFODownloadActor.h"
#include "PinCheck.h"
#include "PopulateEvent.h"
#include "SSLSocket.h"
#include "Socket.h"

namespace {
// Has to equal the number listed for CompletionLog in DownloadSource, since the class table
// registers the factory under it.
constexpr uint32_t CLSID_COMPLETION_LOG = 0x04000C02;

// Guards the variables below. They are globals because the class table holds plain function
// pointers, which have no way to reach a particular DownloadBus.
std::mutex g_Mutex;
std::condition_variable g_Changed;
std::vector<Completion> g_Completions;
TestCloud::Pin g_Trusted{};
bool g_RefuseSockets = false;

// A socket class that answers as when the socket cannot be allocated while the test refuses them.
template <STATUS (*Factory)(ComponentContext *, IObject **)>
STATUS RefusableSocket(ComponentContext *owner, IObject **object)
{
    {
        // The lock ends with this block, before the real factory runs. The mutex is not recursive
        // and CertificateCheckFactory takes it too, so holding it during construction could
        // deadlock.
        std::lock_guard<std::mutex> lock(g_Mutex);
        if (g_RefuseSockets) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return Factory(owner, object);
}

// The cloud link's certificate check, which a TLS socket asks: the pin the test trusts.
STATUS CertificateCheckFactory(ComponentContext *owner, IObject **object)
{
    auto *check = new PinCheck(owner);
    std::lock_guard<std::mutex> lock(g_Mutex);
    // The pin is read when the check is created, so a test sets it before a TLS connection is
    // started.
    check->Trust(g_Trusted);
    *object = check;
    return STATUS_SUCCESS;
}

// Length counts bytes, so 12 means 6 characters. Each UTF-16 unit is cut down to one char, which
// keeps ASCII intact and nothing else. A missing field and an empty one both give "".
std::string Narrow(const void *field)
{
    if (field == nullptr) {
        return "";
    }
    const auto *text = static_cast<const UNICODE_STRING *>(field);
    return std::string(text->Buffer, text->Buffer + text->Length / 2);
}

// Copies as many bytes as T has, so T must match the width of the field. A missing field gives
// zero, which is why Completion also records whether the request id was there at all.
template <class T> T Scalar(IEvent *event, uint32_t fieldId)
{
    T value{};
    if (const void *field = event->GetFieldPointer(fieldId)) {
        std::memcpy(&value, field, sizeof(value));
    }
    return value;
}

ChannelFiles::Bytes BytesOf(IEvent *event, uint32_t fieldId)
{
    const auto *buffer = static_cast<const FieldBuffer *>(event->GetFieldPointer(fieldId));
    if (buffer == nullptr) {
        return {};
    }
    const auto *bytes = static_cast<const uint8_t *>(buffer->Data);
    return ChannelFiles::Bytes(bytes, bytes + buffer->Length);
}

class CompletionLog : public Implements<IActor> {
public:
    explicit CompletionLog(ComponentContext *owner) : ObjectBase(owner) {}

    // Copies every field out of the event before taking the lock, so the log keeps no pointer into
    // the event and the mutex is held only for the append.
    STATUS ProcessEvent(DispatchContext *, IEvent *event, ULONG) override
    {
        ChannelFiles::Bytes request = BytesOf(event, FIELD_ID_CLOUD_REQUEST_ID);
        Completion completion{event->GetEventId(),
                              Narrow(event->GetFieldPointer(FIELD_ID_TARGET_FILE_NAME)),
                              Scalar<uint32_t>(event, FIELD_ID_DOWNLOAD_STATUS),
                              Narrow(event->GetFieldPointer(FIELD_ID_DOWNLOAD_ERROR_MESSAGE)),
                              Scalar<uint32_t>(event, FIELD_ID_CLOUD_ERROR_CODE),
                              BytesOf(event, FIELD_ID_FILE_SHA256),
                              event->GetFieldPointer(FIELD_ID_REQUEST_ID) != nullptr,
                              Scalar<uint32_t>(event, FIELD_ID_REQUEST_ID),
                              std::string(request.begin(), request.end())};
        {
            std::lock_guard<std::mutex> lock(g_Mutex);
            g_Completions.push_back(completion);
        }
        // Sent after the lock is released, so a woken waiter does not block on it at once.
        g_Changed.notify_all();
        return STATUS_SUCCESS;
    }
};

// Describes the bus: two events are routed to the actor and three to the log, all through the pass
// filter and all synchronously. A new class needs an entry under "classes", one in the module's
// list and a row in DOWNLOAD_CLASSES.
Json DownloadSource()
{
    return Json::parse(R"json({
  "header": {"baseId": "0x03EF0001", "buildId": 1, "platformId": 8},
  "classes": {"EventBus": "0x000003EC", "LFODownloadActor": "0x040003EF", "PopulateEvent": "0x000003F9",
              "FileHash": "0x000003F2", "HashAlgorithm": "0x0000040A", "Socket": "0x000003EF",
              "SSLSocket": "0x000003F0", "Communications": "0x000003EE", "CompletionLog": "0x04000C02", "PassFilter": "0x02000B02"},
  "modules": [{"name": "tavrin-sensor", "kind": 1,
               "classes": ["EventBus", "LFODownloadActor", "PopulateEvent", "FileHash", "HashAlgorithm", "Socket",
                           "SSLSocket", "Communications", "CompletionLog", "PassFilter"]}],
  "receivers": [{"class": "LFODownloadActor"}, {"class": "CompletionLog"}],
  "filters": [{"name": "pass", "class": "PassFilter"}],
  "fields": [
    {"id": 4, "type": "0x0008"}, {"id": 15, "type": "0xA006"}, {"id": 46, "type": "0xD01F"},
    {"id": 47, "type": "0x0008"}, {"id": 49, "type": "0x0008"}, {"id": 57, "type": "0xA006"},
    {"id": 58, "type": "0x000B"}, {"id": 59, "type": "0xA006"}, {"id": 63, "type": "0xA006"},
    {"id": 64, "type": "0x0008"}, {"id": 66, "type": "0x0008"}, {"id": 71, "type": "0xD01F"},
    {"id": 600, "type": "0xD01F"}
  ],
  "events": [
    {"id": "0x308000AD", "fields": [{"id": 64, "flags": 1}, {"id": 57, "flags": 1}, {"id": 59, "flags": 1},
                                    {"id": 15, "flags": 1}, {"id": 71, "flags": 1}, {"id": 58, "flags": 1},
                                    {"id": 47, "flags": 1}, {"id": 600, "flags": 1}]},
    {"id": "0x308001D2", "fields": [{"id": 15}, {"id": 4}, {"id": 63}, {"id": 66}, {"id": 46},
                                    {"id": 600, "flags": 1}]},
    {"id": "0x308002D5", "fields": [{"id": 15}, {"id": 4}, {"id": 63}, {"id": 66}, {"id": 46}, {"id": 47},
                                    {"id": 600, "flags": 1}]},
    {"id": "0x30800425", "fields": [{"id": 15}, {"id": 4}, {"id": 63}, {"id": 66}, {"id": 46},
                                    {"id": 600, "flags": 1}]},
    {"id": "0x32000139", "fields": [{"id": 49, "flags": 1}]}
  ],
  "routes": {
    "0x308000AD": [{"filter": "pass", "pass": [{"sync": "LFODownloadActor"}]}],
    "0x32000139": [{"filter": "pass", "pass": [{"sync": "LFODownloadActor"}]}],
    "0x308001D2": [{"filter": "pass", "pass": [{"sync": "CompletionLog"}]}],
    "0x308002D5": [{"filter": "pass", "pass": [{"sync": "CompletionLog"}]}],
    "0x30800425": [{"filter": "pass", "pass": [{"sync": "CompletionLog"}]}]
  }
})json");
}

const ClassTableRow DOWNLOAD_CLASSES[] = {
    {CLSID_EventBus, 0, PlainFactory<EventBus>},
    {CLSID_LFODownloadActor, 0, SingletonFactory<LFODownloadActor>},
    {CLSID_PopulateEvent, 0, PopulateEventFactory},
    {CLSID_FileHash, 0, PlainFactory<FileHash>},
    {CLSID_HashAlgorithm, 0, PlainFactory<HashAlgorithm>},
    {CLSID_Socket, 0, RefusableSocket<InitializingFactory<Socket>>},
    {CLSID_SSLSocket, 0, RefusableSocket<InitializingFactory<SSLSocket>>},
    {CLSID_Communications, 0, CertificateCheckFactory},
    {CLSID_COMPLETION_LOG, 0, PlainFactory<CompletionLog>},
    {CLSID_TEST_PASS_FILTER, 0, PlainFactory<PassFilter>},
};
} // namespace

// Resets the globals before the bus starts, so nothing from an earlier test shows. Start, Build
// and Publish run in this order; the first failure stays in m_Status, the later steps are skipped,
// and Built reports it.
DownloadBus::DownloadBus()
{
    {
        std::lock_guard<std::mutex> lock(g_Mutex);
        g_Completions.clear();
        g_Trusted = TestCloud::Pin{};
        g_RefuseSockets = false;
    }
    m_Status = m_Bus.Start(TestModule<DOWNLOAD_CLASSES>());
    if (QV_SUCCESS(m_Status)) {
        m_Status = m_Bus.Build(DownloadSource());
    }
    if (QV_SUCCESS(m_Status)) {
        m_Bus.Publish();
    }
}

// Retires the bus even after a failed start, but checks the remaining count only when the bus was
// built. A count other than zero fails the running test and points to a reference that was not
// released.
DownloadBus::~DownloadBus()
{
    const LONG count = m_Bus.Retire();
    if (QV_SUCCESS(m_Status)) {
        EXPECT_EQ(count, 0) << "someone still holds the bus";
    }
}

void DownloadBus::Trust(const TestCloud::Pin &pin)
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    g_Trusted = pin;
}

// There is no way back within one bus; the next constructor clears the flag.
void DownloadBus::RefuseSockets()
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    g_RefuseSockets = true;
}

::testing::AssertionResult DownloadBus::Built() const
{
    if (QV_SUCCESS(m_Status)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "building the bus: status 0x" << std::hex << m_Status;
}

// Builds the request event from its fields, minus those named in leaveOut, so a test can see how
// the actor treats an incomplete request. The strings are widened char by char, which suits ASCII.
void DownloadBus::Request(const DownloadRequest &request, const std::vector<uint32_t> &leaveOut)
{
    std::u16string host(request.Host.begin(), request.Host.end());
    std::u16string name(request.Name.begin(), request.Name.end());
    std::u16string target(request.Target.begin(), request.Target.end());
    // Takes the string by reference because the result points into its buffer; host, name and
    // target therefore have to live until the event is populated. Lengths are in bytes: 9
    // characters give 18.
    auto text = [](std::u16string &value) {
        return UNICODE_STRING{USHORT(value.size() * 2), USHORT(value.size() * 2), value.data()};
    };
    UNICODE_STRING hostText = text(host), nameText = text(name), targetText = text(target);
    const FieldBuffer hash{uint32_t(request.Hash.size()), request.Hash.data()};
    const FieldBuffer cloudRequest{uint32_t(request.CloudRequestId.size()), request.CloudRequestId.data()};
    const auto fields = EventFields(
        FIELD_ID_COMPLETION_EVENT_ID, &request.CompletionId, FIELD_ID_DOWNLOAD_HOST, &hostText,
        FIELD_ID_REMOTE_FILE_NAME, &nameText, FIELD_ID_TARGET_FILE_NAME, &targetText,
        FIELD_ID_EXPECTED_SHA256, &hash, FIELD_ID_DOWNLOAD_PORT, &request.Port, FIELD_ID_REQUEST_ID,
        &request.Id, FIELD_ID_CLOUD_REQUEST_ID, request.CloudRequestId.empty() ? nullptr : &cloudRequest);
    // No count is passed along with kept.data(), so whatever entry ends the list must get through
    // this filter.
    std::vector<FieldPair> kept;
    for (const FieldPair &pair : fields) {
        if (std::find(leaveOut.begin(), leaveOut.end(), pair.FieldId) == leaveOut.end()) {
            kept.push_back(pair);
        }
    }
    IEvent *event = PopulatedEvent(m_Bus.Bus(), EVENT_ID_LFO_DOWNLOAD, kept.data());
    // On failure the assertion returns from the function, so a null event is never thrown. This
    // form needs a void return type.
    ASSERT_NE(event, nullptr);
    m_Bus.Bus()->QVThrow(event);
}

void DownloadBus::Connected()
{
    const auto fields = EventFields();
    IEvent *event = PopulatedEvent(m_Bus.Bus(), EVENT_ID_CLOUD_CONNECTED_REPORT, fields.data());
    ASSERT_NE(event, nullptr);
    m_Bus.Bus()->QVThrow(event);
}

std::vector<Completion> DownloadBus::WaitForCompletions(size_t count, int seconds)
{
    std::unique_lock<std::mutex> lock(g_Mutex);
    // The predicate is tested before sleeping, so completions that came in earlier count and
    // spurious wakeups do no harm. After a timeout the result is whatever has arrived, so callers
    // check its size; it can also hold more than count.
    g_Changed.wait_for(lock, std::chrono::seconds(seconds),
                       [count] { return g_Completions.size() >= count; });
    return g_Completions;
}

std::vector<Completion> DownloadBus::Completions()
{
    // Returns a copy made under the lock and does not wait, which suits checking that nothing more
    // has arrived.
    std::lock_guard<std::mutex> lock(g_Mutex);
    return g_Completions;
}
