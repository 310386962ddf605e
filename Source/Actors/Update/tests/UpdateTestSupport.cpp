/*
 * Runs the update actor on a real event bus and offers helpers for the install tree. UpdateBus
 * builds the bus from an in-code configuration, and its completion helpers throw events that are
 * routed to the actor. The download requests the actor throws in turn go to RequestLog, which
 * passes each to an optional hook and then stores it for Requests. The hook and the stored
 * requests are globals behind one mutex, cleared when an UpdateBus is made, so one such bus can
 * exist at a time.
 */
#include "UpdateTestSupport.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>

#include "ComponentFactory.h"
#include "EventBus.h"
#include "EventTestSupport.h"
#include "PopulateEvent.h"
#include "UpdateActor.h"

namespace {
// Has to equal the RequestLog value in the configuration's "classes", because the class table and
// the configuration are matched by this number.
constexpr uint32_t CLSID_REQUEST_LOG = 0x04000C03;
constexpr uint32_t EVENT_DOWNLOAD_REQUEST = 0x308000AD;

// Guards g_Requests and g_Hook. It is not recursive, so it must not be held while a hook runs.
std::mutex g_Mutex;
std::vector<RecordedRequest> g_Requests;
std::function<void(const RecordedRequest &)> g_Hook;

// Turns a UTF-16 field into a plain string by cutting each unit to one char, which is right for
// the ASCII names used here. Length is in bytes, hence the division by 2. A missing field gives
// "".
std::string Narrow(const void *field)
{
    if (field == nullptr) {
        return "";
    }
    const auto *text = static_cast<const UNICODE_STRING *>(field);
    return std::string(text->Buffer, text->Buffer + text->Length / 2);
}

// A missing buffer gives "<absent>" while a present one of length 0 gives "", so tests can tell
// the two apart.
std::string BytesOf(IEvent *event, uint32_t fieldId)
{
    const auto *buffer = static_cast<const FieldBuffer *>(event->GetFieldPointer(fieldId));
    if (buffer == nullptr) {
        return "<absent>";
    }
    const auto *bytes = static_cast<const char *>(buffer->Data);
    return std::string(bytes, bytes + buffer->Length);
}

// Copies the value out with memcpy, which needs no particular alignment of the field. A missing
// field gives 0 and cannot be told from a field that holds 0.
template <class T> T Scalar(IEvent *event, uint32_t fieldId)
{
    T value{};
    if (const void *field = event->GetFieldPointer(fieldId)) {
        std::memcpy(&value, field, sizeof(value));
    }
    return value;
}

class RequestLog : public Implements<IActor> {
public:
    explicit RequestLog(ComponentContext *owner) : ObjectBase(owner) {}

    STATUS ProcessEvent(DispatchContext *, IEvent *event, ULONG) override
    {
        // The values are matched to RecordedRequest's members by position, so the order here has
        // to follow the struct: 57 is the server, 58 the port, 59 the path, 15 the target, 64 the
        // completion id, 47 the download id.
        const RecordedRequest request{Narrow(event->GetFieldPointer(57)),
                                      Scalar<uint16_t>(event, 58),
                                      Narrow(event->GetFieldPointer(59)),
                                      Narrow(event->GetFieldPointer(15)),
                                      Scalar<uint32_t>(event, 64),
                                      Scalar<uint32_t>(event, 47),
                                      BytesOf(event, 71),
                                      BytesOf(event, 70),
                                      BytesOf(event, 68),
                                      BytesOf(event, 69)};
        std::function<void(const RecordedRequest &)> hook;
        {
            std::lock_guard<std::mutex> lock(g_Mutex);
            // The hook is copied under the lock and called after the lock is released. It may
            // therefore call Requests, OnRequest or throw a completion that leads to another
            // request, without deadlock.
            hook = g_Hook;
        }
        if (hook) {
            hook(request);
        }
        // Storing comes after the hook, so a hook that calls Requests does not yet see the request
        // it was given. A request thrown from within the hook is stored before the outer one.
        std::lock_guard<std::mutex> lock(g_Mutex);
        g_Requests.push_back(request);
        return STATUS_SUCCESS;
    }
};

// The configuration the bus is built from. The download request is routed to RequestLog and the
// five completion events to UpdateActor, all through the same pass filter and as "sync" receivers.
// The event ids repeat the EVENT_ constants of the header and have to change with them.
Json UpdateSource()
{
    return Json::parse(R"json({
  "header": {"baseId": "0x03EF0001", "buildId": 1, "platformId": 8},
  "classes": {"EventBus": "0x000003EC", "UpdateActor": "0x04000426", "PopulateEvent": "0x000003F9",
              "RequestLog": "0x04000C03", "PassFilter": "0x02000B02"},
  "modules": [{"name": "tavrin-sensor", "kind": 1,
               "classes": ["EventBus", "UpdateActor", "PopulateEvent", "RequestLog", "PassFilter"]}],
  "receivers": [{"class": "UpdateActor"}, {"class": "RequestLog"}],
  "filters": [{"name": "pass", "class": "PassFilter"}],
  "fields": [
    {"id": 4, "type": "0x0008"}, {"id": 15, "type": "0xA006"}, {"id": 47, "type": "0x0008"},
    {"id": 57, "type": "0xA006"}, {"id": 58, "type": "0x000B"}, {"id": 59, "type": "0xA006"},
    {"id": 64, "type": "0x0008"}, {"id": 68, "type": "0xD01F"}, {"id": 69, "type": "0xD01F"},
    {"id": 70, "type": "0xD01F"}, {"id": 71, "type": "0xD01F"}
  ],
  "events": [
    {"id": "0x308000AD", "fields": [{"id": 64}, {"id": 57}, {"id": 59}, {"id": 15}, {"id": 71}, {"id": 58},
                                    {"id": 47}, {"id": 70, "flags": 1}, {"id": 68, "flags": 1},
                                    {"id": 69, "flags": 1}]},
    {"id": "0x310000B8", "fields": [{"id": 15, "flags": 1}, {"id": 4, "flags": 1}]},
    {"id": "0x308000D8", "fields": [{"id": 15, "flags": 1}, {"id": 4, "flags": 1}, {"id": 47, "flags": 1}]},
    {"id": "0x308002D5", "fields": [{"id": 15, "flags": 1}, {"id": 4, "flags": 1}, {"id": 47, "flags": 1}]},
    {"id": "0x3080030A", "fields": [{"id": 15, "flags": 1}, {"id": 4, "flags": 1}, {"id": 47, "flags": 1}]},
    {"id": "0x3080015B", "fields": [{"id": 15, "flags": 1}, {"id": 4, "flags": 1}, {"id": 47, "flags": 1}]}
  ],
  "routes": {
    "0x308000AD": [{"filter": "pass", "pass": [{"sync": "RequestLog"}]}],
    "0x310000B8": [{"filter": "pass", "pass": [{"sync": "UpdateActor"}]}],
    "0x308000D8": [{"filter": "pass", "pass": [{"sync": "UpdateActor"}]}],
    "0x308002D5": [{"filter": "pass", "pass": [{"sync": "UpdateActor"}]}],
    "0x3080030A": [{"filter": "pass", "pass": [{"sync": "UpdateActor"}]}],
    "0x3080015B": [{"filter": "pass", "pass": [{"sync": "UpdateActor"}]}]
  }
})json");
}

// Supplies a factory for each class named in the configuration. A class added to one has to be
// added to the other.
const ClassTableRow UPDATE_CLASSES[] = {
    {CLSID_EventBus, 0, PlainFactory<EventBus>},
    {CLSID_UpdateActor, 0, InitializingFactory<UpdateActor>},
    {CLSID_PopulateEvent, 0, PopulateEventFactory},
    {CLSID_REQUEST_LOG, 0, PlainFactory<RequestLog>},
    {CLSID_TEST_PASS_FILTER, 0, PlainFactory<PassFilter>},
};

// Throws an event with the fields in all except those listed in leaveOut. For a manifest
// completion, leaving out 4 sends the name without a status.
void Throw(IEventBus *bus, uint32_t eventId, const std::vector<FieldPair> &all,
           const std::vector<uint32_t> &leaveOut)
{
    std::vector<FieldPair> kept;
    for (const FieldPair &pair : all) {
        // PopulatedEvent gets a bare pointer and no count, so the pair with field id 0 has to stay
        // as the end mark whatever leaveOut holds.
        if (pair.FieldId == 0 ||
            std::find(leaveOut.begin(), leaveOut.end(), pair.FieldId) == leaveOut.end()) {
            kept.push_back(pair);
        }
    }
    IEvent *event = PopulatedEvent(bus, eventId, kept.data());
    // A failed assertion returns from this helper alone; the calling test goes on with the failure
    // recorded.
    ASSERT_NE(event, nullptr);
    bus->QVThrow(event);
}

std::string Installed(const std::string &name)
{
    return std::string("/opt/Veldmark/") + name;
}
} // namespace

UpdateBus::UpdateBus()
{
    {
        // Requests and hooks outlive a single bus, so they are emptied before the new bus can
        // deliver anything.
        std::lock_guard<std::mutex> lock(g_Mutex);
        g_Requests.clear();
        g_Hook = nullptr;
    }
    // Start, Build and Publish run in this order and each depends on the one before. A constructor
    // cannot return a status, so the first failure is kept in m_Status and tests ask Built before
    // they throw events.
    m_Status = m_Bus.Start(TestModule<UPDATE_CLASSES>());
    if (QV_SUCCESS(m_Status)) {
        m_Status = m_Bus.Build(UpdateSource());
    }
    if (QV_SUCCESS(m_Status)) {
        m_Bus.Publish();
    }
}

UpdateBus::~UpdateBus()
{
    // A count above zero means that a reference to the bus was not released. The check is skipped
    // when building failed.
    const LONG count = m_Bus.Retire();
    if (QV_SUCCESS(m_Status)) {
        EXPECT_EQ(count, 0) << "someone still holds the bus";
    }
    std::lock_guard<std::mutex> lock(g_Mutex);
    // The hook usually captures a test's locals, so it is dropped once the bus has been retired.
    g_Hook = nullptr;
}

::testing::AssertionResult UpdateBus::Built() const
{
    if (QV_SUCCESS(m_Status)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "building the bus: status 0x" << std::hex << m_Status;
}

void UpdateBus::ManifestDownloaded(const std::string &name, uint32_t status,
                                   const std::vector<uint32_t> &leaveOut)
{
    std::u16string wide(name.begin(), name.end());
    // The string borrows the buffer of wide, and the field list holds the addresses of text and
    // status, so these have to live until Throw returns.
    UNICODE_STRING text{USHORT(wide.size() * 2), USHORT(wide.size() * 2), wide.data()};
    const auto fields = EventFields(15, &text, 4, &status);
    Throw(m_Bus.Bus(), EVENT_MANIFEST_DONE, std::vector<FieldPair>(fields.begin(), fields.end()), leaveOut);
}

void UpdateBus::FileDownloaded(uint32_t eventId, uint32_t downloadId, uint32_t status,
                               const std::string &target, const std::vector<uint32_t> &leaveOut)
{
    std::u16string wide(target.begin(), target.end());
    UNICODE_STRING text{USHORT(wide.size() * 2), USHORT(wide.size() * 2), wide.data()};
    const auto fields = EventFields(15, &text, 4, &status, 47, &downloadId);
    Throw(m_Bus.Bus(), eventId, std::vector<FieldPair>(fields.begin(), fields.end()), leaveOut);
}

std::vector<RecordedRequest> UpdateBus::Requests()
{
    // Returns a copy taken under the lock, so the caller can look through it while further
    // requests arrive.
    std::lock_guard<std::mutex> lock(g_Mutex);
    return g_Requests;
}

void UpdateBus::OnRequest(std::function<void(const RecordedRequest &)> hook)
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    g_Hook = std::move(hook);
}

namespace UpdateTree {
void WriteFile(const std::string &name, const std::string &content)
{
    // The temporary stream is closed at the end of the statement, so the content is on file when
    // the function returns. Opening follows links: writing to an installed name that is still a
    // link would change the package's file behind it.
    std::ofstream(Installed(name), std::ios::binary) << content;
}

void LayOutPackage()
{
    // Fails when 9403 already exists, so the install root has to be cleared before the package is
    // laid out a second time.
    ASSERT_EQ(mkdir("/opt/Veldmark/9403", 0755), 0);
    for (const char *name : kNames) {
        WriteFile(std::string("9403/") + name, std::string("old ") + name);
        ASSERT_EQ(symlink(Installed(std::string("9403/") + name).c_str(), Installed(name).c_str()), 0);
    }
}

std::string LinkOf(const std::string &name)
{
    char target[4096];
    const ssize_t length = readlink(Installed(name).c_str(), target, sizeof(target));
    // readlink adds no terminating zero, so the returned length sets the string's end. A missing
    // name and a plain file both give -1 and therefore "".
    return length < 0 ? "" : std::string(target, size_t(length));
}

bool Exists(const std::string &name)
{
    struct stat st {};
    // lstat looks at the name itself, so a link whose target is gone still counts as existing.
    return lstat(Installed(name).c_str(), &st) == 0;
}

std::vector<std::string> Entries()
{
    std::vector<std::string> names;
    if (DIR *directory = opendir("/opt/Veldmark")) {
        while (dirent *entry = readdir(directory)) {
            // Other names with a leading dot are kept, which lets tests find temporary links that
            // were left behind.
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                names.push_back(entry->d_name);
            }
        }
        closedir(directory);
    }
    // readdir gives no fixed order; sorting lets tests compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
}
} // namespace UpdateTree
