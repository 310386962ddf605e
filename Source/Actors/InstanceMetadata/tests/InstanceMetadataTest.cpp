// The instance-metadata actor on a real bus, against the stand-in metadata services on port 80 of
// the build's metadata endpoint in a private network namespace: the exact requests per provider,
// which provider is chosen, when unchanged results are sent again, how answers are combined and
// escaped, the quiet connect log, a stopping bus, overlapping collections and the billing events.
// The earlier release's actor asks row 1 only, on the thread that throws the request, keeps its
// cache for the process and sends no billing events: its column of each table says so.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ComponentFactory.h"
#include "EventBus.h"
#include "EventTestSupport.h"
#include "HardwareInfoManager.h"
#include "HostServices.h"
#include "InstanceMetadataActor.h"
#include "MachineWithoutSmbios.h"
#include "MetadataProviders.h"
#include "PopulateEvent.h"
#include "PrivateInstallRoot.h"
#include "PrivateNetwork.h"
#include "RealBus.h"
#include "ReleaseColumn.h"
#include "Rtl.h"
#include "SimpleStore.h"
#include "Socket.h"
#include "Trace.h"
#include "TraceLogTest.h"
#include "WorkQueue.h"

namespace {

using nlohmann::json;
using PrivateNetwork::kMetadataAddress;
using PrivateNetwork::kMetadataHost;

// The services get this path as an argument, and tests rewrite the file while they run to change
// the answers.
constexpr char kPlan[] = "/run/metadata-plan.json";
constexpr uint32_t EVENT_ID_CLOUD_CONNECTED_REPORT = 0x32000139;
// An event the actor does not handle.
constexpr uint32_t EVENT_ID_OTHER = 0x30800600;
// Tests compare the whole content with the expected requests. Some delete the file while the
// services run and expect later requests under the same path.
constexpr char kRequestLog[] = "/run/metadata-requests";

const ClassTableRow METADATA_CLASSES[] = {
    {CLSID_EventBus, 0, PlainFactory<EventBus>},
    {CLSID_InstanceMetadataActor, 0, InstanceMetadataActorFactory},
    {CLSID_PopulateEvent, 0, PopulateEventFactory},
    {CLSID_Socket, 0, InitializingFactory<Socket>},
    {CLSID_WorkQueue, 0, SingletonFactory<WorkQueue>},
    {CLSID_HardwareInfoManager, 0, HardwareInfoManagerFactory},
    {CLSID_TEST_RECEIVER, 0, PlainFactory<TestReceiver>},
    {CLSID_TEST_PASS_FILTER, 0, PlainFactory<PassFilter>},
};

// The actor gets collection requests with the route value repeatLimit and connection reports; its
// three events go to the test's receiver.
Json MetadataSource(uint32_t repeatLimit)
{
    // The route for 0x310003CA is left out of this text because its value depends on the argument;
    // it is added after parsing.
    Json source = Json::parse(R"json({
  "header": {"baseId": "0x03EF0001", "buildId": 1, "platformId": 8},
  "classes": {"EventBus": "0x000003EC", "Actor": "0x0400043E", "PopulateEvent": "0x000003F9",
              "Socket": "0x000003EF", "WorkQueue": "0x00000431", "Hardware": "0x0000041B",
              "Recorder": "0x04000B01", "PassFilter": "0x02000B02"},
  "modules": [{"name": "tavrin-sensor", "kind": 1,
               "classes": ["EventBus", "Actor", "PopulateEvent", "Socket", "WorkQueue", "Hardware", "Recorder",
                           "PassFilter"]}],
  "receivers": [{"class": "Actor"}, {"class": "Recorder"}],
  "filters": [{"name": "pass", "class": "PassFilter"}],
  "fields": [
    {"id": 1172, "type": "0x0008"}, {"id": 1173, "type": "0xA006"}, {"id": 1174, "type": "0xA006"},
    {"id": 1190, "type": "0xA006"}, {"id": 1794, "type": "0x0008"}, {"id": 1795, "type": "0x0008"},
    {"id": 1835, "type": "0x0008"}, {"id": 1626, "type": "0x0002"}
  ],
  "events": [
    {"id": "0x310003CA", "fields": []},
    {"id": "0x32000139", "fields": []},
    {"id": "0x308003CB", "fields": [{"id": 1172}, {"id": 1173}, {"id": 1174}, {"id": 1190, "flags": 1}]},
    {"id": "0x3080053E", "fields": [{"id": 1794}, {"id": 1795, "flags": 1}]},
    {"id": "0x3080055F", "fields": [{"id": 1835}, {"id": 1626}]},
    {"id": "0x30800600", "fields": []}
  ],
  "routes": {
    "0x32000139": [{"filter": "pass", "pass": [{"sync": "Actor"}]}],
    "0x30800600": [{"filter": "pass", "pass": [{"sync": "Actor"}]}],
    "0x308003CB": [{"filter": "pass", "pass": [{"sync": "Recorder"}]}],
    "0x3080053E": [{"filter": "pass", "pass": [{"sync": "Recorder"}]}],
    "0x3080055F": [{"filter": "pass", "pass": [{"sync": "Recorder"}]}]
  }
})json");
    source["routes"]["0x310003CA"] =
        Json::parse(R"([{"filter": "pass", "pass": [{"sync": "Actor", "value": 0}]}])");
    // This is the number that reaches HoldBackRepeat as its limit, so each test chooses through
    // Build how often an unchanged result is sent.
    source["routes"]["0x310003CA"][0]["pass"][0]["value"] = repeatLimit;
    return source;
}

// What the services' requests look like on the wire.
std::string Request(const std::string &host, const std::string &path, const std::string &extra = "")
{
    // The request is spelled out here apart from METADATA_REQUEST, so a change to that macro makes
    // the comparisons fail.
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + extra + "\r\n";
}

// These paths serve twice: as the expected request lines and as the keys under which a plan lists
// its answers.
const std::string kRow1Document = "/latest/dynamic/instance-identity/document";
const std::string kRow1Signature = "/latest/dynamic/instance-identity/pkcs7";
const std::string kRow2Document = "/metadata/instance?api-version=2019-08-15";
const std::string kRow2Signature = "/metadata/attested/document?api-version=2019-08-15";
// Row 3's paths and member names, in request order.
const std::vector<std::pair<std::string, std::string>> kRow3 = {
    {"/computeMetadata/v1/instance/machine-type", "machineType"},
    {"/computeMetadata/v1/instance/id", "id"},
    {"/computeMetadata/v1/instance/hostname", "hostname"},
    {"/computeMetadata/v1/instance/name", "name"},
    {"/computeMetadata/v1/instance/zone", "zone"},
    {"/computeMetadata/v1/project/numeric-project-id", "numericProjectId"},
    {"/computeMetadata/v1/project/project-id", "projectId"},
};

std::string Row1(const std::string &path)
{
    return Request(kMetadataAddress, path);
}
std::string Row2(const std::string &path)
{
    return Request(kMetadataAddress, path, "Metadata: true\r\n");
}
std::string Row3(const std::string &path)
{
    return Request(kMetadataHost, path, "Metadata-Flavor: Google\r\n");
}
std::string Row3All()
{
    // Requests follow one another in table order, so the log must equal this concatenation byte
    // for byte.
    std::string all;
    for (const auto &[path, key] : kRow3) {
        all += Row3(path);
    }
    return all;
}

// A plan in which row 3 answers each path with text derived from its member name.
json Row3Plan(const std::string &mode = "length")
{
    // Only row 3's paths are listed. Rows 1 and 2 are asked first and get a 404, which is how the
    // actor comes to row 3.
    json plan = json::object();
    for (const auto &[path, key] : kRow3) {
        plan[path] = {{"body", key + "-value"}, {"mode", mode}};
    }
    return plan;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    // A file that does not exist gives an empty string, not an error. Tests rely on that when the
    // request log has been removed and nothing has been asked yet.
    content << file.rdbuf();
    return content.str();
}

size_t Count(const std::string &text, const std::string &part)
{
    size_t count = 0;
    // The search goes on behind the whole match, so overlapping matches count once: "aa" is found
    // once in "aaa". The part must not be empty, or the position would never advance.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        count++;
    }
    return count;
}

std::string Narrow(const std::u16string &text)
{
    std::string narrow;
    for (char16_t c : text) {
        // Only the low eight bits of each unit survive, so the result is exact for the ASCII texts
        // used here and not for wider characters.
        narrow += char(c);
    }
    return narrow;
}

// Waits for the condition with a generous ceiling; false when it never came.
template <class Condition> bool WaitUntil(Condition condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The condition is tested before the clock, so it is tried at least once and one that already
    // holds returns without sleeping.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The process's trace level for a scope: lines above it are not written.
class TraceLevelScope {
public:
    // The exchange sets the new level and fetches the old one in a single step; the destructor
    // puts the old one back, also when an assertion leaves the scope early.
    explicit TraceLevelScope(uint32_t level) : m_Saved(g_TraceLevel.exchange(level)) {}
    ~TraceLevelScope() { g_TraceLevel = m_Saved; }
    TraceLevelScope(const TraceLevelScope &) = delete;
    TraceLevelScope &operator=(const TraceLevelScope &) = delete;

private:
    uint32_t m_Saved;
};

// One recorded InstanceMetadata event in narrow text. HasSignature is kept apart from Signature
// because a missing field and an empty one would both read as "".
struct MetadataEvent {
    uint32_t ProviderId;
    std::string Name;
    std::string Metadata;
    bool HasSignature;
    std::string Signature;
};

// Set once for the suite and read by each SetUp; while it is false the tests are skipped, not
// failed.
bool g_Ready = false;

// Gives each test running local services, an initialised store and empty deliveries. Build has to
// follow SetUp before Throw or Collect can be used, since they need m_Bus and m_WorkQueue. Tests
// with a table of cases call TearDown and SetUp themselves after each case, so both must bear
// being run repeatedly within one test.
class InstanceMetadataTest : public TraceLogTest {
public:
    static void SetUpTestSuite()
    {
        TraceLogTest::SetUpTestSuite();
        // The order matters: without root neither of the two calls that enter private namespaces
        // is tried.
        g_Ready = getuid() == 0 && PrivateNetwork::EnterPrivateNetwork() &&
                  PrivateMounts::EnterPrivateInstallRoot();
    }

protected:
    void SetUp() override
    {
        TraceLogTest::SetUp();
        if (!g_Ready) {
            GTEST_SKIP() << "needs root for private network and mount namespaces";
        }
        PrivateMounts::ClearPrivateInstallRoot();
        ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
        // The process's hardware facts, as the agent's start makes them.
        HardwareInfoManager *hardware = nullptr;
        ASSERT_EQ(CreateHardwareInfoManager(&hardware), STATUS_SUCCESS);
        // The old log goes before the services start, so RequestCount begins at 0.
        std::remove(kRequestLog);
        // With an empty plan every path is answered 404 until the test writes its own plan.
        Plan(json::object());
        StartServers();
        // The deliveries are global to the process; events left from an earlier case would
        // otherwise be counted by Sent.
        g_Deliveries.Clear();
        g_Deliveries.SetKeep(true);
    }

    void TearDown() override
    {
        // TearDown also runs after a skipped SetUp or a test that never called Build, and then
        // there is no bus to end.
        if (m_Bus != nullptr) {
            EXPECT_EQ(m_Bus->Retire(), 0) << "someone still holds the bus";
            // The queue was created in this bus's context, so the reference is given up before the
            // bus ends.
            if (m_WorkQueue != nullptr) {
                m_WorkQueue->Release();
                m_WorkQueue = nullptr;
            }
            m_Bus->End();
            m_Bus.reset();
        }
        g_Deliveries.Clear();
        DestroyHardwareInfoManager();
        StopServers();
        TraceLogTest::TearDown();
    }

    // A bus whose collection requests carry the repeat limit, and a new actor on it.
    void Build(uint32_t repeatLimit)
    {
        // A new bus brings a new actor, so no chosen provider, cached text or quiet flag held by
        // the actor carries over from the case before.
        m_Bus = std::make_unique<RealBus>();
        ASSERT_EQ(m_Bus->Start(TestModule<METADATA_CLASSES>()), STATUS_SUCCESS);
        ASSERT_EQ(m_Bus->Build(MetadataSource(repeatLimit)), STATUS_SUCCESS);
        m_Bus->Publish();
        // The class table creates the work queue through a singleton factory, so this is the queue
        // the actor uses as well, and WorkerIdle can watch the actor's work through it.
        ASSERT_EQ(HostServices::CreateInstance(m_Bus->Context(), CLSID_WorkQueue, IID_IWorkQueue,
                                               reinterpret_cast<void **>(&m_WorkQueue)),
                  STATUS_SUCCESS);
    }

    // The temporary stream is closed at the end of the statement, so the plan is completely
    // written when the function returns.
    static void Plan(const json &plan) { std::ofstream(kPlan, std::ios::trunc) << plan.dump(); }

    void StartServers()
    {
        // The child's standard output goes into this pipe, and its first line tells the test that
        // the services are up. Without that wait a first collection could run into a refused
        // connection.
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        m_Servers = fork();
        if (m_Servers == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            execl(TAVRIN_METADATA_PYTHON, "python3", TAVRIN_FAKE_METADATA_SERVERS, kMetadataAddress, "80",
                  kRequestLog, kPlan, static_cast<char *>(nullptr));
            // Reached only when execl failed. _exit ends the child without running the exit
            // handlers or flushing the buffers it inherited from the test process.
            _exit(127);
        }
        // The parent must close its copy of the write end: if the child died early, fgets would
        // otherwise wait forever, because end of file comes only when no writer is left.
        close(out[1]);
        char line[16] = {};
        FILE *stream = fdopen(out[0], "r");
        const bool ready = stream != nullptr && std::fgets(line, sizeof(line), stream) != nullptr &&
                           std::string(line) == "ready\n";
        if (stream != nullptr) {
            // This closes out[0] too, as the stream took over the descriptor.
            std::fclose(stream);
        }
        ASSERT_TRUE(ready) << "the stand-in metadata services did not start";
    }

    void StopServers()
    {
        // The check is needed because kill with -1 would signal every process the test is allowed
        // to reach. Waiting for the child makes sure its listening socket is gone before the next
        // start, and resetting the id makes a second call harmless.
        if (m_Servers > 0) {
            kill(m_Servers, SIGTERM);
            waitpid(m_Servers, nullptr, 0);
            m_Servers = -1;
        }
    }

    static std::string Requests() { return ReadFile(kRequestLog); }
    static size_t RequestCount() { return Count(Requests(), "GET "); }

    bool WorkerIdle()
    {
        uint32_t maximum = 0, idleLimit = 0, idlePeriod = 0, live = 0, busy = 0;
        // The call reports five figures, but only the number of busy workers matters here.
        m_WorkQueue->GetStatistics(&maximum, &idleLimit, &idlePeriod, &live, &busy);
        return busy == 0;
    }

    void Throw(uint32_t eventId)
    {
        // An empty list fits because the three events thrown by the tests are declared without
        // fields in MetadataSource.
        const auto fields = EventFields();
        IEvent *event = PopulatedEvent(m_Bus->Bus(), eventId, fields.data());
        ASSERT_NE(event, nullptr);
        m_Bus->Bus()->QVThrow(event);
    }

    // One collection that makes this many requests, and its end: the worker stays busy from the
    // last request until the collection is over.
    void Collect(size_t requests)
    {
        // Requests are counted relative to this value, so several collections can follow one
        // another in the same log.
        const size_t before = RequestCount();
        Throw(EVENT_ID_INSTANCE_METADATA_REQUEST);
        // Both halves are needed. An idle worker alone could mean that the collection has not
        // started, and the request count alone could be reached before the result is thrown.
        ASSERT_TRUE(WaitUntil([&] { return RequestCount() >= before + requests && WorkerIdle(); }))
            << "the collection did not end; requests:\n"
            << Requests();
        // The wait accepts more requests than expected; this exact comparison is what catches a
        // surplus one.
        EXPECT_EQ(RequestCount(), before + requests) << Requests();
    }

    // One collection whose connects all fail: the socket logs each failed connect.
    void CollectUnreachable(size_t connects)
    {
        // With no service listening there are no requests to count, so the failed connects in the
        // trace show how far the collection has come.
        const size_t before = Count(TraceLog(), "connect() failed");
        Throw(EVENT_ID_INSTANCE_METADATA_REQUEST);
        ASSERT_TRUE(WaitUntil([&] {
            return Count(TraceLog(), "connect() failed") >= before + connects && WorkerIdle();
        })) << TraceLog();
    }

    static std::vector<IEvent *> Kept(uint32_t eventId)
    {
        std::vector<IEvent *> found;
        // The pointers are borrowed from g_Deliveries with no reference added, so they must not be
        // used after it is cleared.
        for (IEvent *event : g_Deliveries.Kept()) {
            if (event->GetEventId() == eventId) {
                found.push_back(event);
            }
        }
        return found;
    }

    static std::vector<MetadataEvent> Sent()
    {
        std::vector<MetadataEvent> sent;
        for (IEvent *event : Kept(EVENT_ID_INSTANCE_METADATA)) {
            // The pointer is null when the event carries no signature, as for provider 3, so the
            // text is read only when it is there.
            const void *signature = event->GetFieldPointer(METADATA_FIELD_SIGNATURE);
            sent.push_back({ScalarOf<uint32_t>(event->GetFieldPointer(METADATA_FIELD_PROVIDER_ID)),
                            Narrow(TextOf(event->GetFieldPointer(METADATA_FIELD_PROVIDER_NAME))),
                            Narrow(TextOf(event->GetFieldPointer(METADATA_FIELD_METADATA))),
                            signature != nullptr, signature != nullptr ? Narrow(TextOf(signature)) : ""});
        }
        return sent;
    }

    std::unique_ptr<RealBus> m_Bus;
    IWorkQueue *m_WorkQueue = nullptr;
    pid_t m_Servers = -1;
};

// Each case writes a plan, runs one collection and compares both the logged bytes and the event
// sent. In ByRelease the first argument is the expectation when EARLIER_RELEASE_BUILD is not set.
// The cases also vary how a body is delivered: by length, chunked or trickled.
TEST_F(InstanceMetadataTest, EachProviderIsAskedWithItsExactRequests)
{
    const std::string address = kMetadataAddress;
    const MetadataEvent row1 = {1, "http://" + address + kRow1Document, "{\"region\": \"eu-1\"}", true,
                                "MIIsigned"};
    // The earlier release asks row 1 only, and its response reader knows no chunked bodies.
    const struct {
        const char *Case;
        json Plan;
        std::string Requests;
        std::optional<MetadataEvent> Expected;
        const char *Message; // or null
    } cases[] = {
        {"row 1 by length, its signature trickled",
         {{kRow1Document, {{"body", "{\"region\": \"eu-1\"}"}}},
          {kRow1Signature, {{"body", "MIIsigned"}, {"mode", "trickle"}}}},
         Row1(kRow1Document) + Row1(kRow1Signature),
         row1,
         nullptr},
        {"row 1 by length and chunked",
         {{kRow1Document, {{"body", "{\"region\": \"eu-1\"}"}}},
          {kRow1Signature, {{"body", "MIIsigned"}, {"mode", "chunked"}}}},
         Row1(kRow1Document) + Row1(kRow1Signature),
         ByRelease<std::optional<MetadataEvent>>(row1, std::nullopt),
         ByRelease<const char *>(nullptr, "No Content-Length HTTP header")},
        {"row 2 trickled, after row 1's 404",
         {{kRow2Document, {{"body", "{\"compute\": {}}"}, {"mode", "trickle"}}},
          {kRow2Signature, {{"body", "{\"signature\": \"abc\"}"}}}},
         ByRelease(Row1(kRow1Document) + Row2(kRow2Document) + Row2(kRow2Signature), Row1(kRow1Document)),
         ByRelease<std::optional<MetadataEvent>>(MetadataEvent{2, "http://" + address + kRow2Document,
                                                               "{\"compute\": {}}", true,
                                                               "{\"signature\": \"abc\"}"},
                                                 std::nullopt),
         nullptr},
        {"row 3 chunked, after rows 1 and 2", Row3Plan("chunked"),
         ByRelease(Row1(kRow1Document) + Row2(kRow2Document) + Row3All(), Row1(kRow1Document)),
         ByRelease<std::optional<MetadataEvent>>(
             MetadataEvent{
                 3, std::string("http://") + kMetadataHost + "/computeMetadata/v1/?recursive=true&json=true",
                 "{\"machineType\":\"machineType-value\",\"id\":\"id-value\",\"hostname\":\"hostname-value\","
                 "\"name\":\"name-value\",\"zone\":\"zone-value\",\"numericProjectId\":\"numericProjectId-"
                 "value\",\"projectId\":\"projectId-value\"}",
                 false, ""},
             std::nullopt),
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Case);
        std::remove(kRequestLog);
        Plan(c.Plan);
        Build(0);
        // The number to wait for is taken from the expected text. For row 2 that is three: row 1's
        // refused document, then row 2's document and signature. For row 3 it is nine: two refused
        // documents and seven facts.
        Collect(Count(c.Requests, "GET "));
        EXPECT_EQ(Requests(), c.Requests);
        const auto sent = Sent();
        // This has to be fatal, because sent[0] is read next and would not exist in an empty list.
        ASSERT_EQ(sent.size(), c.Expected ? 1u : 0u);
        if (c.Expected) {
            EXPECT_EQ(sent[0].ProviderId, c.Expected->ProviderId);
            EXPECT_EQ(sent[0].Name, c.Expected->Name);
            EXPECT_EQ(sent[0].Metadata, c.Expected->Metadata);
            EXPECT_EQ(sent[0].HasSignature, c.Expected->HasSignature);
            EXPECT_EQ(sent[0].Signature, c.Expected->Signature);
        }
        if (c.Message != nullptr) {
            EXPECT_TRUE(Logged(c.Message)) << TraceLog();
        }
        // Without a new bus the provider chosen in this case would be asked first in the next one,
        // and the expected requests would no longer match.
        TearDown();
        SetUp();
    }
}

// Row 2 could answer in all three cases, while row 1 goes wrong in a different way each time. The
// first collection shows how far the actor moves down the table, the second that it then asks the
// chosen row alone.
TEST_F(InstanceMetadataTest, TheFirstProviderThatAnswersWholeIsChosenAndKept)
{
    const json row2 = {{kRow2Document, {{"body", "row-2"}}}, {kRow2Signature, {{"body", "sig-2"}}}};
    json signatureRefused = row2;
    signatureRefused[kRow1Document] = {{"body", "row-1"}};
    // Row 1's document arrives, but GetInstanceMetadata fails when any request does, so the good
    // document is dropped and row 2 is asked: four requests in all.
    signatureRefused[kRow1Signature] = {{"body", "denied"}, {"mode", "not-found"}};
    json slowDocument = row2;
    // The answer takes longer than the read limit, so row 1's signature is never requested and the
    // first collection makes three requests.
    slowDocument[kRow1Document] = {{"body", "row-1"}, {"mode", "slow"}};
    // The earlier release knows row 1 alone: it asks it whole on every collection and sends
    // only what row 1 answers.
    const std::string row1Whole = Row1(kRow1Document) + Row1(kRow1Signature);
    const std::string row2Whole = Row2(kRow2Document) + Row2(kRow2Signature);
    const struct {
        const char *Case;
        json Plan;
        std::string FirstRequests;
        uint32_t Chosen;
        std::string ChosenRequests;
        size_t Sent;
        const char *Message;
    } cases[] = {
        {"row 1's signature refused", signatureRefused, ByRelease(row1Whole + row2Whole, row1Whole), 2,
         ByRelease(row2Whole, row1Whole), ByRelease<size_t>(1, 0), nullptr},
        {"row 1 too slow", slowDocument, ByRelease(Row1(kRow1Document) + row2Whole, Row1(kRow1Document)), 2,
         ByRelease(row2Whole, Row1(kRow1Document)), ByRelease<size_t>(1, 0),
         "RecvHTTPResponse returned STATUS=0xC00000B5"},
        // An empty (chunked) signature still makes the fetch succeed: row 1 is chosen but nothing
        // is sent.
        {"row 1's signature empty",
         {{kRow1Document, {{"body", "row-1"}}}, {kRow1Signature, {{"body", ""}, {"mode", "chunked"}}}},
         row1Whole,
         1,
         row1Whole,
         0,
         ByRelease("Metadata signature retrieval failed for provider 1", "No Content-Length HTTP header")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Case);
        std::remove(kRequestLog);
        Plan(c.Plan);
        Build(0);
        Collect(Count(c.FirstRequests, "GET "));
        EXPECT_EQ(Requests(), c.FirstRequests);
        // The second collection asks the chosen row only.
        std::remove(kRequestLog);
        // The log was just removed, so the count starts from 0 and the comparison below covers
        // this collection alone.
        Collect(Count(c.ChosenRequests, "GET "));
        EXPECT_EQ(Requests(), c.ChosenRequests);
        const auto sent = Sent();
        // With limit 0 nothing is held back, so two collections send the same result twice.
        ASSERT_EQ(sent.size(), 2 * c.Sent);
        for (const auto &event : sent) {
            EXPECT_EQ(event.ProviderId, c.Chosen);
        }
        if (c.Message != nullptr) {
            EXPECT_TRUE(Logged(c.Message)) << TraceLog();
        }
        TearDown();
        SetUp();
    }

    // Nobody answers: one request per row, nothing sent, nothing chosen.
    const std::string everyRow =
        ByRelease(Row1(kRow1Document) + Row2(kRow2Document) + Row3(kRow3[0].first), Row1(kRow1Document));
    // The last SetUp left an empty plan, so every path is refused. Row 3 shows only its first
    // path, because the request loop ends at the first failure.
    Build(0);
    Collect(Count(everyRow, "GET "));
    // The second collection asks all three rows again, since a failed round chooses none: three
    // requests each time, six in the log.
    Collect(Count(everyRow, "GET "));
    EXPECT_EQ(Requests(), everyRow + everyRow);
    EXPECT_TRUE(Sent().empty());
}

// Each row of the table says, for seven collections with unchanged answers, which of them send an
// event. With limit 3 the first finds an empty cache and is sent, the next two count 1 and 2 and
// are held back, and the fourth reaches 3; so the first, fourth and seventh are sent.
TEST_F(InstanceMetadataTest, UnchangedResultsAreSentAgainOnEveryNthCollection)
{
    // Row 1's answers, their own in each case: the earlier release's cache outlives the actor.
    const auto row1 = [](const std::string &tag) {
        return json{{kRow1Document, {{"body", "document " + tag}}},
                    {kRow1Signature, {{"body", "signature " + tag}}}};
    };
    const struct {
        uint32_t Limit;
        json Plan;
        bool Row3;            // the earlier release has no row 3
        size_t RequestsFirst; // rows 1 and 2 are asked first
        size_t RequestsEach;
        std::vector<bool> Sent; // per collection of seven
    } cases[] = {
        {0, row1("a"), false, 2, 2, {true, true, true, true, true, true, true}},
        {1, row1("b"), false, 2, 2, {true, true, true, true, true, true, true}},
        {3, row1("c"), false, 2, 2, {true, false, false, true, false, false, true}},
        // Without a signature every result is sent.
        {3, Row3Plan(), true, 9, 7, {true, true, true, true, true, true, true}},
    };
    for (const auto &c : cases) {
        if (c.Row3 && EARLIER_RELEASE_BUILD) {
            continue;
        }
        SCOPED_TRACE("limit " + std::to_string(c.Limit) + (c.Row3 ? ", row 3" : ", row 1"));
        Plan(c.Plan);
        Build(c.Limit);
        size_t expected = 0;
        for (size_t i = 0; i < c.Sent.size(); i++) {
            // For row 3 the first collection makes nine requests, one each to rows 1 and 2 and
            // seven to row 3; later ones make only the seven.
            Collect(i == 0 ? c.RequestsFirst : c.RequestsEach);
            expected += c.Sent[i] ? 1 : 0;
            // The running total is checked after every collection, so an event sent one collection
            // too early or late is noticed even if the final number is right.
            EXPECT_EQ(Sent().size(), expected) << "after collection " << i + 1;
        }
        TearDown();
        SetUp();
    }

    // A changed document or signature is sent at once, and the count starts again.
    json changed = row1("d");
    Plan(changed);
    Build(3);
    Collect(2);
    // Only the signature differs now, which shows that an equal document alone does not hold a
    // result back.
    changed[kRow1Signature]["body"] = "signature 2";
    Plan(changed);
    Collect(2);
    changed[kRow1Document]["body"] = "document 2";
    Plan(changed);
    Collect(2);
    // Both repeats of "document 2" count 1 and 2 against limit 3 and stay back, so the total is
    // three: the first result, the new signature and the new document.
    Collect(2);
    Collect(2);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].Signature, "signature 2");
    EXPECT_EQ(sent[2].Metadata, "document 2");
    // The third repeat brings the count to 3, so the unchanged result goes out as the fourth
    // event.
    Collect(2);
    EXPECT_EQ(Sent().size(), 4u);

    // A new actor starts with an empty cache; the earlier release's cache and count belong to
    // the process, so the same answers are held back there.
    TearDown();
    SetUp();
    Plan(changed);
    Build(3);
    Collect(2);
    EXPECT_EQ(Sent().size(), ByRelease<size_t>(1, 0));
}

TEST_F(InstanceMetadataTest, AnswersAreCarriedAsTheyCame)
{
    // The text closes a string, starts a member named "injected", and adds an escaped quote,
    // control characters and a closing brace. Put into an object without escaping, it would change
    // the members or make the text unparsable.
    const std::string hostile = "a\",\"injected\":\"x\\\"\x01\n\t}";
    // A single document is handed on unchanged.
    Plan({{kRow1Document, {{"body", hostile}}}, {kRow1Signature, {{"body", "s\"ig\x02"}}}});
    Build(0);
    Collect(2);
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Metadata, hostile);
    EXPECT_EQ(sent[0].Signature, "s\"ig\x02");
    if (EARLIER_RELEASE_BUILD) {
        return; // no provider whose answers are combined
    }
    TearDown();
    SetUp();

    // Quotes and control characters cannot add members to row 3's object or end it early.
    json plan = Row3Plan();
    // Index 3 is the path whose member is "name", the one compared with the hostile text below.
    plan[kRow3[3].first]["body"] = hostile;
    Plan(plan);
    Build(0);
    Collect(2 + kRow3.size());
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    // The parse throws on malformed text, so reaching the next line already shows that the control
    // characters and quotes were escaped.
    const json object = json::parse(sent[0].Metadata);
    ASSERT_EQ(object.size(), kRow3.size()) << sent[0].Metadata;
    EXPECT_FALSE(object.contains("injected"));
    EXPECT_EQ(object["name"], hostile);
    for (const auto &[path, key] : kRow3) {
        EXPECT_TRUE(object.contains(key)) << key;
    }
}

// Follows the quiet flag through success, a run of failures, success again and a new failure,
// counting the logged connect lines after each stage.
TEST_F(InstanceMetadataTest, AFailedConnectIsLoggedOncePerFailingRun)
{
    const std::string connectFailed = "Connect returned STATUS=0xC0000001";
    // Each failing collection makes one failed connect per row the release knows.
    const size_t connects = ByRelease<size_t>(METADATA_PROVIDER_COUNT, 1);
    // A run starts after connects that succeeded (the earlier release remembers the last connect
    // for the process, beyond this actor); every row answers 404, so none is chosen.
    Build(0);
    Collect(connects);
    StopServers();
    {
        // Only error lines are written in this scope, so the count below leaves out what is traced
        // at more detailed levels.
        TraceLevelScope errors(TRACE_ERROR);
        CollectUnreachable(connects);
        // In the current build the two collections make six failed connects, three each. Only the
        // first of them finds the flag clear, which gives the single line expected.
        CollectUnreachable(connects);
    }
    EXPECT_EQ(LoggedCount(connectFailed), 1u) << TraceLog();
    // The earlier release writes the later failures of a run at debug level; the current one
    // not at all.
    CollectUnreachable(connects);
    EXPECT_EQ(LoggedCount(connectFailed), ByRelease<size_t>(1, 2)) << TraceLog();

    // A connect that succeeds ends the quiet run.
    Plan({{kRow1Document, {{"body", "document"}}}, {kRow1Signature, {{"body", "signature"}}}});
    StartServers();
    // These connects clear the flag, and row 1 is now the chosen provider.
    Collect(2);
    EXPECT_EQ(Sent().size(), 1u);
    StopServers();
    {
        TraceLevelScope errors(TRACE_ERROR);
        // Only the chosen row 1 is tried, so there is one connect instead of three. It finds the
        // flag clear and adds one line, which makes two in the current build.
        CollectUnreachable(1);
    }
    EXPECT_EQ(LoggedCount(connectFailed), ByRelease<size_t>(2, 3)) << TraceLog();
    if (!EARLIER_RELEASE_BUILD) {
        EXPECT_TRUE(Logged("Could not fetch instance metadata for provider Id (1): STATUS=0xC0000001"))
            << TraceLog();
    }
}

// The first collection works and chooses provider 1, so the one after the stop signal fails for
// provider 1. The request count staying at 2 shows that the stop is seen before the next
// connection is made.
TEST_F(InstanceMetadataTest, AStoppingBusEndsTheCollectionBeforeAnyConnection)
{
    if (EARLIER_RELEASE_BUILD) {
        GTEST_SKIP() << "the earlier actor collects within the request's own dispatch";
    }
    Plan({{kRow1Document, {{"body", "document"}}}, {kRow1Signature, {{"body", "signature"}}}});
    Build(0);
    Collect(2);
    m_Bus->Private()->SignalBusStop();
    Throw(EVENT_ID_INSTANCE_METADATA_REQUEST);
    const std::string failure = "Could not fetch instance metadata for provider Id (1): STATUS=0xC0000120";
    // No request or event marks the end of this collection, so the test waits for the failure line
    // instead.
    ASSERT_TRUE(WaitUntil([&] { return Logged(failure) && WorkerIdle(); })) << TraceLog();
    EXPECT_EQ(RequestCount(), 2u);
    EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(InstanceMetadataTest, ARequestDuringACollectionIsDropped)
{
    if (EARLIER_RELEASE_BUILD) {
        GTEST_SKIP() << "the earlier actor has no work queue: see RequestsOfSeveralThreadsCollectAtOnce";
    }
    // Row 3's seven trickled answers keep the first collection busy while more requests come.
    Plan(Row3Plan("trickle"));
    Build(0);
    constexpr size_t REQUESTS = 6;
    for (size_t i = 0; i < REQUESTS; i++) {
        // The throws do not wait for the collection to end. How many requests find it still
        // running depends on timing, so the test works out the number that ran instead of fixing
        // it.
        Throw(EVENT_ID_INSTANCE_METADATA_REQUEST);
    }
    const std::string dropped = "Collecting instance metadata already in progress";
    ASSERT_TRUE(WaitUntil([&] {
        // The first collection adds one request each to rows 1 and 2, and every collection makes
        // seven to row 3. Nine requests therefore mean one collection, which with five dropped
        // requests accounts for all six. Below two requests the subtraction wraps around, which is
        // why the condition also asks for at least two.
        const size_t ran = (RequestCount() - 2) / kRow3.size();
        return RequestCount() >= 2 && ran + LoggedCount(dropped) == REQUESTS && WorkerIdle();
    })) << TraceLog();
    // Collections never overlap: each that ran made its requests in one piece, and sent once.
    const size_t ran = (RequestCount() - 2) / kRow3.size();
    EXPECT_GE(LoggedCount(dropped), 1u);
    EXPECT_EQ(Sent().size(), ran);
    // The whole log is compared, not just its length, because requests of two overlapping
    // collections could add up to the right number and still be interleaved.
    EXPECT_EQ(
        Requests(), Row1(kRow1Document) + Row2(kRow2Document) + [&] {
            std::string all;
            for (size_t i = 0; i < ran; i++) {
                all += Row3All();
            }
            return all;
        }());
}

TEST_F(InstanceMetadataTest, RequestsOfSeveralThreadsCollectAtOnce)
{
    if (!EARLIER_RELEASE_BUILD) {
        GTEST_SKIP()
            << "collections run one at a time on the work queue: see ARequestDuringACollectionIsDropped";
    }
    // Trickled answers keep the collections busy together; none is dropped, and each one's
    // result passes the process's cache on its own.
    Plan({{kRow1Document, {{"body", "document"}, {"mode", "trickle"}}},
          {kRow1Signature, {{"body", "signature"}, {"mode", "trickle"}}}});
    Build(0);
    constexpr size_t THREADS = 4;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < THREADS; i++) {
        threads.emplace_back([this] { Throw(EVENT_ID_INSTANCE_METADATA_REQUEST); });
    }
    for (std::thread &thread : threads) {
        // Each collection runs on the thread that threw its request, so once the threads are
        // joined all of them are over and no further wait is needed.
        thread.join();
    }
    // Each of the four collections asks for the document and the signature, which makes eight
    // requests; the next check shows that four of them were for the signature.
    EXPECT_EQ(RequestCount(), 2 * THREADS) << Requests();
    EXPECT_EQ(Count(Requests(), Row1(kRow1Signature)), THREADS);
    EXPECT_EQ(Sent().size(), THREADS);
    EXPECT_FALSE(Logged("Collecting instance metadata already in progress"));
}

// Every case stores a different "BT" value, throws a connection report and checks the two billing
// events. The metrics event is expected each time; the other one is missing when the stored value
// cannot be read.
TEST_F(InstanceMetadataTest, AConnectionReportBringsTheBillingEvents)
{
    if (EARLIER_RELEASE_BUILD) {
        GTEST_SKIP()
            << "the earlier release sends no billing events: see EventsTheActorDoesNotHandleAreRefusedByName";
    }
    const std::string memInfo = ReadFile("/proc/meminfo");
    // The 9 skips the label "MemTotal:". The conversion passes over the spaces and stops at the
    // unit, and as the figure is in units of 1024 bytes the product is in bytes.
    const uint64_t totalMemory = std::stoull(memInfo.substr(memInfo.find("MemTotal:") + 9)) * 1024;
    const uint32_t processors = uint32_t(sysconf(_SC_NPROCESSORS_ONLN));
    const struct {
        const char *Case;
        std::vector<uint8_t> Stored; // empty: no "BT" value
        bool Sent;
        uint32_t Type;
        // The stored number is expected in the event only when it is unknown; for 0, 1 or no value
        // at all the field stays out.
        bool HasStoredValue;
        uint32_t StoredValue;
        const char *Message;
    } cases[] = {
        {"absent", {}, true, 0, false, 0, nullptr},
        {"default", {0, 0, 0, 0}, true, 0, false, 0, nullptr},
        {"metered", {1, 0, 0, 0}, true, 1, false, 0, nullptr},
        {"unknown 2",
         {2, 0, 0, 0},
         true,
         0,
         true,
         2,
         "Unknown billing type value found in the simple store: 2"},
        {"unknown large",
         {0xFF, 0xFF, 0xFF, 0xFF},
         true,
         0,
         true,
         0xFFFFFFFF,
         "Unknown billing type value found in the simple store: 4294967295"},
        {"too long",
         {1, 0, 0, 0, 0, 0},
         false,
         0,
         false,
         0,
         "Could not read billing type from the simple store: STATUS=0xC0000023"},
    };
    static const UNICODE_STRING key = RtlConstantString(u"BT");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Case);
        if (!c.Stored.empty()) {
            // The bytes are the number in little-endian order: {2, 0, 0, 0} is read as 2 and four
            // times 0xFF as 4294967295. Six bytes are more than the 32-bit value holds, and that
            // case expects the read to fail.
            ASSERT_EQ(SetSimpleStoreValue(&key, c.Stored.data(), uint32_t(c.Stored.size())), STATUS_SUCCESS);
        }
        Build(0);
        Throw(EVENT_ID_CLOUD_CONNECTED_REPORT);
        // The metrics event is awaited in all cases, the updated event only where one is expected;
        // otherwise the "too long" case would wait until the time limit.
        ASSERT_TRUE(WaitUntil([&] {
            return !Kept(EVENT_ID_BILLING_METRICS).empty() &&
                   (!c.Sent || !Kept(EVENT_ID_BILLING_UPDATED).empty());
        })) << TraceLog();
        const auto updated = Kept(EVENT_ID_BILLING_UPDATED);
        ASSERT_EQ(updated.size(), c.Sent ? 1u : 0u);
        if (c.Sent) {
            EXPECT_EQ(ScalarOf<uint32_t>(updated[0]->GetFieldPointer(BILLING_FIELD_TYPE)), c.Type);
            const void *stored = updated[0]->GetFieldPointer(BILLING_FIELD_STORED_VALUE);
            // This comparison is fatal so that the value is read below only when the field is
            // really there.
            ASSERT_EQ(stored != nullptr, c.HasStoredValue);
            if (c.HasStoredValue) {
                EXPECT_EQ(ScalarOf<uint32_t>(stored), c.StoredValue);
            }
        }
        if (c.Message != nullptr) {
            EXPECT_TRUE(Logged(c.Message)) << TraceLog();
        }
        const auto metrics = Kept(EVENT_ID_BILLING_METRICS);
        ASSERT_EQ(metrics.size(), 1u);
        EXPECT_EQ(ScalarOf<uint32_t>(metrics[0]->GetFieldPointer(BILLING_FIELD_PROCESSORS)), processors);
        EXPECT_EQ(ScalarOf<uint64_t>(metrics[0]->GetFieldPointer(BILLING_FIELD_TOTAL_MEMORY)), totalMemory);
        // Nothing asks the metadata services on a connection report.
        EXPECT_EQ(RequestCount(), 0u);
        TearDown();
        SetUp();
    }
}

TEST_F(InstanceMetadataTest, EventsTheActorDoesNotHandleAreRefusedByName)
{
    const std::string refused =
        ByRelease<std::string>("Invalid event Id to process: ", "Invalid event to InstanceMetadataActor: ");
    Build(0);
    Throw(EVENT_ID_OTHER);
    // The message shows the id without its upper part: 0x30800600 appears as 00000600, and
    // 0x32000139 below as 00000139.
    ASSERT_TRUE(WaitUntil([&] { return Logged(refused + "00000600"); })) << TraceLog();
    // The earlier release has no billing events: it refuses a connection report too.
    Throw(EVENT_ID_CLOUD_CONNECTED_REPORT);
    // Where EARLIER_RELEASE_BUILD is set the condition holds at once, as no billing event is
    // expected that could be waited for.
    ASSERT_TRUE(WaitUntil([&] { return EARLIER_RELEASE_BUILD || !Kept(EVENT_ID_BILLING_METRICS).empty(); }));
    EXPECT_EQ(LoggedCount(refused + "00000139"), ByRelease<size_t>(0, 1)) << TraceLog();
    EXPECT_EQ(Kept(EVENT_ID_BILLING_METRICS).size(), ByRelease<size_t>(1, 0));
    EXPECT_EQ(RequestCount(), 0u);
}

} // namespace
